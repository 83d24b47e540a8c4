/*
 * Checks how SpoolFile keeps the extent of the content and the table of merge parts in it. Parts
 * are added by number and absolute file position, and read back as an offset from contentBegin
 * with a length that runs to the next part, or to contentEnd for the last one. The tests therefore
 * add parts first and set contentEnd before they ask for the last length. Other tests send the
 * table through a memory file, feed it damaged tables, and compare the exact text of the
 * exceptions.
 */
#include "spool/SpoolFile.h"

#include <gtest/gtest.h>

#include <string>

#include "config/EmailAddress.h"
#include "lang/Exception.h"
#include "spool/SpoolMemoryFile.h"
#include "support/ThrownText.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

TEST(SpoolFile, FirstPartAtFirstContentByteAndEmptyPart)
{
    SpoolFile f;
    // contentBegin is still unset, so the first part's position becomes the start of the content.
    f.addPart(1, 100);  // opens the content
    f.addPart(2, 100);  // same position: part 1 is empty
    f.addPart(3, 130);
    f.contentEnd = 200;
    EXPECT_EQ(f.contentBegin, 100);
    // Starting at -1 shows that the zeros expected below were really stored by getPart().
    int offset = -1, length = -1;
    f.getPart(1, offset, length);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(length, 0);
    f.getPart(2, offset, length);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(length, 30);
    f.getPart(3, offset, length);  // last part reaches contentEnd
    EXPECT_EQ(offset, 30);
    EXPECT_EQ(length, 70);
    EXPECT_TRUE(f.hasPart(2));
    EXPECT_FALSE(f.hasPart(4));
    // Each entry is the part number and its offset from contentBegin, not its position in the
    // file.
    EXPECT_EQ(str(f.dbgGetParts()), "1:0 2:0 3:30");
    EXPECT_EQ(f.getContentLength(), 100);
}

TEST(SpoolFile, AddPartRefusals)
{
    SpoolFile f;
    f.contentBegin = 16;
    f.addPart(1, 20);
    f.addPart(2, 40);
    struct Case {
        int number, position;
        const char* text;
    };
    // In the second case both values are bad and the number is reported, so it is checked first.
    // The last position, 39, is just below the 40 of part 2; an equal position would be allowed
    // and make part 2 empty.
    const Case cases[] = {
        {0, 50, "Illegal merge part number"},
        {0, 0, "Illegal merge part number"},
        {3, 0, "Illegal offset for merge part"},
        {2, 50, "Duplicate part number"},
        {3, 39, "Decreasing merge part offset detected"},
    };
    for (const Case& c : cases) {
        try {
            f.addPart(c.number, c.position);
            ADD_FAILURE() << c.text;
        } catch (const IllegalEmailArgumentException& e) {
            EXPECT_EQ(str(e.getMessage()), c.text);
        }
    }
    // Positions 20 and 40 less the content start of 16.
    EXPECT_EQ(str(f.dbgGetParts()), "1:4 2:24");  // unchanged
    f.contentEnd = 60;
    try {
        // Position 50 lies before the end at 60 and is still refused: with contentEnd set, the
        // content is closed to new parts.
        f.addPart(3, 50);
        ADD_FAILURE();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(str(e.getMessage()), "Attempted to add a mailmerge part beyond the end of the content");
    }
    EXPECT_EQ(f.getPartCount(), 2);
}

TEST(SpoolFile, HasPartAndGetPartErrors)
{
    SpoolFile f;
    f.contentBegin = 16;
    // Part numbers need not start at 1.
    f.addPart(7, 16);
    try {
        (void)f.hasPart(0);
        ADD_FAILURE();
    } catch (const IllegalEmailArgumentException& e) {
        EXPECT_EQ(str(e.getMessage()), "Illegal merge part number");
    }
    int offset, length;
    try {
        // An unknown number makes getPart() throw, whereas hasPart() just answers false for one.
        f.getPart(12, offset, length);
        ADD_FAILURE();
    } catch (const NoSuchElementException& e) {
        EXPECT_EQ(str(e.getMessage()), "Merge part 12 not found");
    }
}

// A merge of a million parts, each added, checked and read once: with a
// part found in constant time this takes seconds; a scan of the table per
// lookup would take far beyond the test's time-out.
TEST(SpoolFile, EachOfAMillionPartsIsFoundAtOnce)
{
    constexpr int parts = 1000000;
    SpoolFile f;
    f.contentBegin = 16;
    // Numbers fall while positions rise, so a number cannot serve as an index into the table: part
    // 1000000 is at 16 and part 1 comes last.
    for (int i = 0; i < parts; ++i)
        f.addPart(parts - i, 16 + 3 * i);
    // The position is a valid next one, so only the repeated number can cause the refusal.
    EXPECT_THROW(f.addPart(parts, 16 + 3 * parts), IllegalEmailArgumentException);
    // The 5 extra bytes make the last part stand out: part 1 starts at 3000013 and the content
    // ends at 3000021, which gives 8 where the others have 3.
    f.contentEnd = 16 + 3 * parts + 5;
    for (int n = 1; n <= parts; ++n) {
        ASSERT_TRUE(f.hasPart(n));
        SpoolFile::MergePart p = f.getPart(n);
        ASSERT_EQ(p.offset, 3 * (parts - n)) << n;
        ASSERT_EQ(p.length, n == 1 ? 8 : 3) << n;
    }
    EXPECT_FALSE(f.hasPart(parts + 1));
}

TEST(SpoolFile, PartsRecordBodyRoundTrip)
{
    SpoolFile f;
    f.contentBegin = 16;
    f.addPart(1, 16);
    // The bytes of 0x0102 and 0x0304 all differ, so a wrong byte order would show in the image.
    // The 16 is added because addPart() takes file positions, while the table stores offsets.
    f.addPart(0x0102, 0x0304 + 16);
    // Two parts, each a four-byte number and a four-byte offset.
    EXPECT_EQ(f.writtenPartsLength(), 16u);
    SpoolMemoryFile out;
    BinaryWriter w(out);
    f.writeParts(w);
    EXPECT_EQ(out.data, bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4}));

    out.seek(0);
    BinaryReader r(out);
    SpoolFile g;
    // The table can be read before contentBegin is known, because its offsets are relative to it.
    g.readParts(r, 16);
    EXPECT_TRUE(g.hasPartList());
    EXPECT_EQ(str(g.dbgGetParts()), "1:0 258:772");
    g.contentBegin = 16;
    g.contentEnd = 16 + 800;
    EXPECT_TRUE(g.hasPart(258));
    EXPECT_EQ(g.getPart(258).offset, 772);
    // The last part runs from 772 to the content length of 800.
    EXPECT_EQ(g.getPart(258).length, 28);

    // A damaged table that names a part twice: the first entry serves, up
    // to the entry behind it.
    SpoolMemoryFile twice;
    // Part 5 at offset 0, then part 5 again at offset 8.
    twice.data = bytes({0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 8});
    BinaryReader t(twice);
    SpoolFile h;
    h.readParts(t, 16);
    EXPECT_EQ(h.getPart(5).offset, 0);
    EXPECT_EQ(h.getPart(5).length, 8);

    // A damaged length that is not a whole number of pairs: the pairs it
    // covers are read, nothing behind it.
    out.seek(0);
    SpoolFile damaged;
    // Twelve bytes cover one pair of 8 and half of another, so reading stops at position 8.
    damaged.readParts(r, 12);
    EXPECT_EQ(str(damaged.dbgGetParts()), "1:0");
    EXPECT_EQ(out.getPosition(), 8);

    SpoolFile none;
    EXPECT_EQ(none.writtenPartsLength(), 0u);
    EXPECT_FALSE(none.hasPartList());
    // An empty table still counts as a part list, which sets a merge message without parts apart
    // from a message that has no list.
    none.readParts(r, 0);  // a merge message without parts
    EXPECT_TRUE(none.hasPartList());
    EXPECT_EQ(none.getPartCount(), 0);
}

TEST(SpoolFile, ResetKeepsPlaceAndDropsExtent)
{
    SpoolFile f;
    f.spoolFileNo = 5;
    f.fileName = "/spool/0/00000005";
    f.fileExists = true;
    f.receiptSpoolNumber = 2;
    f.contentBegin = 16;
    f.addPart(1, 16);
    f.contentEnd = 30;
    f.fileEnd = 50;
    f.fileRecipients = 3;
    // Clears what describes the contents, but keeps the file's number, name and existence, so the
    // same file can be filled again.
    f.reset();
    EXPECT_EQ(f.fileEnd, 0);
    EXPECT_EQ(f.fileRecipients, 0);
    EXPECT_EQ(f.receiptSpoolNumber, -1);
    EXPECT_EQ(f.contentBegin, 0);
    EXPECT_EQ(f.contentEnd, 0);
    EXPECT_FALSE(f.hasPartList());
    // Without a part list the answer is false, not an exception.
    EXPECT_FALSE(f.hasPart(1));
    EXPECT_EQ(f.spoolFileNo, 5u);
    EXPECT_TRUE(f.fileExists);
    EXPECT_EQ(str(f.fileName), "/spool/0/00000005");
}

TEST(SpoolFile, ContentLengthCheck)
{
    SpoolFile f;
    f.fileName = "x";
    f.contentBegin = 20;
    // An end before the begin would give a length of -10; the assertion stops that and puts both
    // values and the file name into its text.
    f.contentEnd = 10;
    try {
        (void)f.getContentLength();
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        EXPECT_EQ(str(e.getCondition()),
                  "`contentEnd >= contentBegin' false; file=x, contentEnd=10, contentBegin=20");
        // Matches only a piece of the path, so the directory the sources were built in does not
        // matter.
        EXPECT_NE(std::string(e.getFile()).find("src/SpoolFile"), std::string::npos) << e.getFile();
    }
}

}  // namespace
