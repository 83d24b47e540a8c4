// The records reception writes: the delivery status of a refusal the
// system gives itself, and the accounting tree built field by field.
#include <gtest/gtest.h>

#include <string>

#include "acct/ReportData.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "lang/Exception.h"
#include "net/SMTPCommandException.h"
#include "xml/XmlNode.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// A status of 0 selects the branch that expects an exception, so it cannot stand for an accepted
// code.
struct LocalErrorCase {
    const char* code;
    const char* message;
    unsigned status;     // 0: refused
    const char* result;  // the diagnostic, or the refusal's message
};

TEST(LocalErrorReport, StatusAndDiagnosticFromTheReply)
{
    // The status holds class, subject and detail in one byte each, above a zero byte: 5.7.1 gives
    // 0x05, 0x07, 0x01, 0x00. Hence 255 is the largest part accepted and 256 is refused. An empty
    // message still leaves the space after the code.
    const LocalErrorCase cases[] = {
        {"550 5.7.1", "too many recipients", 0x05070100u, "smtp;550 5.7.1 too many recipients"},
        {"553 5.1.3", "no address specified", 0x05010300u, "smtp;553 5.1.3 no address specified"},
        {"451 4.3.0", "", 0x04030000u, "smtp;451 4.3.0 "},
        {"550 255.255.255", "x", 0xFFFFFF00u, "smtp;550 255.255.255 x"},
        {"550", "no code", 0, "Unable to parse enhanced status code from \"550 no code\""},
        {"550 5.256.1", "too big", 0, "Unable to parse enhanced status code from \"550 5.256.1 too big\""},
        {"550 5.1.1x", "glued", 0, "Unable to parse enhanced status code from \"550 5.1.1x glued\""},
    };
    for (const LocalErrorCase& c : cases) {
        SCOPED_TRACE(c.code);
        SMTPCommandException e{StringDsc(c.code), StringDsc(c.message)};
        if (c.status == 0) {
            try {
                ReportData::localError(e);
                ADD_FAILURE() << "accepted";
            } catch (const RuntimeException& refused) {
                // The refusal quotes the code and the message joined by a space, as they would
                // stand in the reply.
                EXPECT_EQ(c.result, str(refused.getMessage()));
            }
            continue;
        }
        ReportData report = ReportData::localError(e);
        EXPECT_EQ(c.status, report.status);
        // The system gave the refusal itself, so there is no remote server to name.
        EXPECT_EQ("", str(report.remoteMta));
        EXPECT_EQ(c.result, str(report.diag));
    }
}

TEST(AccountingTree, FieldsAndStructuresBecomeElements)
{
    Ptr<XmlTreeAccountingProcessor> p(new XmlTreeAccountingProcessor);
    p->beginStruct(SSTR("acct"));
    p->beginStruct(SSTR("receipt"));
    p->procString(SSTR("rcvSourceIp"), SSTR("192.0.2.1"));
    p->procUint32(SSTR("size"), 1234);
    p->beginStruct(SSTR("perRcptStat"));
    p->procString(SSTR("r"), SSTR("a@b.test"));
    p->endStruct(SSTR("PERRCPTSTAT"));  // case does not matter
    p->endStruct(SSTR("receipt"));
    // "acct" is still open here; the tree can be read all the same, and "receipt" is found
    // directly under its root.
    Ptr<XmlTree> tree = p->getTree();
    ASSERT_TRUE(tree);
    // A second call must hand out the same tree and not build another.
    EXPECT_EQ(tree.get(), p->getTree().get()) << "taken once";
    XmlNode* receipt = tree->getRoot()->findChild(SSTR("receipt"), nullptr);
    ASSERT_NE(nullptr, receipt);
    EXPECT_EQ("192.0.2.1", str(receipt->findPathData("rcvSourceIp")));
    EXPECT_EQ("1234", str(receipt->findPathData("size")));
    // The dotted path uses the spelling given to beginStruct; the upper-case name at the end did
    // not rename the element.
    EXPECT_EQ("a@b.test", str(receipt->findPathData("perRcptStat.r")));

    Ptr<XmlTreeAccountingProcessor> bad(new XmlTreeAccountingProcessor);
    bad->beginStruct(SSTR("acct"));
    bad->beginStruct(SSTR("delivery"));
    bad->beginStruct(SSTR("perRcptStat"));
    try {
        // The innermost open structure is perRcptStat, so closing its parent first must throw
        // instead of closing both.
        bad->endStruct(SSTR("delivery"));
        ADD_FAILURE() << "closed out of order";
    } catch (const XmlTreeAccountingProcessor::BadXmlException& e) {
        EXPECT_NE(std::string::npos, str(e.getMessage()).find("mismatched XML tag")) << str(e.getMessage());
    }
}

}  // namespace
