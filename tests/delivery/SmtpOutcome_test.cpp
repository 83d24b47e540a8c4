// Outcome exceptions of an SMTP connection, the message data streams, the
// extension names and the SMTP accounting fields.
#include <gtest/gtest.h>

#include <string>

#include "acct/XmlTreeAccountingProcessor.h"
#include "delivery/MessageDataStreams.h"
#include "delivery/SmtpOutcomeExceptions.h"
#include "delivery/SmtpSinkAcctInfo.h"
#include "io/BinaryWriter.h"
#include "lib/status.h"
#include "smtp/SmtpLoopback.h"
#include "spool/MessageFixture.h"

namespace {

// Pins down the exact text, status values and bytes that an SMTP delivery leaves behind. The
// exception tests build outcomes for a fixed remote address and compare message, status and report
// data. The stream tests write content in pieces into a capturing stream or over a loopback
// connection and compare what comes out. The accounting tests send the same data to a recording
// processor for the named fields and through a BinaryWriter for the binary form.
SMTPHost host(const char* name, int port) { return SMTPHost(StringDsc(name), IpAddress(SSTR("192.0.2.7")), port); }

// Eight hex digits with leading zeros, so the value 0x05030200 reads "05030200" and a failed
// comparison shows the code as it is written in this file.
std::string statusOf(const ReportData& r)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", r.status);
    return hex;
}

TEST(SmtpOutcomeExceptionsTest, MessagesReportsAndStatuses)
{
    SMTPServiceDeniedException denied(SSTR("554 no service"), host("mx.example", 25));
    EXPECT_EQ("SMTP service denied: \"554 no service\" received from mx.example (192.0.2.7)", str(denied.toString()));
    EXPECT_EQ(StatusSmtpServiceDenied, denied.getStatus());
    EXPECT_EQ("05030200", statusOf(denied.getReportData()));
    EXPECT_EQ("mx.example (192.0.2.7)", str(denied.getReportData().remoteMta));
    EXPECT_EQ("smtp;554 no service", str(denied.getReportData().diag));
    EXPECT_EQ("554 no service", str(denied.getReply()));

    // Without a name the address stands alone, without brackets. Port 2525 is shown, whereas 25
    // above and 0 below are left out.
    SMTPServiceDeniedException unnamed(SSTR("554 no"), host("", 2525));
    EXPECT_EQ("SMTP service denied: \"554 no\" received from 192.0.2.7:2525", str(unnamed.toString()));

    SMTPServiceUnavailableException reply(SSTR("421 busy"), host("", 0), ReportData(0x04030200u, host("", 0), SSTR("421 busy")));
    EXPECT_EQ("SMTP service unavailable: \"421 busy\" received from 192.0.2.7", str(reply.toString()));
    EXPECT_EQ(StatusSmtpServiceUnavailable, reply.getStatus());

    // A text of the program's own is not a reply: it appears without quotes, followed by "at"
    // instead of "received from", and its diagnostic starts with x-orvn instead of smtp.
    SMTPServiceUnavailableException own =
        SMTPServiceUnavailableException::orvnDiag(SSTR("STARTTLS required but not available"), 0x04070400u, host("mx", 0));
    EXPECT_EQ("SMTP service unavailable: STARTTLS required but not available at mx (192.0.2.7)", str(own.toString()));
    EXPECT_EQ("04070400", statusOf(own.getReportData()));
    EXPECT_EQ("x-orvn;STARTTLS required but not available", str(own.getReportData().diag));

    // No status is passed in, so the report has the general transient 04000000. The bounce below
    // gets the permanent 05000000 in the same way.
    SkipMxException skip(SSTR("452 too many connections"), host("", 0));
    EXPECT_EQ("skip of MX requested: \"452 too many connections\" received from 192.0.2.7", str(skip.toString()));
    EXPECT_EQ("04000000", statusOf(skip.getReportData()));
    EXPECT_EQ("x-orvn;skip-mx;reply:452 too many connections", str(skip.getReportData().diag));

    BounceQueueException bounce(SSTR("550 go away"), host("", 0));
    EXPECT_EQ("bounce of whole queue requested: \"550 go away\" received from 192.0.2.7", str(bounce.toString()));
    EXPECT_EQ("05000000", statusOf(bounce.getReportData()));
    EXPECT_EQ("x-orvn;bounce-queue;reply:550 go away", str(bounce.getReportData().diag));
    EXPECT_EQ("192.0.2.7", str(bounce.getReportData().remoteMta));
}

TEST(SmtpOutcomeExceptionsTest, RemoteTextIsEscapedInMessagesOnly)
{
    // A reply carrying a bare CR, an escape sequence, a backslash and a
    // double quote cannot forge, colour or close its part of a log line.
    std::string raw = "554 no\r2024-01-01 fake line\x1b[31m\\\" received from 192.0.2.66";
    SMTPServiceDeniedException denied(StringDsc(raw.c_str()), host("", 0));
    // In the message the CR becomes \x0D, the escape character \x1B, and the backslash and the
    // quote each get a backslash in front. The quote that ends the reply is thus the one without a
    // backslash.
    EXPECT_EQ("SMTP service denied: \"554 no\\x0D2024-01-01 fake line\\x1B[31m\\\\\\\" received from 192.0.2.66\" "
              "received from 192.0.2.7",
              str(denied.toString()));
    // Code that matches on the reply needs the bytes as received. The diagnostic below takes a
    // third form: the CR turns into a space and the escape character into a dot, while backslash
    // and quote stay.
    EXPECT_EQ(raw, str(denied.getReply()));
    EXPECT_EQ("smtp;554 no 2024-01-01 fake line.[31m\\\" received from 192.0.2.66", str(denied.getReportData().diag));
}

// What a sink channel receives.
struct Captured : public OutputStream {
    // Joins the pieces it is given, so the tests compare the whole output whatever the sizes of
    // the single writes.
    void write(const StringDsc& d) override { bytes.append(d.pointer, static_cast<size_t>(d.length)); ++writes; }
    void flush() override {}
    std::string bytes;
    int writes = 0;
};

TEST(MessageDataStreamsTest, DotEscapingAcrossWriteBoundaries)
{
    // A line starts after LF, even a bare one, and at the very beginning, but not after a bare CR.
    // The stream has to remember this between writes, also across an empty one.
    struct Case {
        std::vector<std::string> pieces;
        std::string expected;
        std::string lineEnd;   // what endLastLine adds
    } cases[] = {
        {{".abc\r\nx\r\n"}, "..abc\r\nx\r\n", ""},
        {{"a\r\n.\r\n..\r\nb\r\n"}, "a\r\n..\r\n...\r\nb\r\n", ""},
        {{"a\r\n", ".b\r\n"}, "a\r\n..b\r\n", ""},
        {{"a\r", "\n.b\r\n"}, "a\r\n..b\r\n", ""},
        {{"a\r", ".b\r\n"}, "a\r.b\r\n", ""},          // a dot after a bare CR stays
        {{"a.b\r\n", "", ".\r\n"}, "a.b\r\n..\r\n", ""},
        {{"x", ".y\n.z"}, "x.y\n..z", "\r\n"},
        {{"a\r\nb", ""}, "a\r\nb", "\r\n"},
        {{"a\r\n", "b\r"}, "a\r\nb\r", "\n"},
        {{}, "", ""},
    };
    for (const Case& c : cases) {
        Captured out;
        DotEscapingOutputStream dots(out);
        size_t given = 0;
        for (const std::string& p : c.pieces) {
            dots.write(StringDsc(p.data(), static_cast<int32_t>(p.size())));
            given += p.size();
        }
        EXPECT_EQ(c.expected, out.bytes);
        // Called after the first comparison so that its own addition is seen apart: CR LF after an
        // open line, LF alone after a final CR, nothing after a complete line or without content.
        dots.endLastLine();
        EXPECT_EQ(c.expected + c.lineEnd, out.bytes);
        // Counts the bytes given and not those sent: ".abc\r\nx\r\n" counts 9 although 10 go out.
        // The added line end does not count either.
        EXPECT_EQ(static_cast<int>(given), dots.getByteCount());
    }
}

struct Counter : public ChunkingOutputStream::ChunkCounter {
    // Keeps one entry for each chunk, so both the number of chunks and the place of the last one
    // can be checked.
    void addChunk(bool last) override { calls.push_back(last); }
    std::vector<bool> calls;
};

TEST(MessageDataStreamsTest, ChunkingCutsBdatCommands)
{
    smtptest::Connection c;
    Counter counter;
    std::string content;
    {
        ChunkingOutputStream chunks(c.server, counter, 8192);
        // Eight blocks make 8000 bytes, still under 8192. The ninth takes the chunk to 9000, and
        // it is sent whole because a write is not split. The 20 blocks thus give 9000, 9000 and a
        // rest of 2000.
        for (int i = 0; i < 20; ++i) {
            std::string block(1000, static_cast<char>('a' + i));
            content += block;
            chunks.write(StringDsc(block.data(), 1000));
        }
        chunks.signalEnd();
        EXPECT_EQ(20000, chunks.getByteCount());
        // The last chunk may be announced once. After that, ending again or writing more throws,
        // and flush() is not supported at all.
        EXPECT_THROW(chunks.signalEnd(), IllegalStateException);
        EXPECT_THROW(chunks.write(SSTR("x")), IllegalStateException);
        EXPECT_THROW(chunks.flush(), UnsupportedOperationException);
    }
    // Sends on what the connection still buffers, since the receiving side below waits for the
    // full number of bytes.
    c.server.flush();
    std::string expected = "BDAT 9000\r\n" + content.substr(0, 9000) + "BDAT 9000\r\n" + content.substr(9000, 9000) +
                           "BDAT 2000 LAST\r\n" + content.substr(18000);
    EXPECT_EQ(expected, c.receive(expected.size()));
    EXPECT_EQ((std::vector<bool>{false, false, true}), counter.calls);
    // The command log has the BDAT lines without the content that follows them.
    EXPECT_EQ((std::vector<std::string>{"<<< BDAT 9000", "<<< BDAT 9000", "<<< BDAT 2000 LAST"}), c.commands->records);

    smtptest::Connection empty;
    Counter none;
    ChunkingOutputStream chunks(empty.server, none, 8192);
    // Even without content the server needs a last chunk to end the message, so a length of 0 is
    // sent. The whole command is 13 bytes long.
    chunks.signalEnd();
    empty.server.flush();
    EXPECT_EQ("BDAT 0 LAST\r\n", empty.receive(13));
}

TEST(MessageDataStreamsTest, ExtensionNames)
{
    // 7 sets the three lowest bits, and the names come out in bit order.
    EXPECT_EQ("ENHANCEDSTATUSCODES,PIPELINING,CHUNKING", str(esmtp2String(7)));
    EXPECT_EQ("AUTH,AUTH:CRAM-MD5", str(esmtp2String(Esmtp::Auth | Esmtp::AuthCramMd5)));
    EXPECT_EQ("", str(esmtp2String(0)));
    // Bits without a name are skipped, and they leave no stray comma behind.
    EXPECT_EQ("AUTH:LOGIN", str(esmtp2String(Esmtp::AuthLogin | 0xFFF80000u)));
}

TEST(SmtpSinkAcctInfoTest, NamedAndBinaryFields)
{
    SmtpSinkAcctInfo sent(1234, IpAddress(SSTR("10.0.0.1")), IpAddress(SSTR("192.0.2.9")),
                          Esmtp::Pipelining | Esmtp::EightBitMime, Esmtp::Pipelining);
    RecordingProcessor p;
    sent.writeNewAcct(p);
    EXPECT_EQ((std::vector<std::string>{"size=1234", "dlvFrom=10.0.0.1", "dlvTo=192.0.2.9",
                                        "esmtp=PIPELINING,8BITMIME", "esmtpUsed=PIPELINING", "dlvThrough=smtp"}),
              p.lines);

    // A size not known is left out of the named fields; the binary record
    // stays well-formed with 0.
    SmtpSinkAcctInfo lost(-1, IpAddress(SSTR("10.0.0.1")), IpAddress(SSTR("192.0.2.9")), 0, 0);
    RecordingProcessor q;
    lost.writeNewAcct(q);
    EXPECT_EQ("dlvFrom=10.0.0.1", q.lines.at(0));
    // The announced length has to equal what is written, or a reader would lose its place in the
    // record. An unknown size does not shorten it: both records take 22 bytes, five headers of one
    // byte and 17 bytes of values.
    for (const SmtpSinkAcctInfo* info : {&sent, &lost}) {
        Captured out;
        BinaryWriter w(out);
        info->writeAcct(w);
        EXPECT_EQ(static_cast<size_t>(info->getAcctLength()), out.bytes.size());
        EXPECT_EQ(22u, out.bytes.size());
    }
    Captured out;
    BinaryWriter w(out);
    // The expected literal contains zero bytes, so it is given its length of 22. Without it the
    // string would end before the first zero.
    sent.writeAcct(w);
    // One-byte headers of the types 81, 96, 89, 87 and 97, each before its value.
    EXPECT_EQ(std::string("\x11\x00\x00\x04\xD2\x20\x0A\x00\x00\x01\x19\xC0\x00\x02\x09\x17\x00\x00\x00\x0A\x21\x00", 22),
              out.bytes);
}

TEST(SmtpSinkAcctInfoTest, TransientQueueRecordWithAndWithoutHosts)
{
    ReportData status = ReportData::orvnDiag(0x04070400u, SSTR("STARTTLS required but not available"),
                                             SMTPHost(StringDsc(), IpAddress(SSTR("192.0.2.9")), 25));
    // The source has a name too, but the record shows just its address.
    SMTPHost source(SSTR("out.example"), IpAddress(SSTR("10.0.0.1")));
    SMTPHost remote(StringDsc(), IpAddress(SSTR("192.0.2.9")));
    RecordingProcessor with;
    writeTransientQueueAcct(with, SSTR("example.com/v1"), SSTR("v1"), status, &source, &remote);
    // Two opening lines, the time, eight fields and two closing lines make 13. The time changes
    // from run to run, so only its label is compared.
    ASSERT_EQ(13u, with.lines.size());
    EXPECT_EQ("begin acct", with.lines[0]);
    EXPECT_EQ("begin tq", with.lines[1]);
    EXPECT_EQ(0u, with.lines[2].rfind("timeLogged=", 0));
    EXPECT_EQ((std::vector<std::string>{"queue=example.com/v1", "vmta=v1", "status=04070400", "remMTA=192.0.2.9",
                                        "diag=x-orvn;STARTTLS required but not available", "dlvType=smtp",
                                        "dlvSourceIp=10.0.0.1", "dlvDestinationIp=192.0.2.9", "end tq"}),
              std::vector<std::string>(with.lines.begin() + 3, with.lines.end() - 1));

    RecordingProcessor without;
    // Without hosts the two address fields are left out, which puts dlvType third from the end. An
    // empty virtual MTA still gets its line.
    writeTransientQueueAcct(without, SSTR("example.com"), SSTR(""), status);
    EXPECT_EQ("dlvType=smtp", without.lines.at(without.lines.size() - 3));
    EXPECT_EQ("vmta=", without.lines.at(4));
}

}  // namespace
