/*
 * Checks the byte layout of a spool file against literal byte strings. A file is an eight-byte
 * magic, two four-byte big-endian content offsets and then records, each led by a header that
 * packs type and length. The tests put bytes into a SpoolMemoryFile, or have SpoolFormat write
 * them there, and read them back through a SpoolRecordReader. nextRecord takes in a header alone,
 * so a caller must pass the length it returns to skip before asking for the next record.
 */
#include "spool/SpoolFormat.h"

#include <gtest/gtest.h>

#include <string>

#include "lang/Exception.h"
#include "lib/status.h"
#include "spool/SpoolMemoryFile.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

TEST(SpoolFormat, FileHeaderOfEmptyContentMessage)
{
    // No content: both offsets 16, the record stream starts at 16.
    SpoolMemoryFile f;
    SpoolFormat::writeFileHeader(f, 0, 0);
    EXPECT_EQ(f.data, std::string("OVmsg001") + bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    f.data += bytes({0x40, 0x00});  // an empty originator record
    // Stands behind the two record bytes: writeContentOffsets patches bytes 8 to 15 and must come
    // back here, or the next write would land inside the file.
    f.seek(18);
    SpoolFormat::writeContentOffsets(f, 16, 16);
    EXPECT_EQ(f.getPosition(), 18);
    EXPECT_EQ(f.data, std::string("OVmsg001") + bytes({0, 0, 0, 16, 0, 0, 0, 16, 0x40, 0x00}));

    f.seek(0);
    SpoolRecordReader r(f);
    String magic;
    uint32_t begin = 1, end = 1;
    ASSERT_TRUE(r.readFileHeader(magic, begin, end));
    EXPECT_EQ(str(magic), "OVmsg001");
    EXPECT_EQ(begin, 16u);
    EXPECT_EQ(end, 16u);
    unsigned type, length;
    int64_t offset;
    ASSERT_TRUE(r.nextRecord(type, length, offset));
    EXPECT_EQ(type, unsigned(MsgRecOriginator));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(offset, 16);
    // An end between two records is a plain false, with offset set to the end: 16 plus a two-byte
    // header and no body is 18.
    EXPECT_FALSE(r.nextRecord(type, length, offset));
    EXPECT_EQ(offset, 18);
}

TEST(SpoolFormat, OffsetsBigEndian)
{
    SpoolMemoryFile f;
    SpoolFormat::writeFileHeader(f, 0x01020304u, 0xA0B0C0D0u);
    EXPECT_EQ(f.data.substr(8), bytes({1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
}

TEST(SpoolFormat, CutOffAfterMagicReadsZeroOffsets)
{
    SpoolMemoryFile f(std::string("OVmsg001") + bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x41, 0x08}));
    SpoolRecordReader r(f);
    String magic;
    // Both start at 1 so that the zeros below prove that the reader stored them.
    uint32_t begin = 1, end = 1;
    ASSERT_TRUE(r.readFileHeader(magic, begin, end));
    EXPECT_EQ(begin, 0u);
    EXPECT_EQ(end, 0u);

    // Ten bytes cannot fill the 16-byte header; the reader answers false here and does not throw.
    SpoolMemoryFile shortFile(std::string("OVmsg001") + bytes({0, 0}));
    SpoolRecordReader r2(shortFile);
    EXPECT_FALSE(r2.readFileHeader(magic, begin, end));
}

TEST(SpoolFormat, RecordTypeRanges)
{
    struct Case {
        unsigned type;
        SpoolFormat::RecordDisposition expected;
    };
    // Takes the values on both sides of each change of range: 11 and 12, 31 and 32, 38 and 39, 63
    // and 64.
    const Case cases[] = {
        {0, SpoolFormat::RecordKnown},        {1, SpoolFormat::RecordKnown},
        {10, SpoolFormat::RecordKnown},       {11, SpoolFormat::RecordKnown},
        {12, SpoolFormat::RecordUnsupported},
        {31, SpoolFormat::RecordUnsupported}, {32, SpoolFormat::RecordKnown},
        {38, SpoolFormat::RecordKnown},       {39, SpoolFormat::RecordSkip},
        {63, SpoolFormat::RecordSkip},        {64, SpoolFormat::RecordUnsupported},
        {127, SpoolFormat::RecordUnsupported},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpoolFormat::classifyRecord(c.type), c.expected) << c.type;
}

TEST(SpoolFormat, ImmediateHeaderAtRecordLevelIsUnsupported)
{
    // 0x05 is the one-byte form: type 64 + 5, never a record.
    SpoolMemoryFile f(bytes({0x05}));
    SpoolRecordReader r(f);
    unsigned type, length;
    int64_t offset;
    ASSERT_TRUE(r.nextRecord(type, length, offset));
    EXPECT_EQ(type, 0x45u);
    EXPECT_EQ(SpoolFormat::classifyRecord(type), SpoolFormat::RecordUnsupported);
}

TEST(SpoolFormat, RecordEndingInsideHeaderOrBody)
{
    unsigned type, length;
    int64_t offset;
    {
        // 0x81 announces a four-byte header but two bytes are there. Unlike an end between
        // records, this throws.
        SpoolMemoryFile f(bytes({0x81, 0x00}));  // four-byte header cut short
        SpoolRecordReader r(f);
        try {
            r.nextRecord(type, length, offset);
            FAIL();
        } catch (const EOFException& e) {
            EXPECT_EQ(e.getStatus(), StatusEndOfFile);
        }
    }
    {
        // 0x67 is 0x40 + 39, the two-byte form with the length in the second byte. nextRecord
        // succeeds because the header is whole; the three missing body bytes show only in skip.
        SpoolMemoryFile f(bytes({0x67, 0x05, 1, 2}));  // optional type 39, body cut short
        SpoolRecordReader r(f);
        ASSERT_TRUE(r.nextRecord(type, length, offset));
        EXPECT_EQ(type, 39u);
        EXPECT_EQ(length, 5u);
        try {
            r.skip(length);
            FAIL();
        } catch (const EOFException& e) {
            EXPECT_EQ(e.getStatus(), StatusEndOfFile);
        }
    }
    {
        // With both top bits set the byte is none of the header forms, which is a format error and
        // not an end of file.
        SpoolMemoryFile f(bytes({0xC0}));
        SpoolRecordReader r(f);
        try {
            r.nextRecord(type, length, offset);
            FAIL();
        } catch (const IOException& e) {
            EXPECT_EQ(e.getStatus(), StatusBinFormatInvalid);
        }
    }
}

TEST(SpoolFormat, SkipFallsBackToReadingWhenStreamSkipsNothing)
{
    SpoolMemoryFile f(bytes({0x67, 0x03, 9, 9, 9, 0x40, 0x00}));
    f.skipNothing = true;
    SpoolRecordReader r(f);
    unsigned type, length;
    int64_t offset;
    ASSERT_TRUE(r.nextRecord(type, length, offset));
    // Must get past the three 9s even so. Left there, the first would be read as a one-byte header
    // of type 64 + 9.
    r.skip(length);
    ASSERT_TRUE(r.nextRecord(type, length, offset));
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(offset, 5);
    EXPECT_FALSE(r.nextRecord(type, length, offset));
}

TEST(SpoolFormat, FreeingRecordKeepsLengthAndBody)
{
    // A recipient record with a two-byte and one with a four-byte header.
    std::string small = bytes({0x41, 0x08, 0x03, 'a', 'b', 'c', 0x00, 0x02, 0x00, 0x00});
    std::string big = bytes({0x81, 0x00, 0x01, 0x04}) + std::string(0x104, 'x');
    SpoolMemoryFile f(small + big);
    f.seek(static_cast<int64_t>(f.data.size()));
    // The old length goes in with the new type so that the header can be rebuilt in the same size;
    // a header of another size would shift the body.
    SpoolFormat::rewriteRecordType(f, 0, 8, MsgRecFree);
    SpoolFormat::rewriteRecordType(f, 10, 0x104, MsgRecFree);
    EXPECT_EQ(f.getPosition(), static_cast<int64_t>(small.size() + big.size()));
    std::string freedSmall = small;
    // 0x40 + 2: only the type bits change, and the length byte stays 0x08.
    freedSmall[0] = 0x42;
    std::string freedBig = big;
    freedBig[0] = static_cast<char>(0x82);
    EXPECT_EQ(f.data, freedSmall + freedBig);

    // A loader skips exactly the old length.
    f.seek(0);
    SpoolRecordReader r(f);
    unsigned type, length;
    int64_t offset;
    ASSERT_TRUE(r.nextRecord(type, length, offset));
    EXPECT_EQ(type, unsigned(MsgRecFree));
    r.skip(length);
    ASSERT_TRUE(r.nextRecord(type, length, offset));
    EXPECT_EQ(offset, 10);
    EXPECT_EQ(length, 0x104u);
    r.skip(length);
    EXPECT_FALSE(r.nextRecord(type, length, offset));
}

TEST(SpoolFormat, FileAndDirectoryNames)
{
    // Directory names are upper-case hex without padding, file names the same padded to eight
    // digits.
    EXPECT_EQ(str(SpoolFormat::dirName(0)), "0");
    EXPECT_EQ(str(SpoolFormat::dirName(0xFFF)), "FFF");
    EXPECT_EQ(str(SpoolFormat::dirName(0x1a)), "1A");
    EXPECT_EQ(str(SpoolFormat::fileName(0)), "00000000");
    EXPECT_EQ(str(SpoolFormat::fileName(0xabc)), "00000ABC");
    EXPECT_EQ(str(SpoolFormat::fileName(0xFFFFFFFFu)), "FFFFFFFF");
}

}  // namespace
