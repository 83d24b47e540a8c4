/*
 * Checks the CSV text made from accounting trees, from whole records down to single fields. The
 * tests build a tree, pair it with a map from record type to column names and compare the lines
 * that render returns, including quoting, empty columns and CRLF. The record kind and, for
 * deliveries and remote reports, the recipient's action choose the line type; a type missing from
 * the map yields no line. Further tests call the static helpers for fields, times and types
 * directly, and the last one takes the same lines in pieces through a callback.
 */
#include "acct/CsvRecordFormatter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "acct/AcctFixture.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "util/LinkedList.h"
#include "util/NumericTime_tzguard.h"

namespace {

using acctfix::str;
using acctfix::Tree;

// A record map: type -> comma list of fields (empty names kept, as the CSV
// writers put them in columns of other record types).
Ptr<StringMap> records(std::vector<std::pair<const char*, const char*>> types)
{
    // Splits at commas and keeps empty names, so "queue," gives the column queue and an unnamed
    // one that stays empty in the line.
    Ptr<StringMap> map(new StringMap());
    for (auto& [type, fields] : types) {
        Ptr<LinkedList> list(new LinkedList());
        std::string text(fields);
        size_t start = 0;
        for (;;) {
            size_t comma = text.find(',', start);
            // At the last name comma is npos, and the huge count is cut by substr to the rest of
            // the text. An empty text therefore gives one empty name.
            std::string name = text.substr(start, comma - start);
            list->addLast(Ptr<StringObject>(new StringObject(StringDsc(name.c_str()))));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        map->put(StringDsc(type), list);
    }
    return map;
}

// Formats a tree in one call. Without patterns the bounce category column stays empty, and a null
// tree is accepted and gives no text.
std::string render(const Ptr<XmlTree>& tree, const Ptr<StringMap>& map, bool isoTimes = false,
                   Ptr<BounceCategoryPatterns> patterns = nullptr)
{
    CsvRecordFormatter formatter(tree, patterns);
    return str(formatter.getRecords(*map, isoTimes));
}

// A delivery attempt of one message with a delivered, a delayed and an
// expanded recipient.
Ptr<XmlTree> deliveryTree()
{
    // The values are chosen to hit the rules of a line: a comma in jobId and diag, quotes in the
    // subject, a header present twice in different case and no envId.
    Tree t;
    t.open("delivery").field("timeLogged", "1000000000").field("vmta", "vm1");
    t.open("source").field("type", "smtp").field("mta", "client (10.0.0.9)").close();
    t.field("orig", "sender@example.org").field("jobId", "job,7");
    t.open("perRcptStat").field("timeQueued", "999999000").field("r", "a@x.test").field("or", "rfc822;a@x.test")
        .field("action", "delivered").field("status", "02000000").field("remMTA", "mx.x.test (10.1.1.1)")
        .field("diag", "smtp;250 ok, queued").close();
    t.open("perRcptStat").field("timeQueued", "999999001").field("r", "b@x.test").field("action", "delayed")
        .field("status", "04040700").close();
    t.open("perRcptStat").field("timeQueued", "999999002").field("r", "c@x.test").field("action", "expanded")
        .field("status", "02000000").close();
    t.header("X-Job", "first").header("Subject", "He said \"hi\"").header("x-job", "second");
    // These follow the recipients in the tree but still appear in their lines, so the formatter
    // can't depend on the order of the elements.
    t.field("size", "1234").field("dlvThrough", "pipe");
    t.close();
    return t.tree();
}

TEST(CsvRecordFormatter, DeliveryLinesByTypeWithFieldValues)
{
    // The status 02000000 is read byte by byte as 2.0.0, dlvType comes from the element
    // dlvThrough, and the first of the two X-Job headers is used. The columns envId and queue have
    // no value here and stay empty, as does the unnamed last column. The delayed recipient becomes
    // a t line with its own, shorter column list.
    auto out = render(deliveryTree(),
                      records({{"d", "timeLogged,timeQueued,rcpt,orcpt,dsnAction,dsnStatus,dsnDiag,dsnMta,srcType,"
                                     "srcMta,dlvType,dlvSize,vmta,jobId,envId,header_X-job,header_subject,queue,"},
                               {"t", "rcpt,dsnStatus"}}));
    EXPECT_EQ(out,
              "d,1000000000,999999000,a@x.test,rfc822;a@x.test,delivered,2.0.0 (success),\"smtp;250 ok, queued\","
              "mx.x.test (10.1.1.1),smtp,client (10.0.0.9),pipe,1234,vm1,\"job,7\",,first,\"He said \"\"hi\"\"\",,"
              "\r\n"
              "t,b@x.test,4.4.7 (delivery time expired)\r\n");

    // An output of d and b only drops the delayed recipient; the expanded
    // one never yields a line.
    EXPECT_EQ(render(deliveryTree(), records({{"d", "rcpt"}, {"b", "rcpt"}})), "d,a@x.test\r\n");
    // Receipt columns are of no use to a delivery: no recipient of this tree has the type r, so
    // the result is empty rather than an error.
    EXPECT_EQ(render(deliveryTree(), records({{"r", "rcpt"}})), "");
    EXPECT_EQ(render(nullptr, records({{"d", "rcpt"}})), "");
}

// The action is compared with its exact case, and an unknown, empty or expanded action gives "?",
// for which no output has columns here.
TEST(CsvRecordFormatter, RecordTypeOfRecipient)
{
    for (auto [action, type] : std::vector<std::pair<const char*, const char*>>{
             {"delivered", "d"}, {"relayed", "d"}, {"failed", "b"}, {"delayed", "t"}, {"expanded", "?"},
             {"Failed", "?"}, {"", "?"}}) {
        Tree t;
        t.open("perRcptStat").field("action", action).close();
        Ptr<XmlTree> tree = t.tree();
        // The root is just a container, so its first child is the recipient element opened above.
        EXPECT_EQ(str(CsvRecordFormatter::getRecordType(*tree->getRoot()->nextChild(nullptr))), type) << action;
    }
}

TEST(CsvRecordFormatter, FieldQuoting)
{
    // The input is a std::string because one case holds a zero byte, which a plain C string would
    // end at.
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a,b", "\"a,b\""},
        {"say \"x\"", "\"say \"\"x\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {"\"", "\"\"\"\""},
        // Control bytes from outside are written \xHH; tab, CR and LF keep
        // their places, bytes over 126 stay as they are.
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"esc\x1b[31mred", "esc\\x1B[31mred"},
        {"\x01\x7f", "\\x01\\x7F"},
        {"tab\there", "tab\there"},
        {"\x1b,\n", "\"\\x1B,\n\""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        // The leading "<" shows that appendField adds to the text and doesn't replace it.
        String out(SSTR("<"));
        // The length is passed along with the data, so the zero byte in the middle of "nul" and
        // "x" reaches the formatter and comes out as \x00.
        CsvRecordFormatter::appendField(out, StringDsc(c.in.data(), static_cast<int32_t>(c.in.size())));
        EXPECT_EQ(str(out), std::string("<") + c.out) << c.in;
    }
}

TEST(CsvRecordFormatter, TimeFields)
{
    // In a POSIX zone text the sign counts westward, so "EET-2" is two hours east of UTC.
    // 1000000000 is 01:46:40 UTC and therefore 03:46:40+0200.
    TimeZoneGuard zone("EET-2");
    // With ISO times on, text that isn't a number from 0 to 4294967295 gives an empty field
    // instead of an exception. The last two cases stand on both sides of that limit.
    struct Case {
        const char* in;
        bool iso;
        const char* out;
    } cases[] = {
        {"1000000000", true, "2001-09-09 03:46:40+0200"},
        {"1000000000", false, "1000000000"},
        {"", true, ""},
        {"-5", true, ""},
        {"12x", true, ""},
        {"4294967296", true, ""},
        {"4294967295", true, "2106-02-07 08:28:15+0200"},
    };
    for (const Case& c : cases) {
        String out;
        CsvRecordFormatter::appendTimeField(out, StringDsc(c.in), c.iso);
        EXPECT_EQ(str(out), c.out) << c.in;
    }
    {
        // Five hours west of UTC the same second falls on the evening before. The guard lives in
        // its own block, so the earlier zone is back for the check after it, which expects +0200
        // again.
        TimeZoneGuard west("EST+5");
        String out;
        CsvRecordFormatter::appendTimeField(out, SSTR("1000000000"), true);
        EXPECT_EQ(str(out), "2001-09-08 20:46:40-0500");
    }
    // The output's iso-times setting reaches the time fields of a line.
    EXPECT_EQ(render(deliveryTree(), records({{"d", "timeLogged"}}), true), "d,2001-09-09 03:46:40+0200\r\n");
}

TEST(CsvRecordFormatter, MalformedStatusWordFailsDeliveryAndTq)
{
    // A delivery with one failed recipient, differing between calls in the status word alone.
    auto deliveryWith = [](const char* status) {
        Tree t;
        t.open("delivery").open("perRcptStat").field("action", "failed").field("status", status).close().close();
        return t.tree();
    };
    // Returns the parse error's message, or an empty text when the record was formatted.
    // Exceptions of another type pass through and fail the test.
    auto thrown = [](const Ptr<XmlTree>& tree, const Ptr<StringMap>& map) {
        try {
            render(tree, map);
        } catch (const ParseException& e) {
            return str(e.getMessage());
        }
        return std::string();
    };
    // A delivery record fails whatever the output asks for.
    EXPECT_EQ(thrown(deliveryWith("0501G100"), records({{"b", "rcpt"}})), "Illegal character 'G' in hex byte");
    // Nine digits don't fit the 32-bit word. The recipient is of type b and the output asks for d,
    // yet the record fails: the status is read before the type is looked up in the map. In the
    // next check seven digits are accepted and read as 05010100.
    EXPECT_EQ(thrown(deliveryWith("050101000"), records({{"d", "rcpt"}})), "number too large");
    EXPECT_EQ(render(deliveryWith("5010100"), records({{"b", "dsnStatus"}})),
              "b,5.1.1 (bad destination mailbox address)\r\n");

    Tree t;
    t.open("tq").field("status", "zz").close();
    Ptr<XmlTree> tq = t.tree();
    // A tq record reads its status just when a column asks for it, so the bad word goes unnoticed
    // with queue alone and throws with dsnStatus.
    EXPECT_EQ(render(tq, records({{"tq", "queue"}})), "tq,\r\n");
    EXPECT_EQ(thrown(tq, records({{"tq", "dsnStatus"}})), "Illegal character 'z' in hex byte");
}

// In a receipt orig, vmta, jobId and the headers belong to the recipient, while source, addresses
// and size belong to the record.
TEST(CsvRecordFormatter, ReceiptLines)
{
    Tree t;
    t.open("receipt").field("timeLogged", "1700000000");
    t.open("source").field("type", "api").close();
    t.field("rcvSourceIp", "10.0.0.1").field("rcvDestinationIp", "10.0.0.2");
    t.open("perRcptStat").field("orig", "s@o.test").field("timeQueued", "1").field("r", "r1@d.test")
        .field("vmta", "v").field("jobId", "j1").header("X-Mailer", "m1").close();
    t.open("perRcptStat").field("orig", "s@o.test").field("r", "r2@d.test").field("or", "o2").close();
    t.field("size", "77").close();
    // The second recipient has no vmta, job id or header. Its columns are empty and aren't filled
    // from the first recipient, while the size 77 is repeated.
    EXPECT_EQ(render(t.tree(), records({{"r", "rcpt,orcpt,orig,srcType,rcvSourceIp,rcvDestinationIp,vmta,jobId,"
                                              "envId,header_x-mailer,size,queue,"}})),
              "r,r1@d.test,,s@o.test,api,10.0.0.1,10.0.0.2,v,j1,,m1,77,,\r\n"
              "r,r2@d.test,o2,s@o.test,api,10.0.0.1,10.0.0.2,,,,,77,,\r\n");
}

// A tq record has no recipient elements and gives one line from its own fields.
TEST(CsvRecordFormatter, TransientQueueLine)
{
    Tree t;
    t.open("tq").field("timeLogged", "5").field("queue", "d.test/v").field("vmta", "v").field("status", "04040701")
        .field("remMTA", "mx (1.2.3.4)").field("diag", "x-orvn;no route").field("dlvType", "smtp")
        .field("dlvSourceIp", "1.1.1.1").close();
    // The last byte of 04040701 doesn't show: the text is 4.4.7 as for 04040700 above. The missing
    // destination address and header leave two empty columns at the end.
    EXPECT_EQ(render(t.tree(), records({{"tq", "timeLogged,queue,vmta,dsnStatus,dsnDiag,dsnMta,dlvType,dlvSourceIp,"
                                               "dlvDestinationIp,header_x"}})),
              "tq,5,d.test/v,v,4.4.7 (delivery time expired),x-orvn;no route,mx (1.2.3.4),smtp,1.1.1.1,,\r\n");
}

// A virtual MTA name may come from a header field: its control bytes are
// written as the log writes them, and its bytes over 126 as \xHH, in every
// record that names it.
TEST(CsvRecordFormatter, VirtualMtaNamesAreWrittenAsInTheLog)
{
    // One tree holds several records here; their lines follow in tree order. The receipt keeps its
    // vmta in the recipient, the delivery and tq keep theirs in the record itself, so the three
    // ways to the name are covered.
    Tree t;
    t.open("receipt").field("timeLogged", "1");
    t.open("perRcptStat").field("r", "r1@d.test").field("vmta", "a\x1b[31m\x0b\x7f\tb\xc3\xa9,c").close();
    t.close();
    t.open("delivery").field("timeLogged", "2").field("vmta", "v\r\nd,1");
    t.open("perRcptStat").field("r", "r2@d.test").field("action", "failed").field("status", "05030502").close();
    t.close();
    t.open("tq").field("timeLogged", "3").field("queue", "d.test/v\x1b").field("vmta", "v\x1b").close();
    // Other fields keep their bytes over 126, tab, CR and LF.
    t.open("tq").field("timeLogged", "4").field("diag", "x\x1b\xc3\xa9").close();
    // In a vmta the CR and LF turn into a backslash and a letter, so the quotes around "v\r\nd,1"
    // come from the comma. Tab stays as it is. The diag of the last record keeps its bytes C3 A9,
    // where the vmta of the first shows them as \xC3\xA9.
    EXPECT_EQ(render(t.tree(), records({{"r", "rcpt,vmta"}, {"b", "rcpt,vmta"}, {"tq", "queue,vmta,dsnDiag"}})),
              "r,r1@d.test,\"a\\x1B[31m\\x0B\\x7F\tb\\xC3\\xA9,c\"\r\n"
              "b,r2@d.test,\"v\\r\\nd,1\"\r\n"
              "tq,d.test/v\\x1B,v\\x1B,\r\n"
              "tq,,,x\\x1B\xc3\xa9\r\n");
}

// Remote reports differ from deliveries: the status is dotted text taken as it stands, and
// "Failed" with a capital counts as failed but is printed unchanged.
TEST(CsvRecordFormatter, RemoteBounceAndStatusWithCategories)
{
    Tree t;
    t.open("dsn").field("format", "dsn").field("envId", "e1").field("repMTA", "rep.test");
    // The element names are matched without regard to case: remMta fills dsnMta here as remMTA
    // does in the other trees.
    t.open("perRcptStat").field("r", "gone@d.test").field("action", "Failed").field("status", "5.1.1")
        .field("remMta", "mx.d.test").field("diag", "smtp;550 user unknown").close();
    t.open("perRcptStat").field("r", "late@d.test").field("action", "delayed").field("status", "4.2.2")
        .field("diag", "smtp;452 mailbox full").close();
    t.open("perRcptStat").field("r", "full@d.test").field("action", "failed").field("status", "5.2.2")
        .field("diag", "smtp;552 mailbox full").close();
    t.header("Subject", "s").field("timeLogged", "9").field("orig", "bounces@o.test");
    t.open("source").field("type", "smtp").close();
    t.close();
    Ptr<BounceCategoryPatterns> patterns(new BounceCategoryPatterns());
    patterns->addPattern(SSTR("user unknown"), SSTR("bad-mailbox"));
    patterns->addPattern(SSTR("mailbox full"), SSTR("quota-issues"));
    // Lines keep the order of the recipients and aren't grouped by type, so the rs line stands
    // between two rb lines. Its category is found from the diagnostic text as for a bounce.
    EXPECT_EQ(render(t.tree(),
                     records({{"rb", "timeLogged,orig,rcpt,dsnAction,dsnStatus,dsnMta,dsnReportingMta,bounceCat,"
                                     "srcType,envId,header_subject"},
                              {"rs", "rcpt,dsnStatus,bounceCat"}}),
                     false, patterns),
              "rb,9,bounces@o.test,gone@d.test,Failed,5.1.1,mx.d.test,rep.test,bad-mailbox,smtp,e1,s\r\n"
              "rs,late@d.test,4.2.2,quota-issues\r\n"
              "rb,9,bounces@o.test,full@d.test,failed,5.2.2,,rep.test,quota-issues,smtp,e1,s\r\n");
}

// The status word is turned into its dotted form before the patterns are tried.
TEST(CsvRecordFormatter, BounceCategoryOfDeliveryUsesFormattedStatus)
{
    Tree t;
    t.open("delivery").open("perRcptStat").field("action", "failed").field("status", "05010100")
        .field("diag", "smtp;550 5.1.1 no such user").close();
    t.open("perRcptStat").field("action", "failed").field("status", "05020200").field("diag", "smtp;552 full")
        .close().close();
    Ptr<BounceCategoryPatterns> patterns(new BounceCategoryPatterns());
    // The anchored pattern needs a text that begins with "5.1.1;". The diagnostic itself begins
    // with "smtp;", so a match proves that the formatted status and a semicolon are put in front
    // of it.
    patterns->addPattern(SSTR("^5\\.1\\.1;.*no such user"), SSTR("bad-mailbox"));
    Ptr<XmlTree> tree = t.tree();
    // The second recipient, 5.2.2 with "552 full", fits no pattern. It keeps its line and has an
    // empty category, as both lines do without patterns.
    EXPECT_EQ(render(tree, records({{"b", "bounceCat"}}), false, patterns), "b,bad-mailbox\r\nb,\r\n");
    EXPECT_EQ(render(tree, records({{"b", "bounceCat"}})), "b,\r\nb,\r\n");
}

// A feedback report has no actions; its rcpt elements decide how many lines there are, and the
// other columns repeat in each line.
TEST(CsvRecordFormatter, FeedbackLoopLinePerRecipient)
{
    Tree t;
    t.open("fbl").field("format", "arf").field("userAgent", "ua/1").field("sourceIp", "10.9.9.9");
    t.field("rcpt", "one@d.test").field("rcpt", "two@d.test").field("rcpt", "three@d.test");
    t.open("arfField").field("name", "Reported-Domain").field("content", "a.test").close();
    t.open("arfField").field("name", "reported-domain").field("content", "b,c.test").close();
    t.header("From", "x@y.test").field("timeLogged", "3");
    t.open("source").field("rcvSourceIp", "10.1.2.3").close();
    t.close();
    // The two report fields differ in case but share a name, so their contents are joined. The
    // join is quoted as a whole, which makes the comma inside "b,c.test" look like the one between
    // the values. The rcvSourceIp column comes from the source element, not from sourceIp.
    EXPECT_EQ(render(t.tree(), records({{"f", "rcpt,format,rcvSourceIp,header_From,arf_Reported-Domain,"
                                              "arf_missing,timeLogged"}})),
              "f,one@d.test,arf,10.1.2.3,x@y.test,\"a.test,b,c.test\",,3\r\n"
              "f,two@d.test,arf,10.1.2.3,x@y.test,\"a.test,b,c.test\",,3\r\n"
              "f,three@d.test,arf,10.1.2.3,x@y.test,\"a.test,b,c.test\",,3\r\n");

    // Without a rcpt element the record still gives one line, with that column empty.
    Tree none;
    none.open("fbl").field("format", "jmrp").close();
    EXPECT_EQ(render(none.tree(), records({{"f", "format,rcpt"}})), "f,jmrp,\r\n");
}

// An arf_ field is the join of the named report field's values, made once
// for the record, bounded, and quoted once as a header_ field is; each line
// has its own recipient.
TEST(CsvRecordFormatter, ArfFields)
{
    // Pads to 30 bytes whatever the number: "value-100-" has 10 bytes and gets 20 more.
    auto value = [](int i) {
        std::string v = "value-" + std::to_string(100 + i) + "-";
        return v + std::string(30 - v.size(), 'x');
    };
    // 32 values and 31 commas make 32 * 30 + 31 = 991 bytes. One more value with its comma would
    // make 1022, over 998, so it is left out whole.
    std::string bounded;  // the 32 values of 30 bytes that fit in 998
    for (int i = 0; i < 32; ++i)
        bounded += (i ? "," : "") + value(i);
    // The cut keeps 995 bytes and adds three dots, which makes exactly 998. The second value of
    // that case is then dropped.
    const std::string longValue(2000, 'L');
    struct Case {
        const char* what;
        std::vector<std::string> values;
        std::string field;
    } cases[] = {
        {"one value quoted once", {"abuse, \"spam\""}, "\"abuse, \"\"spam\"\"\""},
        {"values joined by commas", {"abuse", "fraud"}, "\"abuse,fraud\""},
        {"control bytes escaped", {"ab\x1b[2Juse\x01"}, "ab\\x1B[2Juse\\x01"},
        {"whole values within the bound", [&] {
             std::vector<std::string> v;
             for (int i = 0; i < 40; ++i)
                 v.push_back(value(i));
             return v;
         }(), "\"" + bounded + "\""},
        {"a first value longer than the bound is cut, the cut marked", {longValue, "next"},
         std::string(995, 'L') + "..."},
    };
    for (const Case& c : cases) {
        Tree t;
        t.open("fbl").field("rcpt", "one@d.test").field("rcpt", "two@d.test");
        for (const std::string& v : c.values)
            t.open("arfField").field("name", "Feedback-Type").field("content", v).close();
        t.open("arfField").field("name", "Other").field("content", "o").close();
        t.header("Subject", c.values[0].c_str());
        t.close();
        std::string out = render(t.tree(), records({{"f", "rcpt,arf_feedback-type,header_Subject"}}));
        // The header_ field is cut as the join is.
        String first, cut;
        // The value is bounded first and quoted after, so added quotes and escapes don't count
        // towards the 998 bytes.
        CsvRecordFormatter::appendField(first, CsvRecordFormatter::boundShared(StringDsc(c.values[0].c_str()), cut));
        EXPECT_EQ(out, "f,one@d.test," + c.field + "," + str(first) + "\r\nf,two@d.test," + c.field + "," +
                           str(first) + "\r\n")
            << c.what;
        // With several values the header holds just the first of them, so the comparison makes
        // sense for single values alone.
        if (c.values.size() == 1) {
            EXPECT_EQ(c.field, str(first)) << c.what << ": as the same text in a header_ field";
        }
    }
}

// A value every line of a record shares is cut at 998 bytes, the cut
// marked; a value of the line's own is whole, whatever its length.
TEST(CsvRecordFormatter, SharedValuesAreBoundedInEachLine)
{
    // The lengths lie at the edge: 998 bytes pass unchanged, while 999 lose four bytes and gain
    // the dots.
    const std::string at(998, 's'), over(999, 's'), huge(100000, 's');
    const std::string cut = std::string(995, 's') + "...";
    struct Case {
        const char* what;
        std::string value;
        std::string shared;
    } cases[] = {
        {"at the bound", at, at},
        {"one byte over", over, cut},
        {"far over", huge, cut},
    };
    for (const Case& c : cases) {
        Tree d;
        // The same text goes into envId, a header and the diag of both recipients, so a line shows
        // the shared and the own treatment side by side.
        d.open("delivery").field("timeLogged", "1").field("envId", c.value);
        d.header("Subject", c.value.c_str());
        for (const char* r : {"a@x.test", "b@x.test"})
            d.open("perRcptStat").field("action", "failed").field("r", r).field("status", "05010100")
                .field("diag", c.value).close();
        d.close();
        std::string own = c.value;
        EXPECT_EQ(render(d.tree(), records({{"b", "rcpt,envId,header_Subject,dsnDiag"}})),
                  "b,a@x.test," + c.shared + "," + c.shared + "," + own + "\r\nb,b@x.test," + c.shared + "," +
                      c.shared + "," + own + "\r\n")
            << c.what;

        // The bound depends on the field, not on the number of lines: with a single recipient the
        // reporting MTA and envId are cut all the same.
        Tree r;
        r.open("dsn").field("repMta", c.value).field("envId", c.value);
        r.open("perRcptStat").field("action", "failed").field("r", "g@a.test").field("status", "5.1.1").close();
        r.close();
        EXPECT_EQ(render(r.tree(), records({{"rb", "rcpt,dsnReportingMta,envId"}})),
                  "rb,g@a.test," + c.shared + "," + c.shared + "\r\n")
            << c.what;

        Tree f;
        f.open("fbl").field("userAgent", c.value).field("rcpt", "one@d.test").close();
        EXPECT_EQ(render(f.tree(), records({{"f", "rcpt,userAgent"}})), "f,one@d.test," + c.shared + "\r\n")
            << c.what;
    }
}

// The lines come in pieces of whole lines within the bound (a longer line
// alone), the pieces together the lines of getRecords, and from any line on.
TEST(CsvRecordFormatter, LinesComeInPiecesOfWholeLines)
{
    Tree t;
    t.open("delivery").field("timeLogged", "1");
    for (int i = 0; i < 40; ++i)
        t.open("perRcptStat").field("action", "delivered").field("r", "r" + std::to_string(i) + "@x.test")
            .field("status", "02000000").field("diag", i == 7 ? std::string(300, 'd') : "ok").close();
    t.close();
    Ptr<XmlTree> tree = t.tree();
    Ptr<StringMap> layout = records({{"d", "rcpt,dsnDiag"}});
    CsvRecordFormatter formatter(tree, nullptr);
    const std::string all = str(formatter.getRecords(*layout, false));
    // Starts at the beginning, shortly before the long line, at the last line and just past it.
    // From 40 there is nothing left, but the callback still gets one final call with no lines.
    for (int from : {0, 5, 39, 40}) {
        std::string joined;
        int lines = 0, last = 0, at = from;
        // The callback gets the text, its number of lines, the index of the line after it and
        // whether this is the end. That index can serve as the start of a later call, so it must
        // grow by exactly the count.
        formatter.getPieces(*layout, false, from, 64, [&](String& piece, int count, int next, bool end) {
            std::string text = str(piece);
            EXPECT_TRUE(text.size() <= 64 || count == 1) << text;
            EXPECT_TRUE(text.empty() || text.substr(text.size() - 2) == "\r\n") << text;
            EXPECT_EQ(next, at + count);
            at = next;
            joined += text;
            lines += count;
            // Adds one for a call marked as the end; the sum must be 1, so the mark comes once and
            // isn't left out.
            last += end;
            return true;
        });
        EXPECT_EQ(1, last) << from;
        EXPECT_EQ(40 - from, lines) << from;
        size_t start = 0;
        // Steps over the first lines of the full text by their CRLF, which works because no value
        // in this tree contains one.
        for (int i = 0; i < from; ++i)
            start = all.find("\r\n", start) + 2;
        EXPECT_EQ(all.substr(start), joined) << from;
    }
    int pieces = 0;
    // Returns true for the first piece and false for the second. The 40 lines need far more than
    // two pieces, so a count of 2 shows that the refusal stopped the work.
    formatter.getPieces(*layout, false, 0, 64, [&](String&, int, int, bool) { return ++pieces < 2; });
    EXPECT_EQ(2, pieces) << "no piece after a refusal";
}

}  // namespace
