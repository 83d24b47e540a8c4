// Spool files exchanged with the independent Python decoder and encoder in
// tests/spool: files we write must decode to what we wrote, and files the
// encoder writes must read back to the values it put in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lang/StringObject.h"
#include "spool/Message.h"
#include "spool/MessageRecords.h"
#include "spool/Recipient.h"
#include "spool/RecipientRecord.h"
#include "spool/SpoolFixture.h"
#include "spool/SpoolFormat.h"
#include "spool/SpoolMemoryFile.h"
#include "spool/ov_msgload.h"

namespace {

namespace fs = std::filesystem;

// Copies by length, so the text needs no terminating zero.
std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Gives each test its own temporary directory and the means to run the Python tools on files in
// it.
class SpoolCrossTest : public ::testing::Test {
protected:
    // A failed assertion or a skip here keeps the test body from running, but TearDown() still
    // runs, so dir is set as soon as the directory exists.
    void SetUp() override
    {
        // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/spoolcross.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tools = spoolfix::spoolToolsDir();
        ASSERT_TRUE(fs::exists(tools / "spool_decode.py")) << tools << " not found";
        if (!fs::exists("/usr/bin/python3"))
            GTEST_SKIP() << "/usr/bin/python3 not found";
    }
    // An empty dir means that no directory was created. The error_code overload keeps a failed
    // removal from throwing.
    void TearDown() override
    {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }

    // Runs a python tool; returns its standard output, fails on a non-zero exit.
    std::string run(const std::string& tool, const std::string& args)
    {
        // Standard error is merged into the output so that a Python traceback appears in the
        // failure message. Anything a tool prints there therefore also reaches the callers that
        // parse or compare the output.
        std::string cmd = "/usr/bin/python3 '" + (tools / tool).string() + "' " + args + " 2>&1";
        CommandResult result = runCommand(cmd);
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // string, hence the check and the early return by hand.
        EXPECT_TRUE(result.started) << cmd;
        if (!result.started)
            return {};
        EXPECT_EQ(result.status, 0) << cmd << "\n" << result.out;
        return result.out;
    }

    std::map<std::string, std::string> decode(const fs::path& file)
    {
        return spoolfix::parseFlat(run("spool_decode.py", "--flat '" + file.string() + "'"));
    }

    fs::path dir;
    fs::path tools;
};

// Puts bytes at the current position with no record header, for content and for hand-made records.
void writeRaw(SpoolMemoryFile& f, const std::string& b)
{
    f.write(StringDsc(b.data(), static_cast<int32_t>(b.size())));
}

IpAddress ip(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    unsigned char q[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, q, 4);
    return IpAddress(v);
}

// Builds a file in the order header, content, recipients, message records, then patches the
// content offsets and one record type in place, and compares the decoder's flat output key by key.
TEST_F(SpoolCrossTest, DecoderReadsWhatWeWrite)
{
    // The content is 20 bytes: 12 for the subject line, 2 for the blank line and 6 for the dot
    // line. With the 16-byte header before it, it ends at 36.
    const std::string content = "Subject: x\r\n\r\n.dot\r\n";
    Ptr<Message> m(new Message());
    m->originator = "sender@s.example";
    m->entryTime = BinaryTime(0x5F000000);
    m->envelopeId = "ENV1";
    m->mtaName = "helo.example";
    m->arrivalDate = "Thu, 1 Jan 2026";
    m->jobId = "job-7";
    m->addMessageId = true;
    m->hideMessageSource = true;
    m->sourceType = 0;
    m->sourceIp = ip(192, 0, 2, 7);
    m->spoolFile.receiptSpoolNumber = 3;

    std::vector<std::unique_ptr<Recipient>> rcpts;
    // The vector holds pointers, so the raw pointers returned here stay valid when it grows.
    auto add = [&](const char* address) {
        rcpts.emplace_back(new Recipient(m));
        rcpts.back()->address = address;
        return rcpts.back().get();
    };
    // Written first and freed further down, so the decoder must pass over a dead record before it
    // meets a live one.
    Recipient* gone = add("gone@x.example");
    gone->notifyWhen = 0;
    Recipient* a = add("a@x.example");
    a->origRecipient = "rfc822;A@x.example";
    a->notifyWhen = 0x83;
    a->defineVariable("name", "Ann");
    a->setVirtualMta(StringObject::New("pool1"));
    a->headersToAdd = StringObject::New("X-A: 1\r\n");
    a->addHeaderToRemove("x-old");
    a->_aliasExpanded = a->_wasGmImprinted = a->_wasKvssSigned = true;
    a->setImprintTime(BinaryTime(0x11223344));
    a->setTimeKvssSigned(BinaryTime(0x55667788));
    Recipient* b = add("b@y.example");
    b->notifyWhen = 0x02;
    b->isReport = true;
    b->entryTime = BinaryTime(0x5F000001);
    b->setReportAction(ReportActionDelivered);
    b->setReportData(ReportData(0x02000000u, "mx.y.example", "250 ok"));
    b->setReportRecipient("rr@y.example");
    b->setWasFiltered(Recipient::FilterBounce);
    b->setWasFiltered(Recipient::FilterFbl);
    Recipient* c = add("c@z.example");  // a long string and a four-byte record header
    c->notifyWhen = 0;
    // The 300 characters push the payload past the 255 bytes that a one-byte length can express.
    c->defineVariable("long", std::string(300, 'v').c_str());

    SpoolMemoryFile f;
    SpoolFormat::writeFileHeader(f, 0, 0);
    writeRaw(f, content);
    m->spoolFile.contentBegin = 16;
    m->spoolFile.contentEnd = 16 + static_cast<int>(content.size());
    // write() also sets the recipient's offset and length, which the patch of the freed record and
    // the expected offsets below rely on.
    for (auto& r : rcpts)
        RecipientRecord::write(*r, f);
    // The header byte is 0x40 plus the type, followed by a one-byte length of 3. The decoder must
    // step over the body and go on with the message records behind it.
    writeRaw(f, bytes({0x40 | 45, 3}) + "opt");  // an optional type we do not define
    // Offset within the content of the dot that begins a line: 12 bytes of subject line plus 2 of
    // blank line.
    const uint32_t dots[] = {14};
    MessageRecords::write(*m, f, dots, 1);
    // The file header was written with zeros; now that the extent is known, 16 and 36 go in.
    SpoolFormat::writeContentOffsets(f, 16, static_cast<uint32_t>(m->spoolFile.contentEnd));
    // Only the type changes. The body stays in the file, so the length must still be right for a
    // reader to reach the next record.
    SpoolFormat::rewriteRecordType(f, gone->offset, static_cast<unsigned>(gone->length), MsgRecFree);

    const fs::path file = dir / "00000001";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the decoder opens it.
    std::ofstream(file, std::ios::binary) << f.data;
    auto d = decode(file);
    // The freed record appears as the leading 2 among the record types but gets no recipient
    // number, so recipients0 is a. Numbers come out in decimal: a notify value of 0x83 reads as
    // 131.
    const std::map<std::string, std::string> expected = {
        {"records", "2,1,1,1,45,0,3,35,32,9,5,37,38"},
        {"contentBegin", "16"},
        {"contentEnd", "36"},
        {"content", "Subject: x\\x0D\\x0A\\x0D\\x0A.dot\\x0D\\x0A"},
        {"originator", "sender@s.example"},
        {"recipients0.offset", std::to_string(a->offset)},
        {"recipients0.address", "a@x.example"},
        {"recipients0.orig", "rfc822;A@x.example"},
        {"recipients0.notify", "131"},
        {"recipients0.report", "0"},
        {"recipients0.vars", "name=Ann,*vmta=pool1"},
        {"recipients0.addHeaders", "X-A: 1\\x0D\\x0A"},
        {"recipients0.removeHeaders", "x-old"},
        {"recipients0.mark40", "1"},
        {"recipients0.mark41", "1"},
        {"recipients0.mark43", "1"},
        {"recipients0.time42", std::to_string(0x11223344)},
        {"recipients0.time44", std::to_string(0x55667788)},
        {"recipients1.address", "b@y.example"},
        {"recipients1.notify", "2"},
        {"recipients1.report", "1"},
        {"recipients1.entry", std::to_string(0x5F000001)},
        {"recipients1.action", "2"},
        {"recipients1.status", std::to_string(0x02000000)},
        {"recipients1.remote", "mx.y.example"},
        {"recipients1.diag", "250 ok"},
        {"recipients1.reportRcpt", "rr@y.example"},
        {"recipients1.mark45", "1"},
        {"recipients1.mark46", "1"},
        {"recipients2.offset", std::to_string(c->offset)},
        {"recipients2.address", "c@z.example"},
        {"recipients2.vars", "long=" + std::string(300, 'v')},
        {"message.verp", "0"},
        {"message.merge", "0"},
        {"message.envid", "ENV1"},
        {"message.mtaName", "helo.example"},
        {"message.arrival", "Thu, 1 Jan 2026"},
        {"message.entry", std::to_string(0x5F000000)},
        {"message.dots", "14"},
        {"sourceType", "0"},
        {"hideSource", "1"},
        {"addMessageId", "1"},
        {"jobId", "job-7"},
        {"spoolNumber", "3"},
        {"sourceIp", "192.0.2.7"},
    };
    // A key the decoder did not print yields an empty string here, so it fails the comparison
    // under its own name.
    for (const auto& [key, value] : expected)
        EXPECT_EQ(d[key], value) << key;
    // Nothing more than what was written (no recipient from the freed record).
    EXPECT_EQ(d.count("recipients3.address"), 0u);
    // The long form of the header for type 1, where the short form would be 0x41.
    EXPECT_EQ(static_cast<unsigned char>(f.data[static_cast<size_t>(c->offset)]), 0x81);
    // Only the presence of both keys is checked, not their values.
    EXPECT_EQ(d.count("message.bodyType") + d.count("message.returnType"), 2u);
}

// A replacement step the encoder writes, its old records still marked live:
// the loader takes the new records only.
TEST_F(SpoolCrossTest, WeLoadTheNewRecordsOfAStepTheEncoderWrites)
{
    const fs::path file = dir / "00000003";
    run("spool_encode.py", "--replaced '" + file.string() + "'");
    Ptr<Message> m(new Message());
    m->spoolFile.fileName = String(file.string().c_str());
    m->spoolFile.retired = true;
    List<Recipient> rcpts;
    BufferedFile f;
    ASSERT_EQ(0u, LoadMessage(m, rcpts, f, Ptr<TraceSink>()));
    std::vector<std::string> got;
    // The comparison fixes the order as well as the set of recipients, and marks the one that is a
    // report.
    for (Recipient* r = rcpts.First(); r; r = rcpts.Next(r))
        got.push_back(str(r->address) + (r->isReport ? " report" : ""));
    EXPECT_EQ((std::vector<std::string>{"c@x.example", "a@x.example report", "b@x.example"}), got);
    // The count covers the recipients taken from the new records, not the old ones still marked
    // live.
    EXPECT_EQ(3, m->spoolFile.fileRecipients);
    rcpts.Drop();
}

// Walks the records with SpoolRecordReader instead of LoadMessage(), so that each record's type
// and exact end can be checked.
TEST_F(SpoolCrossTest, WeReadWhatTheEncoderWrites)
{
    const fs::path file = dir / "00000002";
    run("spool_encode.py", "--sample '" + file.string() + "'");
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(data.size(), 16u);

    SpoolMemoryFile f(data);
    SpoolRecordReader reader(f);
    String magic;
    uint32_t begin, end;
    ASSERT_TRUE(reader.readFileHeader(magic, begin, end));
    EXPECT_EQ(str(magic), "OVmsg001");
    EXPECT_EQ(begin, 16u);
    EXPECT_EQ(data.substr(begin, end - begin), "Subject: x\r\n\r\n.dot\r\n");
    // Reading the header leaves the position at 16, so this skips the 20 content bytes and stops
    // at the first record.
    reader.skip(end - 16);

    Ptr<Message> m(new Message());
    std::vector<std::unique_ptr<Recipient>> rcpts;
    std::string types;
    String vmta;
    unsigned type, length;
    int64_t offset;
    while (reader.nextRecord(type, length, offset)) {
        types += std::to_string(type) + " ";
        // nextRecord() has consumed the record header, so the body starts at the current position.
        // Each branch below must leave the reader exactly at this end, or the next header would be
        // read from the wrong place.
        const int64_t bodyEnd = reader.getPosition() + length;
        switch (SpoolFormat::classifyRecord(type)) {
        case SpoolFormat::RecordSkip:
            reader.skip(length);
            break;
        case SpoolFormat::RecordKnown:
            if (type == MsgRecFree) {
                reader.skip(length);
            } else if (type == MsgRecRcpt) {
                // RecipientRecord::read() parses the record header itself, so the file goes back
                // to the start of the record. The reader works on f and follows the seek.
                f.seek(offset);
                rcpts.emplace_back(RecipientRecord::read(reader, m));
            } else {
                // Unlike the recipient reader, this one continues behind the header and is
                // therefore given the type and length.
                EXPECT_TRUE(MessageRecords::read(*m, reader, type, length, vmta)) << type;
            }
            break;
        default:
            FAIL() << "unsupported record " << type;
        }
        EXPECT_EQ(reader.getPosition(), bodyEnd) << type;
    }
    // The optional type 45 stands among the message records here, so skipping it must not disturb
    // those that follow.
    EXPECT_EQ(types, "2 1 1 1 0 3 35 32 45 9 5 37 38 ");

    EXPECT_EQ(str(m->originator), "sender@s.example");
    EXPECT_EQ(str(m->envelopeId), "ENV1");
    EXPECT_EQ(str(m->mtaName), "helo.example");
    EXPECT_EQ(str(m->arrivalDate), "Thu, 1 Jan 2026");
    EXPECT_EQ(m->entryTime.getTimet(), 0x5F000000);
    EXPECT_EQ(m->sourceType, 0);
    EXPECT_TRUE(m->hideMessageSource);
    EXPECT_TRUE(m->addMessageId);
    EXPECT_TRUE(m->addReceivedHeader);
    EXPECT_EQ(str(m->jobId), "job-7");
    EXPECT_EQ(m->spoolFile.receiptSpoolNumber, 3);
    EXPECT_EQ(m->sourceIp, ip(192, 0, 2, 7));
    // The sample names a virtual MTA only for one recipient, so no message-wide value may show up.
    EXPECT_EQ(vmta.length, 0);

    ASSERT_EQ(rcpts.size(), 3u);
    const Recipient& a = *rcpts[0];
    EXPECT_EQ(str(a.address), "a@x.example");
    EXPECT_EQ(str(a.origRecipient), "rfc822;A@x.example");
    EXPECT_EQ(a.notifyWhen, 0x83u);
    EXPECT_FALSE(a.isReport);
    EXPECT_EQ(str(a.getVariable("name")->getString()), "Ann");
    // Stops the test here if the pointer used next was not set.
    ASSERT_TRUE(a.hasSpecificVirtualMta());
    EXPECT_EQ(str(a.vmta->getString()), "pool1");
    EXPECT_EQ(str(a.headersToAdd->getString()), "X-A: 1\r\n");
    ASSERT_NE(a.headersToRemove.get(), nullptr);
    EXPECT_TRUE(a.headersToRemove->contains("x-old"));
    EXPECT_TRUE(a.headersCustomized());
    EXPECT_TRUE(a.aliasExpanded() && a.wasGmImprinted() && a.wasKvssSigned());
    EXPECT_EQ(a.imprintTime().getTimet(), 0x11223344);
    EXPECT_EQ(a.timeKvssSigned().getTimet(), 0x55667788);
    // The counterpart to the filter marks that the second recipient does carry: marks must not
    // leak from one recipient to another.
    EXPECT_FALSE(a.wasFiltered(Recipient::FilterBounce));

    const Recipient& b = *rcpts[1];
    EXPECT_EQ(str(b.address), "b@y.example");
    EXPECT_EQ(b.notifyWhen, 0x02u);
    EXPECT_TRUE(b.isReport);
    EXPECT_EQ(b.entryTime.getTimet(), 0x5F000001);
    EXPECT_EQ(b.reportAction(), ReportActionDelivered);
    EXPECT_EQ(b.reportData().status, 0x02000000u);
    EXPECT_EQ(str(b.reportData().remoteMta), "mx.y.example");
    EXPECT_EQ(str(b.reportData().diag), "250 ok");
    EXPECT_EQ(str(b.reportRecipient()), "rr@y.example");
    EXPECT_TRUE(b.wasFiltered(Recipient::FilterBounce));
    EXPECT_TRUE(b.wasFiltered(Recipient::FilterFbl));
    EXPECT_FALSE(b.headersCustomized());

    // Over 255 payload bytes: the four-byte record header.
    const Recipient& c = *rcpts[2];
    EXPECT_EQ(static_cast<unsigned char>(data[static_cast<size_t>(c.offset)]), 0x81);
    EXPECT_GT(c.length, 255);
    // An address of 80 characters. Together with variables such as k11 it takes the record over
    // the short header's limit.
    EXPECT_EQ(str(c.address), std::string(70, 'c') + "@z.example");
    EXPECT_EQ(str(c.getVariable("k11")->getString()), std::string(20, 'v'));
}

// The encoder's golden byte images of the format's examples, and its round
// trip through the decoder.
TEST_F(SpoolCrossTest, EncoderSelfTest)
{
    // The whole output must match, final newline included; run() has already checked the exit
    // status.
    EXPECT_EQ(run("spool_encode.py", "--self-test"), "spool_encode self-test passed\n");
    EXPECT_EQ(run("spool_decode.py", "--self-test"), "spool_decode self-test passed\n");
}

}  // namespace
