// The records of the binary accounting file: repDlv records from an
// accounting tree, the MTA-information record and the run-status record,
// byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "acct/AcctFixture.h"
#include "acct/BinaryFixture.h"
#include "acct/RepDlvRecordFormatter.h"
#include "acct/StatusAcctInfo.h"
#include "io/BinaryWriter.h"
#include "lang/Exception.h"
#include "support/TextOutput.h"
#include "support/ThrownText.h"

namespace {

using namespace acctfix;
using namespace binfix;

// A field header as the format writes it.
std::string hdr(unsigned type, size_t length)
{
    // Types from 64 up take one byte, the type less 64, with the top bits 00. The length argument
    // is dropped there, so hdr(80, 4) is the single byte 0x10 and the reader has to know that four
    // value bytes follow.
    std::string h;
    if (type >= 64)
        return std::string(1, static_cast<char>(type - 64));
    // The top bits 01 announce a one-byte length, good up to 255: hdr(19, 3) is 0x53 0x03.
    if (length < 256) {
        h += static_cast<char>(0x40 | type);
        h += static_cast<char>(length);
    } else {
        // The top bits 10 announce a three-byte length, the most significant byte first: hdr(19,
        // 300) is 0x93 0x00 0x01 0x2C. Bits of a length above 24 would be lost.
        h += static_cast<char>(0x80 | type);
        h += static_cast<char>(length >> 16);
        h += static_cast<char>(length >> 8);
        h += static_cast<char>(length);
    }
    return h;
}

// Shifts pick the bytes, so the order is the same on a host of either byte order: be32(0x05010100)
// is 05 01 01 00. The brace list makes a string of exactly four chars, zero bytes included.
std::string be32(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// A nested string puts its length where a header has its type. Passing 64 + size to hdr gives one
// byte equal to the size, so an empty text is a single zero byte and 63 bytes start with 0x3F.
// From 64 bytes on that byte has no room, and a field of type 0 is used: 0x40 0x40 for 64 bytes.
std::string str1(const std::string& s) { return (s.size() < 64 ? hdr(64 + s.size(), 0) : hdr(0, s.size())) + s; }

// Meant for types below 64, whose header holds the length. For the four-byte types the tests join
// hdr and be32 by hand.
std::string field(unsigned type, const std::string& value) { return hdr(type, value.size()) + value; }

// Returns what writeAcct puts out. The text is read while the writer still exists and without a
// flush, so the bytes must have reached the output when writeAcct returns. An exception passes
// through to the test.
std::string write(const OldAccountingInfo& info)
{
    TextOutput out;
    BinaryWriter w(out);
    info.writeAcct(w);
    return out.text;
}

// An empty list gives a set without entries, not a null pointer. The formatter treats the two
// differently, so names({}) can't stand in for nullptr.
Ptr<StringSet const> names(std::initializer_list<const char*> list)
{
    Ptr<StringSet> set(new StringSet());
    for (const char* n : list)
        set->add(StringDsc(n));
    return set;
}

// A delivery whose first recipient is reported; the second is not.
Tree& reportedDelivery(Tree& t, const std::string& envId = "ENV")
{
    // The reported recipient must stay the first one: later tests change it through
    // findPath("delivery.perRcptStat...") and expect to see the change in the record. The optional
    // elements are present here, so that tests can compare the full set of fields.
    t.open("delivery")
        .field("timeLogged", "1277856000")
        .field("envId", envId)
        .field("orig", "s@x.example")
        .open("source")
        .field("type", "smtp")
        .field("mta", "client.example")
        .close()
        .field("dlvFrom", "10.0.0.1")
        .field("vmta", "v1")
        .field("jobId", "j7")
        .header("Subject", "Hi")
        .header("X-Other", "no")
        .open("perRcptStat")
        .field("timeQueued", "1277850000")
        .field("r", "a@b.example")
        .field("or", "o@b.example")
        .field("action", "failed")
        .field("status", "05010100")
        .field("remMTA", "mx.b.example")
        .field("diag", "smtp;550 no")
        .field("report", "1")
        .close()
        .open("perRcptStat")
        .field("timeQueued", "1277850000")
        .field("r", "c@b.example")
        .field("action", "failed")
        .field("status", "05010100")
        .field("report", "0")
        .close()
        .close();
    return t;
}

// Compares a full record with bytes put together by hand, so that a change of order, header form
// or nesting shows up even where the parser of the fixture would accept it.
TEST(RepDlvRecords, OneRecordPerReportedRecipientInTableOrder)
{
    Tree t;
    RepDlvRecordFormatter formatter(reportedDelivery(t).tree(), names({"subject"}));
    std::string body = hdr(80, 4) + be32(1277856000) + hdr(82, 4) + be32(1277850000) + field(19, "ENV") +
                       field(16, "s@x.example") + hdr(85, 4) + be32(1) +
                       field(17, str1("a@b.example") + str1("o@b.example")) + hdr(86, 4) + be32(1277856000) +
                       field(18, std::string(1, '\0') + be32(0x05010100) + str1("mx.b.example") + str1("smtp;550 no")) +
                       field(20, field(0, std::string(1, '\0')) + field(1, "client.example")) + hdr(96, 4) +
                       std::string("\x0a\x00\x00\x01", 4) + field(21, "v1") + field(23, "j7") +
                       field(22, str1("Subject") + str1("Hi"));
    // The body is 143 bytes long, so the record header is 0x42 0x8F. The second recipient has
    // report 0 and adds no record.
    EXPECT_EQ(hdr(2, body.size()) + body, write(formatter));
}

TEST(RepDlvRecords, OptionalFieldsHeadersAndLongTexts)
{
    // Without the optional elements: no fields 96, 21, 23, 98; an absent
    // header set writes every header, an empty one none.
    Tree bare;
    // A receipt with as little as the formatter accepts, but with timeImprinted, which the
    // delivery above lacks.
    bare.open("receipt")
        .field("timeLogged", "5")
        .field("orig", "")
        .open("source")
        .field("type", "api")
        .close()
        .header("X-A", "1")
        .open("perRcptStat")
        .field("timeQueued", "4")
        .field("r", "r@x")
        .field("timeImprinted", "3")
        .field("action", "Delayed")
        .field("status", "4")
        .field("report", "1")
        .close()
        .close();
    Ptr<XmlTree> tree = bare.tree();
    // "Delayed" is not an action.
    try {
        write(RepDlvRecordFormatter(tree, nullptr));
        // FAIL returns from the test, so a call that throws nothing is reported here instead of
        // passing unnoticed.
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ("Unable to parse DSN action \"Delayed\" in RepDlvRecordFormatter", e.getMessage().c_str());
    }
    // The tree is changed in place and used again below. Only the case of the first letter
    // differs, which shows that the action is compared exactly.
    tree->getRoot()->findPath(CString("receipt.perRcptStat.action"))->setData(SSTR("delayed"));

    // Two passes are needed: the first splits the output into records, the second splits the value
    // of a record into its fields.
    std::vector<Field> all = parseFields(write(RepDlvRecordFormatter(tree, nullptr)));
    ASSERT_EQ(1u, all.size());
    std::vector<Field> f = parseFields(all[0].value);
    EXPECT_EQ((std::vector<unsigned>{80, 82, 19, 16, 85, 17, 98, 86, 18, 20, 22}), types(f));
    // Field 19 is written empty when the tree has no envId, whereas 21 and 23 are left out when
    // their elements are missing.
    EXPECT_EQ("", f[2].value);
    // Type 98 carries timeImprinted, 3 in this tree, and stands between 17 and 86.
    EXPECT_EQ(3u, u32(f[6].value));
    // The action delayed is code 1, and the status text "4" is read as a number, giving 00 00 00
    // 04. The missing remMTA and diag still take one zero byte each, so a reader can count on both
    // strings being there.
    EXPECT_EQ(std::string(1, '\1') + be32(4) + str1("") + str1(""), f[8].value);
    // The source type api is code 1. Without an mta element the nested field 1 is left out rather
    // than written empty.
    EXPECT_EQ(field(0, std::string(1, '\1')), f[9].value);
    EXPECT_EQ((std::vector<std::string>{"X-A", "1"}), strings(f[10].value));

    // With an empty set field 22 disappears altogether; it isn't written with an empty value.
    std::vector<Field> none = parseFields(parseFields(write(RepDlvRecordFormatter(tree, names({}))))[0].value);
    EXPECT_EQ((std::vector<unsigned>{80, 82, 19, 16, 85, 17, 98, 86, 18, 20}), types(none));

    // 63 bytes: a one-byte string header; 64: a type-0 field; an envelope
    // id of 300 bytes: a four-byte header.
    Tree longer;
    reportedDelivery(longer, std::string(300, 'e'));
    XmlNode* rcpt = longer.tree()->getRoot()->findPath(CString("delivery.perRcptStat"));
    rcpt->findPath(CString("r"))->setData(StringDsc(std::string(63, 'r').c_str()));
    rcpt->findPath(CString("or"))->setData(StringDsc(std::string(64, 'o').c_str()));
    std::string bytes = write(RepDlvRecordFormatter(longer.tree(), names({})));
    std::vector<Field> g = parseFields(parseFields(bytes)[0].value);
    // The body is longer than 255 bytes, so the record header takes four bytes. The two time
    // fields take five each, which puts the header of field 19 at index 14: 0x80 | 19 is 0x93.
    EXPECT_EQ(0x80 | 19, static_cast<unsigned char>(bytes[4 + 10])) << "field 19 after the two times";
    EXPECT_EQ(std::string(300, 'e'), g[2].value);
    EXPECT_EQ(str1(std::string(63, 'r')) + str1(std::string(64, 'o')), g[5].value);
    EXPECT_EQ(63, g[5].value[0]) << "top bits 00, the length in the low six";
    // The first string covers 1 + 63 bytes, so the second starts at offset 64 with 0x40 for type 0
    // and 0x40 for the length 64.
    EXPECT_EQ(std::string("\x40\x40", 2), g[5].value.substr(64, 2));
}

TEST(RepDlvRecords, WhatIsNotWrittenAndWhatFails)
{
    Tree report;
    // The recipient is marked as reported but has no times, status or action. The empty result
    // without an exception shows that the source type decides before those are needed.
    report.open("delivery")
        .field("timeLogged", "1")
        .open("source")
        .field("type", "report")
        .close()
        .open("perRcptStat")
        .field("report", "1")
        .close()
        .close();
    EXPECT_EQ("", write(RepDlvRecordFormatter(report.tree(), nullptr))) << "a report's own delivery";
    EXPECT_EQ("", write(RepDlvRecordFormatter(nullptr, nullptr)));

    // What a field of the tree throws; the IP address error text is its
    // parser's, compared by its start.
    struct Case {
        // One changed element per case. The expected text is compared as a prefix, and an empty
        // one means that the record must be written.
        const char* path;
        const char* value;
        const char* thrown;
    } const cases[] = {
        {"delivery.timeLogged", "12x", "PE trailing characters after value"},
        {"delivery.perRcptStat.timeQueued", "", "PE number missing"},
        {"delivery.perRcptStat.status", "123456789", "PE number too large"},
        {"delivery.perRcptStat.status", "12g", "PE trailing characters after value"},
        {"delivery.perRcptStat.status", "ffffffff", ""},
        {"delivery.dlvFrom", "300.1.1.1", "PE Error parsing IP address"},
    };
    for (const Case& c : cases) {
        // A fresh tree per case keeps the bad value of one case out of the next.
        Tree t;
        Ptr<XmlTree> tree = reportedDelivery(t).tree();
        tree->getRoot()->findPath(CString(c.path))->setData(StringDsc(c.value));
        std::string bytes;
        std::string thrown = thrownText([&] { bytes = write(RepDlvRecordFormatter(tree, nullptr)); });
        EXPECT_EQ(c.thrown, thrown.substr(0, strlen(c.thrown))) << c.path << " " << c.value;
        // The prefix comparison above passes for an empty expectation whatever was thrown, so the
        // success case needs its own check that nothing was.
        if (!*c.thrown) {
            EXPECT_EQ("", thrown);
            std::vector<Field> f = parseFields(parseFields(bytes)[0].value);
            // Index 7 is field 18. Its first byte is the action, so the status word starts at
            // offset 1. Eight hexadecimal digits fill the 32 bits; the nine digits of an earlier
            // case are too many.
            EXPECT_EQ(0xffffffffu, u32(f[7].value, 1)) << "eight digits, the most significant first";
        }
    }

    Tree t;
    Ptr<XmlTree> tree = reportedDelivery(t).tree();
    tree->getRoot()->findPath(CString("delivery.source.type"))->setData(SSTR("pickup"));
    try {
        write(RepDlvRecordFormatter(tree, nullptr));
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ("Unable to parse source type \"pickup\" in RepDlvRecordFormatter", e.getMessage().c_str());
    }
    try {
        // The length of this record can't be asked for in advance; the call throws before the tree
        // matters, even though this tree has an unknown source type.
        RepDlvRecordFormatter(tree, nullptr).getAcctLength();
        FAIL();
    } catch (const UnsupportedOperationException& e) {
        EXPECT_STREQ("RepDlvRecordFormatter::getAcctLength invoked", e.getMessage().c_str());
    }
    // The position in this array is the code written as the first byte of field 18, so the order
    // belongs to the file format: failed is 0, expanded is 4.
    const char* const actions[] = {"failed", "delayed", "delivered", "relayed", "expanded"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(i, RepDlvRecordFormatter::parseDsnAction(StringDsc(actions[i])));
    try {
        RepDlvRecordFormatter::parseDsnAction(SSTR("Failed"));
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ("Unable to parse DSN action \"Failed\" in RepDlvRecordFormatter", e.getMessage().c_str());
    }
}

// A missing timeLogged is treated as a broken internal rule and raises AssertionError, unlike a
// present but malformed number, which gives a parse error.
TEST(RepDlvRecords, MissingTimesFailAnInternalCheck)
{
    Tree t;
    t.open("delivery")
        .field("orig", "s@x")
        .open("source")
        .field("type", "smtp")
        .close()
        .open("perRcptStat")
        .field("timeQueued", "1")
        .field("report", "1")
        .close()
        .close();
    try {
        write(RepDlvRecordFormatter(t.tree(), nullptr));
        FAIL();
    } catch (const AssertionError& e) {
        // Looks just for the source path in the text, so the rest of the message may change
        // without breaking the test.
        EXPECT_NE(std::string::npos, std::string(e.toString().c_str()).find("src/acct/RepDlvRecordFormatter"))
            << e.toString().c_str();
    }
}

TEST(StatusRecords, MtaInformation)
{
    FixedStatus source;
    std::string bytes = write(MtaAcctInfo(source.info));
    std::vector<Field> record = parseFields(bytes);
    ASSERT_EQ(1u, record.size());
    EXPECT_EQ(3u, record[0].type);
    // 0x40 | 3: the body is 83 bytes, short enough for the two-byte header.
    EXPECT_EQ(0x43, bytes[0]);
    std::vector<Field> f = parseFields(record[0].value);
    EXPECT_EQ((std::vector<unsigned>{16, 17, 18, 19, 20, 80}), types(f));
    EXPECT_EQ((std::vector<std::string>{"Oravane", "1.0r1", "2024-03-09 08:05:07"}), strings(f[0].value));
    EXPECT_EQ("mta.example.com", f[1].value);
    // A text that the source leaves empty keeps its field, with length zero. In field 19 below,
    // the empty strings likewise keep their places after "Linux".
    EXPECT_EQ("", f[2].value);
    EXPECT_EQ((std::vector<std::string>{"Linux", "", ""}), strings(f[3].value));
    // The processor count follows the string as four bare bytes without a header. The strings
    // helper would misread them as more texts, so the value is compared as bytes.
    EXPECT_EQ(str1("x86_64") + be32(4), f[4].value);
    EXPECT_EQ(8192u, u32(f[5].value));
    try {
        MtaAcctInfo(source.info).getAcctLength();
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ("MtaAcctInfo::getAcctLength unsupported", e.getMessage().c_str());
    }
}

TEST(StatusRecords, RunStatusFieldsAndNestedLengths)
{
    OvRunStatus s;
    s.timeNow = BinaryTime(1700000000);
    s.startupTime = BinaryTime(1699990000);
    s.shuttingDown = true;
    // Positional values: the first three and the next three come back as one triple each, the last
    // one alone. They differ from each other so that swapped members are noticed.
    s.total = {3, 2, 2.25, 5, 4, 10.0, 1};
    s.topPerMin.inKB = 0.06;
    s.smtpInCur = 1;
    s.smtpInMax = 100;
    s.smtpInTop = 9;
    s.smtpOutMax = 20;
    s.namesCached = 12;
    s.queriesPending = 2;
    s.file = {6, 1, 1.5};
    s.alias.rcp = 8;
    s.spoolInitPct = 100;
    s.spoolDirs = 3;
    s.spoolFilesInUse = 4;
    s.spoolFilesRecycled = 5;
    s.spoolFilesTotal = 4096;
    std::string bytes = write(RunStatusAcctInfo(s));
    std::vector<Field> record = parseFields(bytes);
    ASSERT_EQ(1u, record.size());
    EXPECT_EQ(4u, record[0].type);
    // The fields with their headers add up as 6 + 6 + 3 + 182 + 30 + 10 + 86 + 31 = 354. That is
    // over 255, so the record header has the four-byte form and starts with 0x84.
    EXPECT_EQ(354u, record[0].value.size());
    EXPECT_EQ(0x84, static_cast<unsigned char>(bytes[0]));

    std::vector<Field> f = parseFields(record[0].value);
    EXPECT_EQ((std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7}), types(f));
    EXPECT_EQ(1700000000u, u32(f[0].value));
    EXPECT_EQ(1699990000u, u32(f[1].value));
    EXPECT_EQ(std::string(1, '\1'), f[2].value);

    // Field 3 nests five periods numbered from 5, not from 0, and each is again a sequence of
    // fields.
    std::vector<Field> periods = parseFields(f[3].value);
    EXPECT_EQ((std::vector<unsigned>{5, 6, 7, 8, 9}), types(periods));
    std::vector<Field> total = parseFields(periods[0].value);
    EXPECT_EQ((std::vector<unsigned>{0, 1, 2}), types(total));
    // Kilobytes are written as whole tenths: 2.25 becomes 22 and, in the next triple, 10.0 becomes
    // 100.
    EXPECT_EQ(be32(3) + be32(2) + be32(22), total[0].value);
    EXPECT_EQ(be32(5) + be32(4) + be32(100), total[1].value);
    EXPECT_EQ(be32(1), total[2].value);
    EXPECT_EQ(be32(0) + be32(0) + be32(0), parseFields(periods[4].value)[1].value) << "0.06 KB is 0 tenths";

    std::vector<Field> conn = parseFields(f[4].value);
    // The order within a triple is current, maximum, top, not the order in which a reader might
    // guess them from their sizes. The outgoing triple below has just its maximum set.
    EXPECT_EQ(be32(1) + be32(100) + be32(9), conn[0].value);
    EXPECT_EQ(be32(0) + be32(20) + be32(0), conn[1].value);
    EXPECT_EQ(be32(12) + be32(2), f[5].value);
    std::vector<Field> queues = parseFields(f[6].value);
    EXPECT_EQ((std::vector<unsigned>{0, 1, 2, 3, 4, 5}), types(queues));
    // The order of the queues is fixed: file is number 3 and alias number 5. Size again goes out
    // in tenths, 1.5 as 15.
    EXPECT_EQ(be32(6) + be32(1) + be32(15), queues[3].value);
    EXPECT_EQ(be32(8) + be32(0) + be32(0), queues[5].value);
    std::vector<Field> spool = parseFields(f[7].value);
    EXPECT_EQ((std::vector<unsigned>{0, 1, 2}), types(spool));
    // The percentage is a single byte, 100 being 0x64, unlike the four-byte counts after it.
    EXPECT_EQ(std::string(1, '\x64'), spool[0].value);
    EXPECT_EQ(be32(3), spool[1].value);
    // Three nested fields of a two-byte header and four value bytes each: 3 * 6 = 18.
    EXPECT_EQ(18u, spool[2].value.size());
    EXPECT_EQ(field(0, be32(4)) + field(1, be32(5)) + field(2, be32(4096)), spool[2].value);
    try {
        RunStatusAcctInfo(s).getAcctLength();
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ("RunStatusAcctInfo::getAcctLength unsupported", e.getMessage().c_str());
    }
}

}  // namespace
