/*
 * Fixes the byte layout of a message's spool records and checks that reading those bytes restores
 * the fields. The golden tests write a Message to an in-memory file, compare it with literal
 * bytes, then pass the literals rather than the written output through readAll, so writer and
 * reader are each held to the format. The low six bits of a record's first byte are its type; in
 * the 0x40 form used here a one-byte length follows, so 0x63 0x01 is type 35 with one byte of
 * payload.
 */
#include "spool/MessageRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lang/Exception.h"
#include "lib/status.h"
#include "spool/Message.h"
#include "spool/SpoolMemoryFile.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Copies the four bytes in order, so 10, 0, 0, 1 lie that way in memory on any host, which is also
// how the type 38 record stores them.
IpAddress ip(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    unsigned char bytes[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, bytes, 4);
    return IpAddress(v);
}

// Reads every record of data into m; returns the record types in order.
std::string readAll(Message& m, const std::string& data, String& vmta)
{
    SpoolMemoryFile f(data);
    SpoolRecordReader in(f);
    std::string types;
    unsigned type, length;
    int64_t offset;
    while (in.nextRecord(type, length, offset)) {
        types += std::to_string(type) + " ";
        // nextRecord has already consumed the header, so the position is at the payload and end is
        // one past its last byte. A payload read too short or too far fails here instead of
        // showing up as garbage in a later record.
        int64_t end = in.getPosition() + length;
        EXPECT_TRUE(MessageRecords::read(m, in, type, length, vmta));
        EXPECT_EQ(in.getPosition(), end) << type;
    }
    return types;
}

TEST(MessageRecords, PlainMessageGolden)
{
    Ptr<Message> m(new Message());
    m->originator = "a@b";
    m->entryTime = BinaryTime(0x5F000000);
    SpoolMemoryFile f;
    MessageRecords::write(*m, f, nullptr, 0);
    // The 16 payload bytes of type 3 are five one-byte values, three empty strings of one length
    // byte each, the four-byte entry time and a four-byte dot-line count of zero: 5 + 3 + 4 + 4.
    // Fields still at their defaults, such as the source address, get no record.
    std::string expected = bytes({0x40, 0x03, 'a', '@', 'b'}) +
                           bytes({0x43, 0x10, 0, 0, 1, 1, 0, 0, 0, 0, 0x5F, 0, 0, 0, 0, 0, 0, 0}) +
                           bytes({0x63, 0x01, 0x01}) + bytes({0x60, 0x01, 0x00});
    EXPECT_EQ(f.data, expected);

    Ptr<Message> back(new Message());
    // A new Message already has source type 1, so it is cleared to make sure the 1 checked below
    // comes from the type 35 record.
    back->sourceType = 0;
    String vmta;
    EXPECT_EQ(readAll(*back, expected, vmta), "0 3 35 32 ");
    EXPECT_EQ(str(back->originator), "a@b");
    EXPECT_EQ(back->entryTime.getTimet(), 0x5F000000);
    EXPECT_EQ(back->sourceType, 1);
    EXPECT_TRUE(back->addReceivedHeader);
    EXPECT_FALSE(back->addMessageId);
}

TEST(MessageRecords, EveryRecordGoldenAndBack)
{
    Ptr<Message> m(new Message());
    m->originator = "";
    m->verp = true;
    m->merge = true;
    m->oldMerge = true;
    m->bodyType = 0;
    m->returnType = 0x80;
    m->sourceType = 0;
    m->envelopeId = "env";
    m->mtaName = "helo";
    m->arrivalDate = "d";
    m->entryTime = BinaryTime(1);
    m->hideMessageSource = true;
    m->addMessageId = true;
    m->addReceivedHeader = false;
    m->jobId = "j1";
    m->spoolFile.contentBegin = 16;
    // Parts are added as file positions but stored relative to contentBegin: 16 - 16 = 0 and 20 -
    // 16 = 4, the two offsets in the type 6 record.
    m->spoolFile.addPart(1, 16);
    m->spoolFile.addPart(2, 20);
    m->dateHeaderAction = SourceSettings::DATE_HEADER_OVERRIDE;
    m->dateHeaderTime = SourceSettings::DATE_HEADER_TIME_DELIVERY;
    // Eight different bytes, so a wrong byte order or a truncation would show in the type 36
    // record.
    m->receiptTimestamp = 0x0102030405060708ULL;
    m->spoolFile.receiptSpoolNumber = 3;
    m->sourceIp = ip(10, 0, 0, 1);
    const uint32_t dots[] = {5, 0x100};
    SpoolMemoryFile f;
    MessageRecords::write(*m, f, dots, 2);
    std::string expected =
        bytes({0x40, 0x00}) +
        bytes({0x43, 0x20, 1, 1, 0, 0x80, 0, 3, 'e', 'n', 'v', 4, 'h', 'e', 'l', 'o', 1, 'd', 0, 0, 0, 1,
               0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 1, 0}) +
        bytes({0x63, 0x01, 0x00}) + bytes({0x60, 0x01, 0x01}) + bytes({0x49, 0x01, 0x01}) +
        bytes({0x4A, 0x01, 0x00}) + bytes({0x45, 0x03, 0x02, 'j', '1'}) +
        bytes({0x46, 0x10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 4}) + bytes({0x47, 0x01, 0x01}) +
        bytes({0x61, 0x01, 0x02}) + bytes({0x62, 0x01, 0x01}) + bytes({0x64, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}) +
        bytes({0x65, 0x04, 0, 0, 0, 3}) + bytes({0x66, 0x04, 10, 0, 0, 1});
    EXPECT_EQ(f.data, expected);

    Ptr<Message> b(new Message());
    String vmta;
    EXPECT_EQ(readAll(*b, expected, vmta), "0 3 35 32 9 10 5 6 7 33 34 36 37 38 ");
    EXPECT_EQ(str(b->originator), "");
    EXPECT_TRUE(b->verp);
    EXPECT_TRUE(b->merge);
    EXPECT_TRUE(b->oldMerge);
    EXPECT_EQ(b->bodyType, 0);
    EXPECT_EQ(b->returnType, 0x80);
    EXPECT_EQ(b->sourceType, 0);
    EXPECT_EQ(str(b->envelopeId), "env");
    EXPECT_EQ(str(b->mtaName), "helo");
    EXPECT_EQ(str(b->arrivalDate), "d");
    EXPECT_TRUE(b->hideMessageSource);
    EXPECT_TRUE(b->addMessageId);
    EXPECT_FALSE(b->addReceivedHeader);
    EXPECT_EQ(str(b->jobId), "j1");
    EXPECT_EQ(str(b->spoolFile.dbgGetParts()), "1:0 2:4");
    EXPECT_EQ(b->dateHeaderAction, SourceSettings::DATE_HEADER_OVERRIDE);
    EXPECT_EQ(b->dateHeaderTime, SourceSettings::DATE_HEADER_TIME_DELIVERY);
    EXPECT_EQ(b->receiptTimestamp, 0x0102030405060708ULL);
    EXPECT_EQ(b->spoolFile.receiptSpoolNumber, 3);
    EXPECT_EQ(b->sourceIp.address, ip(10, 0, 0, 1).address);
}

TEST(MessageRecords, OtherRecordsAndSourceTypeFromHelo)
{
    Ptr<Message> m(new Message());
    String vmta;
    // Type 3 with a HELO name and no type 35 gives smtp; type 4, type 8.
    std::string data = bytes({0x43, 0x11, 0, 0, 1, 1, 0, 0, 1, 'h', 0, 0, 0, 0, 9, 0, 0, 0, 0}) +
                       bytes({0x44, 0x03, 0x02, 'v', '1'}) + bytes({0x48, 0x03, 'x', 'y', 'z'});
    EXPECT_EQ(readAll(*m, data, vmta), "3 4 8 ");
    EXPECT_EQ(m->sourceType, 0);
    EXPECT_EQ(str(vmta), "v1");
    // The first record takes 2 + 17 bytes and the second 2 + 3, so the third starts at 24 and its
    // payload at 26. Only the place and length of the prepended data are noted.
    EXPECT_EQ(m->prependDataBegin, 26);
    EXPECT_EQ(m->prependDataLength, 3);

    // A damaged dot-line count is skipped over, not allocated: the input
    // ends first.
    {
        std::string damaged = bytes({0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
        SpoolMemoryFile f(damaged);
        SpoolRecordReader in(f);
        Ptr<Message> d(new Message());
        try {
            // The buffer holds a bare payload without a record header, so the type and length are
            // passed in directly.
            MessageRecords::read(*d, in, MsgRecMessage, 16, vmta);
            ADD_FAILURE();
        } catch (const EOFException& e) {
            EXPECT_EQ(e.getStatus(), StatusEndOfFile);
        }
    }

    // Merge version 2 is the current syntax; 3 is unsupported.
    SpoolMemoryFile v2(bytes({2}));
    SpoolRecordReader in2(v2);
    // Set beforehand so the check below shows that version 2 clears it.
    m->oldMerge = true;
    EXPECT_TRUE(MessageRecords::read(*m, in2, MsgRecMergeVersion, 1, vmta));
    EXPECT_FALSE(m->oldMerge);
    SpoolMemoryFile v3(bytes({3}));
    SpoolRecordReader in3(v3);
    unsigned value = 0;
    // An unsupported value gives a false return and is handed out through the optional last
    // argument. Its byte is consumed all the same.
    EXPECT_FALSE(MessageRecords::read(*m, in3, MsgRecMergeVersion, 1, vmta, &value));
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(in3.getPosition(), 1);
}

}  // namespace
