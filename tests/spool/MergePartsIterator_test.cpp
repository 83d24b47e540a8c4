/*
 * Tests the reader of part lists such as "1-3,5". Constructing the iterator checks the whole list,
 * so a malformed one throws before a number is taken. After that the list is either walked with
 * hasNext() and next(), which spell out the ranges, or compared by firstMissing() with the part
 * numbers that exist.
 */
#include "spool/MergePartsIterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang/Exception.h"

namespace {

std::vector<uint32_t> walk(const char* text)
{
    MergePartsIterator it{StringDsc(text)};
    std::vector<uint32_t> out;
    while (it.hasNext())
        out.push_back(it.next());
    return out;
}

// Only constructs the iterator, so each expected error has to come from the constructor.
std::string failure(const char* text)
{
    try {
        MergePartsIterator it{StringDsc(text)};
    } catch (const ParseException& e) {
        return std::string(e.getMessage().pointer, e.getMessage().length);
    }
    return "<accepted>";
}

}  // namespace

TEST(MergePartsIterator, NumbersInWrittenOrder)
{
    EXPECT_EQ(walk("1-3,5"), (std::vector<uint32_t>{1, 2, 3, 5}));
    // Neither sorted nor freed of duplicates: part 2 comes twice.
    EXPECT_EQ(walk("2,1-2"), (std::vector<uint32_t>{2, 1, 2}));
    EXPECT_EQ(walk("7"), (std::vector<uint32_t>{7}));
    // 4294967295 is the largest 32-bit number; the walk has to stop there although one more would
    // wrap to 0.
    EXPECT_EQ(walk("4-4,4294967295"), (std::vector<uint32_t>{4, 4294967295u}));

    MergePartsIterator it{StringDsc("1")};
    EXPECT_EQ(it.next(), 1u);
    EXPECT_FALSE(it.hasNext());
    try {
        it.next();
        FAIL() << "no exception";
    } catch (const NoSuchElementException& e) {
        EXPECT_EQ(std::string(e.getMessage().pointer, e.getMessage().length), "No such element");
    }
}

TEST(MergePartsIterator, Errors)
{
    struct Case { const char* text; const char* message; };
    // "1-0" is reported for its zero, not as a decreasing range. Blanks are not skipped, and
    // 4294967296 is one more than fits.
    const Case cases[] = {
        {"", "empty parts list"},
        {"3-1", "decreasing range invalid"},
        {"0", "invalid part number"},
        {"1-0", "invalid part number"},
        {"1,", "missing parts range at the end"},
        {"-2", "missing range start"},
        {"1, 2", "number missing"},
        {" 1", "number missing"},
        {"1;2", "number missing"},
        {"4294967296", "number too large"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.text), c.message) << '"' << c.text << '"';
}

TEST(MergePartsIterator, FirstMissingPartInListOrder)
{
    // Parts 1-5 and 7.
    std::vector<uint32_t> numbers{1, 2, 3, 4, 5, 7};
    struct Case { const char* text; uint32_t missing; };
    // 0 means that nothing is missing, which is unambiguous as no part has that number. List order
    // decides: "7,1-6" finds 7, then stops at 6.
    const Case cases[] = {
        {"1-5", 0},        {"1-5,7", 0},      {"7,1-6", 6},   {"2-7", 6},
        {"8", 8},          {"5-5", 0},        {"7-8", 8},     {"1,3,5,7,2147483648", 2147483648u},
        {"6,2", 6},        {"1-4294967295", 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MergePartsIterator{StringDsc(c.text)}.firstMissing(numbers), c.missing) << c.text;
    EXPECT_EQ(MergePartsIterator{StringDsc("1")}.firstMissing({}), 1u);

    // A range over every one of many parts is checked without stepping
    // through them: a list naming all of 4,000,000 parts 1,000 times over
    // costs 1,000 pairs of searches.
    std::vector<uint32_t> many(4000000);
    for (uint32_t i = 0; i < many.size(); ++i)
        many[i] = i + 1;
    std::string list = "1-4000000";
    for (int i = 1; i < 1000; ++i)
        list += ",1-4000000";
    MergePartsIterator it{StringDsc(list.c_str())};
    EXPECT_EQ(it.firstMissing(many), 0u);
    // Index 3999998 holds part 3999999. The same iterator is asked again, so firstMissing() does
    // not use the list up.
    many.erase(many.begin() + 3999998);
    EXPECT_EQ(it.firstMissing(many), 3999999u);
}
