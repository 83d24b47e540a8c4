/*
 * Checks what a Message derives from its fields: the job id, the spool id text, the debug dump,
 * the source fields for accounting in named and binary form, and the spool records. It also covers
 * the values a new or reset message has, the syntax check for job ids, and the reference count,
 * whose fall to zero hands the message to a release handler exactly once. Much of the output
 * leaves out fields at their defaults, so many cases differ only in which fields were set before
 * the call.
 */
#include <gtest/gtest.h>

#include "config/EmailAddress.h"
#include "config/JobId.h"
#include "io/BinaryWriter.h"
#include "lang/Object.h"
#include "spool/Message.h"
#include "spool/MessageFixture.h"
#include "spool/MessageRecords.h"
#include "spool/SpoolMemoryFile.h"

// An explicit jobId wins. Otherwise the envelope id must begin with "orvn-" in either case, and
// the job id runs to the next dash: "orvn-job42-7" gives "job42". A dash directly after the prefix
// does not end it, so "orvn--x" gives "-x". Any other envelope id gives an empty job id.
TEST(MessageJobId, FromJobIdOrEnvelopeId)
{
    struct Case { const char* jobId; const char* envId; const char* expected; };
    const Case cases[] = {
        {"", "orvn-job42-7", "job42"},
        {"", "ORVN-job42", "job42"},
        {"", "orvn-", ""},
        {"", "orvn--x", "-x"},
        {"", "orvnx-1", ""},
        {"", "xorvn-1", ""},
        {"", "orvn-a-b-c", "a"},
        {"", "", ""},
        {"mine", "orvn-job42-7", "mine"},
    };
    for (const Case& c : cases) {
        Message m;
        m.jobId = c.jobId;
        m.envelopeId = c.envId;
        EXPECT_EQ(str(m.getJobId()), c.expected) << c.envId;
    }
}

// The id is the argument, receiptSpoolNumber, spoolDirNo, spoolFileNo and receiptTimestamp, joined
// by dots. The argument is printed in decimal and the rest in upper-case hexadecimal without
// leading zeros, so directory 0x1A appears as 1A.
TEST(MessageSpoolId, Texts)
{
    Message m;
    m.spoolFile.receiptSpoolNumber = 0;
    m.spoolDirNo = 0;
    m.spoolFile.spoolFileNo = 0;
    m.receiptTimestamp = 0;
    EXPECT_EQ(str(m.getSpoolId(0)), "0.0.0.0.0");
    EXPECT_EQ(str(m.getSpoolId(4294967295u)), "4294967295.0.0.0.0");

    m.spoolDirNo = 0x1A;
    m.spoolFile.spoolFileNo = 0x2F;
    m.receiptTimestamp = 0x1DB5E2A3C4D5E6FULL;
    EXPECT_EQ(str(m.getSpoolId(7)), "7.0.1A.2F.1DB5E2A3C4D5E6F");

    // The spool number is signed and is widened to 64 bits before printing, so -1 becomes sixteen
    // F digits, while the unsigned 32-bit file number stays at eight.
    m.spoolFile.receiptSpoolNumber = -1;
    m.spoolFile.spoolFileNo = 0xFFFFFFFFu;
    EXPECT_EQ(str(m.getSpoolId(1)), "1.FFFFFFFFFFFFFFFF.1A.FFFFFFFF.1DB5E2A3C4D5E6F");
}

TEST(MessageDefaults, NewMessageDump)
{
    Message m;
    std::string d = str(m.dbgToString());
    EXPECT_NE(d.find("bodyType        = 8bit\n"), std::string::npos) << d;
    EXPECT_NE(d.find("returnType      = headers\n"), std::string::npos) << d;
    EXPECT_NE(d.find("sourceType      = api\n"), std::string::npos) << d;
    EXPECT_NE(d.find("addReceivedHeader = yes\n"), std::string::npos) << d;
    EXPECT_NE(d.find("sourceIp        = 255.255.255.255\n"), std::string::npos) << d;
    EXPECT_NE(d.find("prependDataBegin  = -1\n"), std::string::npos) << d;
    EXPECT_NE(d.find("dateHeaderAction= no\ndateHeaderTime  = reception\n"), std::string::npos) << d;

    // The high bit of returnType marks a value that was specified and the low bits hold the
    // choice: 0x80 prints as full (specified), and 0x81 in the next test as headers (specified).
    m.returnType = 0x80;
    m.bodyType = 9;
    m.sourceType = 0;
    d = str(m.dbgToString());
    EXPECT_NE(d.find("returnType      = full (specified)\n"), std::string::npos) << d;
    // A bodyType without a name prints neither text nor newline, so the next label follows on the
    // same line.
    EXPECT_NE(d.find("bodyType        = returnType"), std::string::npos) << d;
    EXPECT_NE(d.find("sourceType      = smtp\n"), std::string::npos) << d;
}

TEST(MessageDefaults, FullDumpText)
{
    Message m;
    m.spoolFile.fileName = "/s/0/1";
    m.originator = "a@b.c";
    m.verp = true;
    m.returnType = 0x81;
    m.envelopeId = "env";
    m.mtaName = "helo";
    m.jobId = "j";
    m.receiptTimestamp = 0xABCDEFULL;
    m.spoolFile.receiptSpoolNumber = 3;
    m.dateHeaderAction = static_cast<SourceSettings::DateHeaderAction>(2);
    m.dateHeaderTime = static_cast<SourceSettings::DateHeaderTime>(1);
    // Compares the whole dump, so the order and spacing of the labels count as well. The entry
    // time and the merge parts are filled in by the functions that format them, which leaves their
    // own text out of this check.
    std::string expected = std::string("fileName        = \"/s/0/1\"\n"
                                       "contentBegin    = 0, contentEnd = 0, fileEnd = 0\n"
                                       "originator      = <a@b.c>\n"
                                       "verp            = yes\n"
                                       "merge           = no\n"
                                       "oldMerge        = no\n"
                                       "bodyType        = 8bit\n"
                                       "returnType      = headers (specified)\n"
                                       "sourceType      = api\n"
                                       "envelopeId      = \"env\"\n"
                                       "mtaName         = \"helo\"\n"
                                       "sourceIp        = 255.255.255.255\n"
                                       "hideMessageSource= no\n"
                                       "addMessageId    = no\n"
                                       "addReceivedHeader = yes\n"
                                       "arrivalDate     = \"\"\n"
                                       "entryTime       = ")
        + str(BinaryTime(0).formatUtc()) + "\njobId           = j\nmergeParts      = " + str(m.spoolFile.dbgGetParts())
        + "\nfileRecipients  = 0\n"
          "prependDataBegin  = -1\n"
          "prependDataLength = 0\n"
          "receiptTimestamp   = ABCDEF\n"
          "receiptSpoolNumber = 3\n"
          "dateHeaderAction= override\n"
          "dateHeaderTime  = delivery\n";
    EXPECT_EQ(str(m.dbgToString()), expected);
}

// reset clears what belongs to the message's content but keeps its place in the spool: directory
// number, file number and file name. The receipt spool number is not part of that place and goes
// back to -1, the value for none.
TEST(MessageReset, BackToNewValuesPlaceStays)
{
    Message m;
    m.spoolDirNo = 5;
    m.spoolFile.spoolFileNo = 9;
    m.spoolFile.fileName = "/spool/005/00000009";
    m.spoolFile.receiptSpoolNumber = 2;
    m.spoolFile.fileEnd = 4096;
    m.spoolFile.addPart(1, 100);
    m.originator = "a@b.c";
    m.verp = true;
    m.prependDataBegin = 100;
    m.receiptTimestamp = 77;
    m.addReceivedHeader = false;
    m.reset();
    EXPECT_EQ(m.spoolDirNo, 5);
    EXPECT_EQ(m.spoolFile.spoolFileNo, 9u);
    EXPECT_EQ(str(m.spoolFile.fileName), "/spool/005/00000009");
    EXPECT_EQ(m.spoolFile.receiptSpoolNumber, -1);
    EXPECT_EQ(m.spoolFile.fileEnd, 0);
    EXPECT_EQ(m.spoolFile.getPartCount(), 0);
    EXPECT_TRUE(m.originator.isEmpty());
    EXPECT_FALSE(m.verp);
    EXPECT_EQ(m.prependDataBegin, -1);
    EXPECT_EQ(m.receiptTimestamp, 0u);
    EXPECT_TRUE(m.addReceivedHeader);
}

TEST(MessageSource, NamedFields)
{
    Message m;
    m.sourceType = 0;
    m.sourceIp = IpAddress(StringDsc("10.1.2.3"));
    RecordingProcessor p;
    m.writeSourceNewAcct(p);
    EXPECT_EQ(p.lines, (std::vector<std::string>{"begin source", "type=smtp", "rcvSourceIp=10.1.2.3", "end source"}));

    // Fields without a value are left out: this message has no source address and so no
    // rcvSourceIp line, just as the first one had no mta line.
    Message n;
    n.mtaName = "helo.example";
    RecordingProcessor q;
    n.writeSourceNewAcct(q);
    EXPECT_EQ(q.lines, (std::vector<std::string>{"begin source", "type=api", "mta=helo.example", "end source"}));

    // Type 7 has no name, so the type line is dropped, but the begin and end lines are still
    // written and stay paired.
    Message o;
    o.sourceType = 7;
    RecordingProcessor r;
    o.writeSourceNewAcct(r);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"begin source", "end source"}));
}

TEST(MessageSource, BinaryFields)
{
    Message m;
    m.sourceType = 0;
    m.mtaName = "mx";
    SpoolMemoryFile out;
    BinaryWriter w(out);
    m.writeSourceAcct(w);
    // The length is given because the data contains a zero byte, where a plain C string would end.
    // Field 0 is the source type and field 1 the name, whose bytes follow the field length
    // directly, without a length byte of their own.
    EXPECT_EQ(out.data, std::string("\x40\x01\x00\x41\x02mx", 7));
    // Must equal the number of bytes writeSourceAcct produces: 3 for the type field plus 2 + 2 for
    // the name.
    EXPECT_EQ(m.getSourceAcctLength(), 7);

    Message n;
    SpoolMemoryFile out2;
    BinaryWriter w2(out2);
    n.writeSourceAcct(w2);
    EXPECT_EQ(out2.data, std::string("\x40\x01\x01", 3));
    EXPECT_EQ(n.getSourceAcctLength(), 3);
}

TEST(MessageCount, LastReleaseHandsBackOnce)
{
    CountingReleaseHandler handler;
    // raw takes no part in the count. It is used to call the message only while a holds it, and
    // after the release just its address is compared.
    Message* raw = new Message();
    {
        Ptr<Message> a(raw);
        {
            Ptr<Message> b(a);
            Ptr<Message> c = b;
            EXPECT_EQ(raw->getRefCount(), 3);
        }
        EXPECT_EQ(handler.calls, 0);
        EXPECT_EQ(raw->getRefCount(), 1);
    }
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.countAtRelease, 0);
    EXPECT_EQ(handler.last, raw);
}

TEST(JobIdSyntax, AllowedAndRefused)
{
    EXPECT_NO_THROW(JobId::checkSyntax(StringDsc("")));
    std::string all;
    // Covers the whole allowed range at once: printable ASCII without the space and the double
    // quote.
    for (int c = 0x21; c <= 0x7E; ++c)
        if (c != '"')
            all += static_cast<char>(c);
    EXPECT_NO_THROW(JobId::checkSyntax(StringDsc(all.c_str())));

    struct Case { std::string id; std::string text; };
    const Case cases[] = {
        {"ab c", "Illegal character ' ' (0x20) in jobId"},
        {"a\tb", "Illegal character '\t' (0x09) in jobId"},
        {"a\"b", "Illegal character '\"' (0x22) in jobId"},
        {"x\x01", "Illegal character '\x01' (0x01) in jobId"},
        {"\x7F", "Illegal character '\x7F' (0x7F) in jobId"},
        {"ok\xE9z", "Illegal character '\xE9' (0xE9) in jobId"},
        {"a b\"", "Illegal character ' ' (0x20) in jobId"},
    };
    // The first refused character is the one reported, so "a b\"" names the space and not the
    // quote. The byte is printed as unsigned: 0xE9 must not come out sign-extended.
    for (const Case& c : cases) {
        try {
            JobId::checkSyntax(StringDsc(c.id.data(), static_cast<int32_t>(c.id.size())));
            ADD_FAILURE() << c.id;
        } catch (const IllegalEmailArgumentException& e) {
            EXPECT_EQ(str(e.getMessage()), c.text);
        }
    }
}

// writeObject writes the same records as the record codec, with the offsets
// taken from the list in order.
TEST(MessageWriteObject, ForwardsToTheRecordCodec)
{
    Message* m = new Message();
    Ptr<Message> held(m);
    m->originator = "s@example.com";
    m->jobId = "j1";
    m->addMessageId = true;
    m->merge = true;
    m->spoolFile.contentBegin = 16;
    const uint32_t dots[] = {5, 0x100, 0x7000};
    SpoolMemoryFile viaCodec, viaMember, noDots, noDotsCodec;
    MessageRecords::write(*m, viaCodec, dots, 3);
    List<OffsetItem> offsets;
    for (uint32_t d : dots)
        offsets.Append(new OffsetItem(d));
    m->writeObject(viaMember, offsets);
    EXPECT_EQ(viaMember.data, viaCodec.data);
    // Two empty outputs would also have compared equal.
    ASSERT_FALSE(viaMember.data.empty());

    List<OffsetItem> none;
    // An empty list must behave like a null array with count zero.
    m->writeObject(noDots, none);
    MessageRecords::write(*m, noDotsCodec, nullptr, 0);
    EXPECT_EQ(noDots.data, noDotsCodec.data);
    // Shows that the offsets really reach the output; without this, a writer ignoring them could
    // pass the comparisons above.
    EXPECT_NE(noDots.data, viaMember.data);
}
