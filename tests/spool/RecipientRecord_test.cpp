/*
 * Fixes the byte layout of a recipient's spool record, and covers reading it back, reloading
 * purged variables from it, and the failures for damaged or unsupported data. A record is a
 * header, then address, original recipient, notify flags, report flag and a zero byte, then
 * optional subrecords. A subrecord starting with 0x40 or above carries a length, while one below
 * 0x40 has none and its type alone fixes the size. The fixture's write, read and readFailure run
 * the codec over in-memory files; write also sets the recipient's offset and length, which later
 * reloading and error texts refer to.
 */
#include "spool/RecipientRecord.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "lib/status.h"
#include "spool/Message.h"
#include "spool/Recipient.h"
#include "spool/SpoolMemoryFile.h"
#include "util/StringMap.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// The length must fit one byte, so this serves for at most 255 bytes; longer strings need the
// four-byte header seen in the long record test.
std::string sstr(const std::string& s)  // a short string: length byte and bytes
{
    return std::string(1, static_cast<char>(s.size())) + s;
}

class RecipientRecordTest : public ::testing::Test {
protected:
    // Built anew for each test, and shared by all the recipients that test makes or reads.
    Ptr<Message> message{new Message()};

    std::unique_ptr<Recipient> make(const char* address)
    {
        std::unique_ptr<Recipient> r(new Recipient(message));
        r->address = address;
        return r;
    }

    // Puts the record behind prefix, so that a test can give it a non-zero offset, and returns the
    // record's bytes without the prefix.
    std::string write(Recipient& r, const std::string& prefix = std::string())
    {
        SpoolMemoryFile f(prefix);
        f.seek(static_cast<int64_t>(prefix.size()));
        RecipientRecord::write(r, f);
        return f.data.substr(prefix.size());
    }

    std::unique_ptr<Recipient> read(const std::string& record)
    {
        SpoolMemoryFile f(record);
        SpoolRecordReader in(f);
        std::unique_ptr<Recipient> r(RecipientRecord::read(in, message));
        // Reading must stop exactly at the end of the record, even when its last subrecords were
        // skipped.
        EXPECT_EQ(in.getPosition(), static_cast<int64_t>(record.size()));
        return r;
    }

    // The status and text of the failure of reading record.
    std::pair<uint32_t, std::string> readFailure(const std::string& record)
    {
        SpoolMemoryFile f(record);
        SpoolRecordReader in(f);
        try {
            // Deletes the recipient if reading unexpectedly succeeds. Exceptions other than
            // IOException are not caught here and fail the test.
            delete RecipientRecord::read(in, message);
        } catch (const IOException& e) {
            return {e.getStatus(), str(e.getMessage())};
        }
        return {0, "no failure"};
    }
};

TEST_F(RecipientRecordTest, PlainRecipientGolden)
{
    auto r = make("abc");
    r->notifyWhen = 0x02;
    std::string expected = bytes({0x41, 0x08, 0x03, 'a', 'b', 'c', 0x00, 0x02, 0x00, 0x00});
    EXPECT_EQ(write(*r, "0123456"), expected);
    // write stores where the record begins, here after seven prefix bytes, and the payload length
    // without the two header bytes.
    EXPECT_EQ(r->offset, 7);
    EXPECT_EQ(r->length, 8);

    auto back = read(expected);
    EXPECT_EQ(str(back->address), "abc");
    EXPECT_EQ(str(back->origRecipient), "");
    EXPECT_EQ(back->notifyWhen, 0x02u);
    EXPECT_FALSE(back->isReport);
    EXPECT_EQ(back->offset, 0);
    EXPECT_EQ(back->length, 8);
    EXPECT_FALSE(back->headersCustomized());
    EXPECT_EQ(back->variables.get(), nullptr);
}

TEST_F(RecipientRecordTest, LongRecordGetsFourByteHeader)
{
    std::string address(300, 'x');
    auto r = make(address.c_str());
    r->notifyWhen = 0x87;
    r->origRecipient = "rfc822;x@y";
    std::string rec = write(*r);
    // 300 bytes need the four-byte type-0 string header.
    unsigned payload = 4 + 300 + 11 + 1 + 1 + 1;
    EXPECT_EQ(rec.substr(0, 4), bytes({0x81, 0x00, static_cast<int>(payload >> 8), static_cast<int>(payload & 0xFF)}));
    EXPECT_EQ(rec.size(), 4 + payload);
    EXPECT_EQ(r->length, static_cast<int32_t>(payload));
    auto back = read(rec);
    EXPECT_EQ(back->length, static_cast<int32_t>(payload));
    EXPECT_EQ(str(back->address), address);
    EXPECT_EQ(str(back->origRecipient), "rfc822;x@y");
    EXPECT_EQ(back->notifyWhen, 0x87u);
}

TEST_F(RecipientRecordTest, OwnVirtualMtaOnly)
{
    auto r = make("a@b");
    r->setVirtualMta(StringObject::New("pool1"));
    // The virtual MTA travels as a variable named *vmta in subrecord 1. Its 0x0C is 6 + 6 for the
    // two short strings, and the outer 0x16 is 8 fixed bytes plus 2 + 12. The 0x02 is the notify
    // value of a recipient that was not given one.
    std::string expected = bytes({0x41, 0x16}) + sstr("a@b") + bytes({0x00, 0x02, 0x00, 0x00}) +
                           bytes({0x41, 0x0C}) + sstr("*vmta") + sstr("pool1");
    EXPECT_EQ(write(*r), expected);
    auto back = read(expected);
    ASSERT_NE(back->vmta.get(), nullptr);
    EXPECT_EQ(str(back->vmta->getString()), "pool1");
    // Reading puts *vmta into the vmta field, not among the ordinary variables.
    EXPECT_FALSE(back->variables.get() != nullptr && back->variables->size() > 0);
}

TEST_F(RecipientRecordTest, ReportWithoutReportRecipientGolden)
{
    auto r = make("a@b");
    r->notifyWhen = 0;
    r->isReport = true;
    r->entryTime = BinaryTime(0x01020304);
    r->setReportAction(ReportActionDelivered);
    r->setReportData(ReportData(0x02000000u, "mx", ""));
    // The 13 payload bytes of subrecord 0 are the entry time (4), the action (1), the status with
    // its highest byte first (4), the remote MTA (3) and the empty diagnostic text (1).
    std::string sub0 = bytes({0x40, 0x0D, 1, 2, 3, 4, 2, 2, 0, 0, 0}) + sstr("mx") + bytes({0});
    std::string expected = bytes({0x41, static_cast<int>(8 + sub0.size())}) + sstr("a@b") +
                           bytes({0x00, 0x00, 0x01, 0x00}) + sub0;
    EXPECT_EQ(write(*r), expected);

    auto back = read(expected);
    EXPECT_TRUE(back->isReport);
    EXPECT_EQ(back->entryTime.getTimet(), 0x01020304);
    EXPECT_EQ(back->reportAction(), ReportActionDelivered);
    EXPECT_EQ(back->reportData().status, 0x02000000u);
    EXPECT_EQ(str(back->reportData().remoteMta), "mx");
    EXPECT_EQ(str(back->reportData().diag), "");
    EXPECT_EQ(str(back->reportRecipient()), "");

    // With a report recipient, subrecord 2 follows subrecord 0.
    r->setReportRecipient("rcpt");
    std::string withRecipient = write(*r);
    // Skips the record header (2), the fixed part (8) and subrecord 0 to reach the part that the
    // report recipient adds.
    EXPECT_EQ(withRecipient.substr(2 + 8 + sub0.size()), bytes({0x42, 0x05}) + sstr("rcpt"));
    EXPECT_EQ(str(read(withRecipient)->reportRecipient()), "rcpt");
}

TEST_F(RecipientRecordTest, MarksGolden)
{
    auto r = make("a");
    r->_aliasExpanded = true;
    r->_wasGmImprinted = true;
    r->setImprintTime(BinaryTime(0x11223344));
    r->_wasKvssSigned = true;
    r->setTimeKvssSigned(BinaryTime(0x55667788));
    r->setWasFiltered(Recipient::FilterBounce);
    r->setWasFiltered(Recipient::FilterFbl);
    // Marks are pairs of a type and one byte, except types 2 and 4, which carry four-byte times: 5
    // x 2 + 2 x 5 = 20 bytes. Their numbering is separate from that of the subrecords with a
    // length: 0x02 is the imprint time, while 0x42 is the report recipient.
    std::string marks = bytes({0x00, 0x01, 0x01, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x03, 0x01, 0x04, 0x55, 0x66,
                               0x77, 0x88, 0x05, 0x01, 0x06, 0x01});
    std::string expected =
        bytes({0x41, static_cast<int>(6 + marks.size())}) + sstr("a") + bytes({0x00, 0x02, 0x00, 0x00}) + marks;
    EXPECT_EQ(write(*r), expected);
    auto back = read(expected);
    EXPECT_TRUE(back->aliasExpanded());
    EXPECT_TRUE(back->wasGmImprinted());
    EXPECT_TRUE(back->wasKvssSigned());
    EXPECT_EQ(back->imprintTime().getTimet(), 0x11223344);
    EXPECT_EQ(back->timeKvssSigned().getTimet(), 0x55667788);
    EXPECT_TRUE(back->wasFiltered(Recipient::FilterBounce));
    EXPECT_TRUE(back->wasFiltered(Recipient::FilterFbl));

    // A later false clears the flag.
    std::string cleared = bytes({0x41, 0x0A}) + sstr("a") + bytes({0x00, 0x02, 0x00, 0x00, 0x05, 0x01, 0x05, 0x00});
    EXPECT_FALSE(read(cleared)->wasFiltered(Recipient::FilterBounce));
}

TEST_F(RecipientRecordTest, VariablesAndHeaderChangesRoundTrip)
{
    auto r = make("a@b");
    r->defineVariable("name", "value");
    r->defineVariable("*jobid", "job1");
    r->headersToAdd = StringObject::New("X-A: 1\r\n");
    r->addHeaderToRemove("Subject");
    std::string rec = write(*r);
    // length leaves out the record header, which takes two bytes here.
    EXPECT_EQ(static_cast<size_t>(r->length) + 2, rec.size());
    // Subrecord 3 holds the raw bytes, subrecord 4 one string per name.
    EXPECT_NE(rec.find(bytes({0x43, 0x08}) + "X-A: 1\r\n" + bytes({0x44, 0x08}) + sstr("Subject")),
              std::string::npos);
    auto back = read(rec);
    EXPECT_TRUE(back->headersCustomized());
    EXPECT_EQ(str(back->getVariable("name")->getString()), "value");
    EXPECT_EQ(str(back->getVariable("*jobid")->getString()), "job1");
    EXPECT_EQ(str(back->headersToAdd->getString()), "X-A: 1\r\n");
    ASSERT_NE(back->headersToRemove.get(), nullptr);
    // Header names are matched without regard to case; it was added as "Subject".
    EXPECT_TRUE(back->headersToRemove->contains("subject"));
}

TEST_F(RecipientRecordTest, UnknownSubrecords)
{
    std::string fixed = sstr("a") + bytes({0x00, 0x02, 0x00, 0x00});
    // 0x25 with a length is skipped.
    std::string skipped = fixed + bytes({0x65, 0x02, 9, 9, 0x05, 0x01});
    auto r = read(bytes({0x41, static_cast<int>(skipped.size())}) + skipped);
    EXPECT_TRUE(r->wasFiltered(Recipient::FilterBounce));

    // Having a length is not enough to be skipped: an unknown type 5 is refused, unlike 0x25
    // above.
    std::string five = fixed + bytes({0x45, 0x01, 0x00});
    auto f5 = readFailure(bytes({0x41, static_cast<int>(five.size())}) + five);
    EXPECT_EQ(f5.first, StatusMessageUnsupported);
    EXPECT_EQ(f5.second, "unknown subrecord (0x5) in recipient at offset 0x0");

    // Without a length nothing tells where the next subrecord would begin, so an unknown type of
    // this form cannot be passed over. The message shows it as 0x47, that is 0x07 with 0x40 added,
    // which keeps it distinct from type 7 with a length.
    std::string x47 = fixed + bytes({0x07, 0x01});
    auto f47 = readFailure(bytes({0x41, static_cast<int>(x47.size())}) + x47);
    EXPECT_EQ(f47.first, StatusMessageUnsupported);
    EXPECT_EQ(f47.second, "unknown subrecord (0x47) in recipient at offset 0x0");
}

TEST_F(RecipientRecordTest, VariablesRunPastRecordEnd)
{
    // Subrecord 1 claims 8 bytes, the record ends after 4 of them.
    std::string body = sstr("a") + bytes({0x00, 0x02, 0x00, 0x00}) + bytes({0x41, 0x08}) + sstr("n") + sstr("v") +
                       sstr("m") + sstr("w");
    std::string rec = bytes({0x41, 12}) + body;
    auto f = readFailure(rec);
    EXPECT_EQ(f.first, StatusMessageCorrupted);
    // The record's end is 2 + 12 = 0xE. The fixed part ends at 8, the subrecord header at 10 and
    // its 8 bytes at 18, which is the 0x12 reported.
    EXPECT_EQ(f.second, "error reading recipient subrecords at offset 0x12, nextOffset = 0xE");
}

TEST_F(RecipientRecordTest, RefusedVariable)
{
    // The bytes are well formed, and it is the name that is refused. That makes the status
    // unsupported, not corrupted as in the test before.
    std::string body = sstr("a") + bytes({0x00, 0x02, 0x00, 0x00}) + bytes({0x41, 0x08}) + sstr("*date") + sstr("x");
    auto f = readFailure(bytes({0x41, static_cast<int>(body.size())}) + body);
    EXPECT_EQ(f.first, StatusMessageUnsupported);
    EXPECT_EQ(f.second,
              "error setting variable \"*date\" to \"x\": Variable *date is read-only, can't be redefined");
}

TEST_F(RecipientRecordTest, WrongRecordTypeIsInternalCheck)
{
    // Calling read on another record type is a caller's error, so it raises an assertion with the
    // type found and not an IOException.
    std::string rec = bytes({0x42, 0x06}) + sstr("a") + bytes({0x00, 0x02, 0x00, 0x00});
    SpoolMemoryFile f(rec);
    SpoolRecordReader in(f);
    try {
        delete RecipientRecord::read(in, message);
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        EXPECT_EQ(str(e.getCondition()), "`recordType == MsgRecRcpt' false; recordType=2");
        EXPECT_STREQ(e.getFile(), "src/Recipient.cpp");
    }
}

TEST_F(RecipientRecordTest, WriteChecksFinalPosition)
{
    // A stream that loses a write behind the record header leaves the
    // position short.
    struct LossyFile : SpoolMemoryFile {
        void write(const StringDsc& b) override
        {
            // The first call writes the record header. Dropping the second leaves the length in
            // that header larger than the data that follows, and the position check at the end of
            // write has to notice it.
            if (++writes == 2)
                return;
            SpoolMemoryFile::write(b);
        }
        int writes = 0;
    } f;
    auto r = make("abc");
    try {
        RecipientRecord::write(*r, f);
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        EXPECT_EQ(str(e.getCondition()),
                  "`out.getPosition() == offset + BinaryWriter::fieldLength(MsgRecRcpt, length)' false");
        EXPECT_STREQ(e.getFile(), "src/Recipient.cpp");
    }
}

TEST_F(RecipientRecordTest, ReloadVariablesAfterPurge)
{
    auto r = make("a@b");
    r->defineVariable("name", "value");
    r->defineVariable("*jobid", "job1");
    r->headersToAdd = StringObject::New("X-A: 1\r\n");
    r->addHeaderToRemove("Subject");
    // The report fields and marks put further subrecords into the record, which the reload has to
    // get past to find the variables and header changes.
    r->isReport = true;
    r->notifyWhen = 0;
    r->setReportRecipient("rr");
    r->_aliasExpanded = true;
    r->setImprintTime(BinaryTime(5));
    // The helper strips the prefix it was given, so the two bytes are put back to keep the record
    // at the offset stored in the recipient.
    std::string rec = bytes({0x00, 0x00}) + write(*r, bytes({0x00, 0x00}));  // record at offset 2
    r->purgeVariables();
    ASSERT_TRUE(r->varsPurged());
    // Confirms that the value is really gone, so that finding it below can only be due to the
    // reload.
    ASSERT_EQ(r->getVariable("name").get(), nullptr);

    SpoolMemoryFile f(rec);
    // The reader has to stand at the start of the record before the reload.
    f.seek(2);
    SpoolRecordReader in(f);
    RecipientRecord::reloadVariables(*r, in);
    EXPECT_FALSE(r->varsPurged());
    EXPECT_EQ(str(r->getVariable("name")->getString()), "value");
    EXPECT_EQ(str(r->getVariable("*jobid")->getString()), "job1");
    EXPECT_EQ(str(r->headersToAdd->getString()), "X-A: 1\r\n");
    EXPECT_TRUE(r->headersToRemove->contains("Subject"));
}

TEST_F(RecipientRecordTest, ReloadSkipsUnusedAndRefusesUnknownFixed)
{
    std::string fixed = sstr("a") + bytes({0x00, 0x02, 0x00, 0x00});
    // Subrecord 0 is too short to be real report data, and type 5 is one that read refuses. The
    // reload passes over both by their lengths, because it takes only variables and header
    // changes. The closing 0x02 mark has no length and is skipped by its known size of four bytes.
    std::string body = fixed + bytes({0x40, 0x02, 7, 7}) + bytes({0x42, 0x01, 0}) + bytes({0x45, 0x01, 9}) +
                       bytes({0x41, 0x04}) + sstr("k") + sstr("v") + bytes({0x02, 0, 0, 0, 1});
    std::string rec = bytes({0x41, static_cast<int>(body.size())}) + body;
    auto r = make("a");
    SpoolMemoryFile f(rec);
    SpoolRecordReader in(f);
    RecipientRecord::reloadVariables(*r, in);
    EXPECT_EQ(str(r->getVariable("k")->getString()), "v");
    EXPECT_EQ(in.getPosition(), static_cast<int64_t>(rec.size()));

    std::string bad = fixed + bytes({0x07, 0x01});
    std::string badRec = bytes({0x41, static_cast<int>(bad.size())}) + bad;
    auto r2 = make("a");
    // Differs from the record's position in the file, which is 0, to show that the error text
    // takes the offset from the recipient and not from the stream.
    r2->offset = 0x30;
    SpoolMemoryFile g(badRec);
    SpoolRecordReader in2(g);
    try {
        RecipientRecord::reloadVariables(*r2, in2);
        ADD_FAILURE();
    } catch (const InvalidObjectException& e) {
        EXPECT_EQ(e.getStatus(), StatusMessageUnsupported);
        EXPECT_EQ(str(e.getMessage()), "unknown subrecord (0x47) in recipient at offset 0x30");
    }
}

TEST_F(RecipientRecordTest, OversizedRecordRefusedBeforeWriting)
{
    auto r = make("a");
    // The long header has three length bytes, so a payload may have at most 0xFFFFFF bytes; these
    // headers alone are one byte more.
    r->headersToAdd = StringObject::New(std::string(1 << 24, 'h').c_str());
    SpoolMemoryFile f;
    try {
        RecipientRecord::write(*r, f);
        ADD_FAILURE();
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(str(e.getMessage()), "invalid field type or field too long");
    }
    // The length is checked before the first byte goes out, so a refused recipient leaves no
    // partial record in the file.
    EXPECT_TRUE(f.data.empty());
}

}  // namespace
