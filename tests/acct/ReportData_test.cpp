// Delivery status values: remote MTA text, printable diagnostics, status
// texts, status parsing and reception refusals.
#include <gtest/gtest.h>

#include <string>

#include "acct/ReportData.h"
#include "config/SMTPHost.h"
#include "lang/Exception.h"
#include "net/SMTPCommandException.h"
#include "spool/MessageFixture.h"

namespace {

// A status packs its three numbers into the upper bytes and a detail into the lowest: 0x05010100
// is 5.1.1 with detail 0.
TEST(ReportDataTest, RemoteReplyGivesRemoteMtaAndPrintableDiagnostic)
{
    // A nameless host on port 25 yields the bare address. In the reply the outer blanks and line
    // ends go, CR LF plus two blanks shrink to one blank, the tab becomes a blank and byte E9 a
    // dot.
    ReportData r(0x05010100u, SMTPHost(StringDsc(), IpAddress(SSTR("192.0.2.1")), 25),
                 SSTR("  550 5.1.1\r\n  no such\tuser \xE9x\r\n"));
    EXPECT_EQ(0x05010100u, r.status);
    EXPECT_EQ("192.0.2.1", str(r.remoteMta));
    EXPECT_EQ("smtp;550 5.1.1 no such user .x", str(r.diag));

    struct Case {
        const char* name;
        int port;
        const char* text;
    } cases[] = {
        {"", 0, "192.0.2.1"},
        {"", 2525, "192.0.2.1:2525"},
        {"mx.example", 0, "mx.example (192.0.2.1)"},
        {"mx.example", 26, "mx.example (192.0.2.1:26)"},
    };
    // The constructor and orvnDiag have to render a host alike: port 0 is left out, and behind a
    // name the address and port move into parentheses.
    for (const Case& c : cases) {
        SMTPHost host(StringDsc(c.name), IpAddress(SSTR("192.0.2.1")), c.port);
        EXPECT_EQ(c.text, str(ReportData(0x04000000u, host, SSTR("x")).remoteMta));
        ReportData own = ReportData::orvnDiag(0x04000000u, SSTR("t"), host);
        EXPECT_EQ(c.text, str(own.remoteMta));
        EXPECT_EQ("x-orvn;t", str(own.diag));
    }
    // Without a host the remote MTA stays empty. Byte 01 turns into a dot, and the trailing blanks
    // and tab are dropped.
    ReportData plain = ReportData::orvnDiag(0x05030502u, SSTR("Virtual MTA \"v\"\x01 does not exist \t "));
    EXPECT_EQ("", str(plain.remoteMta));
    EXPECT_EQ("x-orvn;Virtual MTA \"v\". does not exist", str(plain.diag));
    // Appending puts no separator in between, so the dot for DEL directly follows "exist".
    plain.appendPrintableDiag(SSTR("\x7F"));
    EXPECT_EQ("x-orvn;Virtual MTA \"v\". does not exist.", str(plain.diag));
}

// The detail byte decides: 0x05030502 has a text of its own, while 0x05030500 takes the general
// one for 5.3.5. A code with neither, such as 5.1.9, is printed bare.
TEST(ReportDataTest, FormatStatusPrefersOwnTextsThenTheGeneralTable)
{
    struct Case {
        unsigned status;
        const char* text;
    } cases[] = {
        {0x02000000u, "2.0.0 (success)"},
        {0x02000001u, "2.0.0 (undefined status)"},
        {0x05030502u, "5.3.5 (specified virtual MTA does not exist)"},
        {0x05030500u, "5.3.5 (system incorrectly configured)"},
        {0x05010900u, "5.1.9"},
        {0x04010200u, "4.1.2 (bad destination system address)"},
        {0x04010201u, "4.1.2 (bad destination system: no such domain)"},
        {0x05010100u, "5.1.1 (bad destination mailbox address)"},
        {0x04040700u, "4.4.7 (delivery time expired)"},
        {0x04000001u, "4.0.0 (transient failure: error reading message file)"},
        {0x05070700u, "5.7.7 (message integrity failure)"},
        {0x05080000u, "5.8.0"},
        {0x050C0C00u, "5.12.12"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, str(ReportData::formatStatus(c.status))) << std::hex << c.status;
}

TEST(ReportDataTest, ScanStatusAcceptsOnlyAWholeLeadingCode)
{
    struct Case {
        const char* text;
        bool ok;
        unsigned status;
    } cases[] = {
        {"5.1.1", true, 0x05010100u},   {"5.1.1 user unknown", true, 0x05010100u},
        {"4.4.7", true, 0x04040700u},   {"255.255.255", true, 0xFFFFFF00u},
        {" 5.1.1", false, 0},           {"5.1.1-x", false, 0},
        {"5.1", false, 0},              {"5.256.1", false, 0},
        {"5.1.1.1", false, 0},          {"-5.1.1", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // The marker 77 shows that a refused text leaves the caller's status untouched.
        unsigned status = 77;
        EXPECT_EQ(c.ok, ReportData::scanStatus(status, StringDsc(c.text))) << c.text;
        EXPECT_EQ(c.ok ? c.status : 77u, status) << c.text;
    }
}

TEST(ReportDataTest, LocalErrorKeepsTheWholeReply)
{
    // The status comes from the enhanced code 4.3.2, not from 421; the diagnostic joins both texts
    // with a blank.
    ReportData r = ReportData::localError(SMTPCommandException(SSTR("421 4.3.2"), SSTR("try later")));
    EXPECT_EQ(0x04030200u, r.status);
    EXPECT_EQ("", str(r.remoteMta));
    EXPECT_EQ("smtp;421 4.3.2 try later", str(r.diag));
    try {
        // With no enhanced code there is no status to take, so localError throws and quotes the
        // joined reply.
        ReportData::localError(SMTPCommandException(SSTR("550"), SSTR("no code")));
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ("Unable to parse enhanced status code from \"550 no code\"", str(e.getMessage()));
    }
}

TEST(ReportDataTest, AccountingFieldsLeaveOutEmptyTexts)
{
    RecordingProcessor p;
    ReportData(ReportData::StatusSuccess, StringDsc(), StringDsc()).writeNewAcct(p);
    EXPECT_EQ((std::vector<std::string>{"status=02000000"}), p.lines);
    RecordingProcessor q;
    // These texts are already finished and pass through as they are, with no second "smtp;" in
    // front.
    ReportData(0x05010100u, SSTR("mx (192.0.2.1)"), SSTR("smtp;550 no")).writeNewAcct(q);
    EXPECT_EQ((std::vector<std::string>{"status=05010100", "remMTA=mx (192.0.2.1)", "diag=smtp;550 no"}), q.lines);
}

}  // namespace
