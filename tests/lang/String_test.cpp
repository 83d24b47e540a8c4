/*
 * Checks the byte-string types of lang/String.h: StringDsc, a pointer and length over bytes held
 * elsewhere, CString, and String, which keeps a NUL-terminated buffer of its own. The descriptor
 * tests compare, search, trim and slice. The String tests watch length, allocSize and pointer
 * directly, because a changed pointer reveals a reallocation and allocSize shows the room
 * reserved. Many cases sit in tables of captureless lambdas that are run on a fresh String. Two
 * helpers turn texts and assertion failures into std::string, so that gtest can compare and print
 * them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "lang/Exception.h"
#include "lang/String.h"

namespace {

// Copies by length rather than up to a NUL, so embedded zero bytes and views into the middle of a
// text compare correctly. It takes a String as well as a descriptor.
std::string str(const StringDsc& s) { return std::string(s.pointer, s.length); }

// Runs f and gives the AssertionError's condition and file, or "" when none.
template <typename F>
std::string assertionOf(F f)
{
    // Only AssertionError is caught here; another exception type leaves the helper and fails the
    // calling test. Joining condition and file lets one comparison check both, without tying the
    // test to a source line.
    try {
        f();
    } catch (const AssertionError& e) {
        return str(e.getCondition()) + " @" + e.getFile();
    }
    return "";
}

TEST(StringDscTest, LiteralsAndCStrings)
{
    // The length comes from the literal's size, not from a search for the NUL: a, the zero byte
    // and b make 3.
    StringDsc lit = SSTR("a\0b");
    EXPECT_EQ(lit.length, 3);
    CString c("hello");
    EXPECT_EQ(c.length, 5);
    EXPECT_EQ(c.c_str()[5], '\0');
    StringDsc d;
    EXPECT_EQ(d.length, 0);
    EXPECT_TRUE(SSTR("abc") == "abc");
    EXPECT_FALSE(SSTR("abc") == "abd");
    // A matching prefix is not enough for equality, the lengths have to agree too.
    EXPECT_FALSE(SSTR("abc") == "ab");
}

TEST(StringDscTest, PrefixSuffixAndEquality)
{
    StringDsc t = SSTR("Hello.World");
    EXPECT_TRUE(t.startsWith("Hello"));
    EXPECT_TRUE(t.startsWith(""));
    EXPECT_FALSE(t.startsWith("hello"));
    // One byte longer than the text, so the length has to be compared before the bytes. The
    // 12-byte suffix further down tests the same limit from the other end.
    EXPECT_FALSE(t.startsWith("Hello.World!"));
    EXPECT_TRUE(t.startsWithIgnoreCase("hELLO"));
    EXPECT_FALSE(t.startsWithIgnoreCase("hello.world.x"));
    EXPECT_TRUE(t.endsWith("World"));
    EXPECT_FALSE(t.endsWith("world"));
    EXPECT_FALSE(t.endsWith("xHello.World"));
    EXPECT_TRUE(t.endsWithIgnoreCase(".WORLD"));
    EXPECT_TRUE(t.equalsIgnoreCase("HELLO.world"));
    EXPECT_FALSE(t.equalsIgnoreCase("HELLO.worl"));
    EXPECT_FALSE(t.equalsIgnoreCase("HELLO.worldd"));
    EXPECT_TRUE(t.equals(StringDsc("Hello.World")));
    EXPECT_FALSE(t.equals(StringDsc("Hello.Worle")));
    // Equality must not depend on the pointer when both lengths are 0, as a default descriptor and
    // an empty literal may point to different places.
    EXPECT_TRUE(StringDsc().equals(SSTR("")));
    EXPECT_TRUE(t.equalsIgnoreCase(SSTR("hello.WORLD")));
    EXPECT_FALSE(t.equalsIgnoreCase(SSTR("hello.WORLDx")));
    EXPECT_FALSE(t.equalsIgnoreCase(SSTR("hello.WORLE")));
}

TEST(StringDscTest, Searches)
{
    struct Case {
        const char* text;
        const char* needle;  // one byte: the char form is tried as well
        int from;
        int found;
        int foundIgnoringCase;
    } cases[] = {
        {"abc", "", 5, 3, 3},            // empty needle: from clamped to the length
        {"abc", "", -4, 0, 0},
        {"abc", "", 1, 1, 1},
        {"xax", "x", -7, 0, 0},          // negative from counts as 0
        {"xax", "x", 3, -1, -1},         // from at the length
        {"xax", "x", 1, 2, 2},
        {"aQbq", "q", 0, 3, 1},
        {"aQbq", "Q", 0, 1, 1},
        {"abcabd", "abd", 0, 3, 3},
        {"abcABD", "abd", 0, -1, 3},
        {"abcab", "abd", 0, -1, -1},     // partial match at the end
        {"ab", "abc", 0, -1, -1},        // needle longer than the text
        {"aaab", "aab", 0, 1, 1},
        {"abcabc", "bc", 2, 4, 4},
    };
    // Runs the exact and the case-blind search on the same row. For "aQbq" and "q" from 0 the
    // exact search passes over Q and gives 3, while the other one stops at index 1.
    for (const Case& c : cases) {
        StringDsc t(c.text);
        StringDsc n(c.needle);
        EXPECT_EQ(t.indexOf(n, c.from), c.found) << c.text << " / " << c.needle;
        EXPECT_EQ(t.indexOfIgnoreCase(n, c.from), c.foundIgnoringCase) << c.text << " / " << c.needle;
        // The char overloads are separate entry points and must agree with the text form,
        // including the clamping of from.
        if (n.length == 1) {
            EXPECT_EQ(t.indexOf(n.pointer[0], c.from), c.found) << c.text << " / " << c.needle;
            EXPECT_EQ(t.indexOfIgnoreCase(n.pointer[0], c.from), c.foundIgnoringCase)
                << c.text << " / " << c.needle;
        }
    }
    // Bytes beyond the descriptor are never found.
    StringDsc part("abcdef", 3);
    EXPECT_EQ(part.indexOf('d'), -1);
    // The match would start inside the descriptor, with c at index 2, but end outside it, with d
    // at index 3.
    EXPECT_EQ(part.indexOf("cd"), -1);
    EXPECT_EQ(part.indexOfIgnoreCase("CD"), -1);
}

TEST(StringDscTest, TrimSubstringAndCharAt)
{
    EXPECT_EQ(str(StringDsc(" \t \t").trim()), "");
    EXPECT_EQ(StringDsc(" \t \t").trim().length, 0);
    // Only the ends are trimmed; the blank between a and b stays.
    EXPECT_EQ(str(StringDsc(" a b ").trim()), "a b");
    EXPECT_EQ(str(StringDsc("\r\n x\f\v").trim()), "x");
    EXPECT_EQ(str(StringDsc("").trim()), "");

    StringDsc t = SSTR("abcde");
    // The end index is exclusive: 1 to 4 gives the 3 bytes at indexes 1, 2 and 3.
    StringDsc sub = t.substring(1, 4);
    EXPECT_EQ(str(sub), "bcd");
    EXPECT_EQ(sub.pointer, t.pointer + 1);  // shares the bytes
    // A start equal to the length is valid and gives an empty text, whereas charAt(5) below is
    // refused.
    EXPECT_EQ(str(t.substring(5, 5)), "");
    EXPECT_EQ(str(t.substring(2)), "cde");
    EXPECT_EQ(t.charAt(0), 'a');
    EXPECT_EQ(t.charAt(4), 'e');

    // Gives the exception's text, or a marker that cannot equal the expected text, so a missing
    // throw shows up as a plain mismatch.
    auto outOfBounds = [](auto f) {
        try {
            f();
        } catch (const StringIndexOutOfBoundsException& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(outOfBounds([&] { t.charAt(5); }), "String index out of bounds");
    EXPECT_EQ(outOfBounds([&] { t.charAt(-1); }), "String index out of bounds");
    EXPECT_EQ(outOfBounds([&] { t.substring(-1, 2); }), "String index out of bounds");
    // Both indexes lie within the text here; the call is refused because the end comes before the
    // start.
    EXPECT_EQ(outOfBounds([&] { t.substring(3, 2); }), "String index out of bounds");
    EXPECT_EQ(outOfBounds([&] { t.substring(0, 6); }), "String index out of bounds");
}

TEST(StringTest, EmptyStateOwnsNothing)
{
    String s;
    EXPECT_EQ(s.length, 0);
    EXPECT_EQ(s.allocSize, 0u);
    // The pointer is readable even without a buffer, so callers can use it as a C string with no
    // null check.
    EXPECT_STREQ(s.pointer, "");
    s.SetLength(0);
    s.SetLength(3);  // nothing in the empty state
    EXPECT_EQ(s.length, 0);
    EXPECT_EQ(s.allocSize, 0u);
    // Empty input must not trigger an allocation, neither through append nor through assignment.
    s.append("");
    s = "";
    EXPECT_EQ(s.allocSize, 0u);
    EXPECT_EQ(s.toLowerCase().allocSize, 0u);
    EXPECT_EQ(s.ucfirst().length, 0);
}

TEST(StringTest, GrowthFollowsTheSizeClassesThenDoubles)
{
    String s;
    s.append("abc");
    // 3 bytes and the NUL need 4, which the smallest class of 16 covers.
    EXPECT_EQ(s.allocSize, 16u);
    s.append("defghijklmnop");  // 16 bytes and the NUL
    EXPECT_EQ(s.allocSize, 32u);
    EXPECT_EQ(str(s), "abcdefghijklmnop");

    // One byte at a time: every small class is taken once, then the
    // capacity doubles; the buffer moves only when it grows.
    String t;
    std::set<uint64_t> classes;
    int moves = 0;
    // Starts at the empty state's pointer, so the first allocation counts as a move too.
    const char* last = t.pointer;
    // 17000 lies above 16384, so the loop goes through that capacity and ends in the next one,
    // 32768.
    for (int i = 0; i < 17000; ++i) {
        t.append('x');
        if (t.pointer != last) {
            ++moves;
            last = t.pointer;
        }
        classes.insert(t.allocSize);
        // Strictly less, because the NUL takes one byte of the capacity. ASSERT ends the test at
        // the first bad step instead of reporting thousands of them.
        ASSERT_LT(static_cast<uint64_t>(t.length), t.allocSize);
        ASSERT_EQ(t.pointer[t.length], '\0');
    }
    EXPECT_EQ(classes, (std::set<uint64_t>{16, 32, 64, 128, 256, 1024, 8192, 16384, 32768}));
    // Nine capacities give nine moves, counting the one out of the empty state. More moves would
    // mean that the buffer was replaced without growing.
    EXPECT_EQ(moves, 9);
}

// Text gathered in small pieces by any appender is copied a bounded number of
// times per byte, and the capacity stays within twice the text; a text made
// at once gets its size class alone.
TEST(StringTest, AppendingInSmallPiecesCopiesLinearly)
{
    const int total = 4 << 20;
    const std::string piece(100, 'p');
    struct Case {
        const char* name;
        void (*grow)(String&, const std::string&);
    } cases[] = {
        {"append text", [](String& s, const std::string& p) { s.append(StringDsc(p.data(), 100)); }},
        {"append byte", [](String& s, const std::string&) { s.append('b'); }},
        {"append hex byte", [](String& s, const std::string&) { s.appendHexByte(0xAB); }},
        {"room, then written in place", [](String& s, const std::string& p) {
             // The order matters: NeedMore may replace the buffer, so wpointer() is taken after
             // it, and SetLength comes last to take over the bytes and set the NUL.
             s.NeedMore(100);
             memcpy(s.wpointer() + s.length, p.data(), 100);
             s.SetLength(s.length + 100);
         }},
        {"padding at the end", [](String& s, const std::string&) { s.Pad(7, '-', s.length); }},
    };
    for (const Case& c : cases) {
        String s;
        int64_t copied = 0;
        int moves = 0;
        const char* last = s.pointer;
        while (s.length < total) {
            // The length before the step is what a move has to carry over; bytes added by the step
            // itself are not counted as copied.
            int before = s.length;
            c.grow(s, piece);
            if (s.pointer != last) {
                copied += before;
                ++moves;
                last = s.pointer;
            }
        }
        // With doubling, the moved lengths form a series such as 16 + 32 + 64, whose sum stays
        // below twice the last term. Growth by a fixed amount would make the sum quadratic and
        // break this bound.
        EXPECT_LE(copied, 2 * static_cast<int64_t>(s.length)) << c.name;
        EXPECT_LE(moves, 24) << c.name;
        // The extra 8192 matters for a text of exactly 4194304 bytes: with its NUL it no longer
        // fits that capacity, and the doubled one, 8388608, equals twice the length, which a
        // strict comparison alone would refuse.
        EXPECT_LT(s.allocSize, 2u * static_cast<uint64_t>(s.length) + 8192) << c.name;
    }
    // The temporary std::string ends with this declaration, so the String must have copied the
    // bytes by then.
    String once(StringDsc(std::string(total, 'o').c_str(), total));
    // 4194304 is a multiple of 8192, so the NUL alone pushes the size into the next 8192-byte
    // step. Nothing is doubled for a text made at once.
    EXPECT_EQ(once.allocSize, static_cast<uint64_t>(total) + 8192);
}

TEST(StringTest, AssignmentAndCopies)
{
    String s("hello world");
    EXPECT_EQ(s.allocSize, 16u);
    const char* buffer = s.pointer;

    s = s;  // itself: nothing
    EXPECT_EQ(str(s), "hello world");
    // Source and target overlap in one buffer, so the bytes have to be moved in an overlap-proof
    // way, and the buffer must not be released first.
    s = s.substring(6);  // part of itself, moved within the buffer
    EXPECT_EQ(str(s), "world");
    EXPECT_EQ(s.pointer, buffer);
    s = "";  // empty source keeps the buffer
    EXPECT_EQ(s.length, 0);
    EXPECT_EQ(s.allocSize, 16u);
    EXPECT_EQ(s.pointer, buffer);
    // 15 bytes and the NUL fill the capacity of 16 exactly, so the buffer is kept.
    s = "fits in 16 byte";
    EXPECT_EQ(s.pointer, buffer);
    // 24 bytes and the NUL need 25, which calls for the class of 32.
    s = "does not fit in 16 bytes";
    EXPECT_EQ(s.allocSize, 32u);
    EXPECT_STREQ(s.pointer, "does not fit in 16 bytes");

    String copy(s);
    // Copying is deep: the two buffers differ, so the append to the copy leaves s as it was.
    EXPECT_NE(copy.pointer, s.pointer);
    copy.append("!");
    EXPECT_EQ(str(s), "does not fit in 16 bytes");
    EXPECT_EQ(str(copy), "does not fit in 16 bytes!");

    String moved(std::move(copy));
    EXPECT_EQ(str(moved), "does not fit in 16 bytes!");
    // Reading the moved-from object is intended here: it has to be a usable empty String, not
    // merely a destructible one.
    EXPECT_EQ(copy.length, 0);  // left in the empty state
    EXPECT_EQ(copy.allocSize, 0u);
    EXPECT_STREQ(copy.pointer, "");
    String target("x");
    target = std::move(moved);
    EXPECT_EQ(str(target), "does not fit in 16 bytes!");
}

TEST(StringTest, NumericAppends)
{
    String s;
    // The minimum values have no positive counterpart in their own type, so a conversion that
    // simply negates first would overflow on them.
    s.append(INT_MIN).append(' ').append(UINT_MAX).append(' ').append(LLONG_MIN).append(' ');
    s.append(ULLONG_MAX).append(' ').append(static_cast<int64_t>(-42)).append(' ');
    s.append(static_cast<uint64_t>(42));
    EXPECT_EQ(str(s), "-2147483648 4294967295 -9223372036854775808 18446744073709551615 -42 42");

    struct Case {
        void (*op)(String&);
        const char* expected;
    } cases[] = {
        {[](String& t) { t.appendHex(255); }, "FF"},
        {[](String& t) { t.appendHex(0); }, "0"},
        {[](String& t) { t.appendHex(0xFEDCBA9876543210ull); }, "FEDCBA9876543210"},
        {[](String& t) { t.appendZeroPaddedHex32(255); }, "000000FF"},
        {[](String& t) { t.appendZeroPaddedHex32(0xDEADBEEF); }, "DEADBEEF"},
        {[](String& t) { t.appendZeroPaddedHex64(255); }, "00000000000000FF"},
        {[](String& t) { t.appendHexByte(10); }, "0A"},
        {[](String& t) { t.appendHexByte(0xF0); }, "F0"},
        {[](String& t) { t.append(0); }, "0"},
    };
    for (const Case& c : cases) {
        // The leading byte shows that the operation appends after existing text instead of writing
        // at the start.
        String t("<");
        c.op(t);
        EXPECT_EQ(str(t), std::string("<") + c.expected);
        EXPECT_EQ(t.pointer[t.length], '\0');
    }
}

// Every integer argument but a plain char appends decimal digits.
template <typename T>
std::string appended(T value)
{
    // Taking T by value keeps the argument's exact type, so append's overload choice is tested for
    // that type and not for int.
    String s;
    s.append(value);
    return str(s);
}

// An unscoped enum has no overload to itself in the cases below and must come out as its number.
enum Small { SmallTwo = 2 };

TEST(StringTest, IntegerArgumentsAppendDecimal)
{
    EXPECT_EQ(appended(static_cast<short>(-7)), "-7");
    EXPECT_EQ(appended(static_cast<unsigned short>(65535)), "65535");
    // signed char and unsigned char are types distinct from char, so they must give digits; only
    // the plain char at the end gives its byte.
    EXPECT_EQ(appended(static_cast<signed char>(-3)), "-3");
    EXPECT_EQ(appended(static_cast<unsigned char>(200)), "200");
    EXPECT_EQ(appended(static_cast<int8_t>(65)), "65");
    EXPECT_EQ(appended(static_cast<uint8_t>(65)), "65");
    EXPECT_EQ(appended(true), "1");
    EXPECT_EQ(appended(SmallTwo), "2");
    EXPECT_EQ(appended(65), "65");
    EXPECT_EQ(appended(65u), "65");
    // The expected digits assume a 64-bit long.
    EXPECT_EQ(appended(LONG_MIN), "-9223372036854775808");
    EXPECT_EQ(appended(ULONG_MAX), "18446744073709551615");
    EXPECT_EQ(appended(static_cast<size_t>(65)), "65");
    EXPECT_EQ(appended('A'), "A");  // a char is its byte
}

TEST(StringTest, EachAppendReservesItsWorstCase)
{
    // Capacities after one operation on an empty text and on an 11-byte text
    // (capacity 16): the room reserved is the worst case, not what is written.
    struct Case {
        const char* name;
        void (*op)(String&);
        uint64_t fromEmpty;
        uint64_t fromEleven;
    } cases[] = {
        {"append text", [](String& s) { s.append("abc"); }, 16, 16},
        {"append int", [](String& s) { s.append(1); }, 32, 64},
        {"append unsigned", [](String& s) { s.append(1u); }, 16, 32},
        {"append long long", [](String& s) { s.append(1ll); }, 32, 64},
        {"append unsigned long long", [](String& s) { s.append(1ull); }, 32, 64},
        {"appendHex", [](String& s) { s.appendHex(1); }, 32, 32},
        {"appendZeroPaddedHex32", [](String& s) { s.appendZeroPaddedHex32(1); }, 16, 32},
        {"appendZeroPaddedHex64", [](String& s) { s.appendZeroPaddedHex64(1); }, 32, 32},
        {"appendHexByte", [](String& s) { s.appendHexByte(1); }, 16, 16},
        {"Pad", [](String& s) { s.Pad(6, '-', 0); }, 16, 32},
        {"Insert", [](String& s) { s.Insert("123456", 0); }, 16, 32},
        {"NeedMore", [](String& s) { s.NeedMore(0); }, 16, 16},
    };
    for (const Case& c : cases) {
        // The empty text isolates the reserve itself. For appendHex, 16 digits and the NUL need
        // 17, hence 32 although only one digit is written.
        String empty;
        c.op(empty);
        EXPECT_EQ(empty.allocSize, c.fromEmpty) << c.name;
        EXPECT_EQ(empty.pointer[empty.length], '\0') << c.name;
        String eleven("01234567890");
        // Starting from capacity 16 is a precondition of the second column; 11 bytes and the NUL
        // use 12 of it.
        ASSERT_EQ(eleven.allocSize, 16u);
        c.op(eleven);
        // For unsigned long long, 20 digits would need 11 + 20 + 1 = 32 and still fit 32, so the
        // expected 64 shows a reserve of more than 20. For appendZeroPaddedHex32, 11 + 8 + 1 = 20
        // gives 32.
        EXPECT_EQ(eleven.allocSize, c.fromEleven) << c.name;
    }
}

TEST(StringTest, OwnTextIsRefusedBeforeTheBufferMoves)
{
    // 14 bytes in a 16-byte buffer: padding to 10 more bytes moves it.
    for (int width : {10, -10}) {
        // The 14 bytes plus 10 and the NUL need 25, more than the 16 available.
        String s("\t\tcdefghijklmn");
        const char* before = s.pointer;
        // The argument points into the buffer about to be replaced. A check made after growing
        // would compare against the new buffer and miss the overlap, and the bytes would then be
        // read from released memory.
        EXPECT_EQ(assertionOf([&] { s.appendPadded(s.substring(0, 3), width, '.'); }),
                  "`noOverlap(pointer, allocSize, s.pointer, s.length)' false @src/lang/String.cpp")
            << width;
        EXPECT_EQ(str(s), "\t\tcdefghijklmn");
        EXPECT_EQ(s.pointer, before);
    }
}

TEST(StringTest, PaddingAndEditing)
{
    struct PadCase {
        int width;
        const char* expected;
    } pads[] = {{-5, "ab..."}, {5, "...ab"}, {2, "ab"}, {-1, "ab"}, {0, "ab"}, {-2, "ab"}};
    // A positive width puts the fill before the text, a negative one after it, and the magnitude
    // is the total field width. A text already that wide is appended whole, never cut.
    for (const PadCase& c : pads) {
        String s("<");
        s.appendPadded("ab", c.width, '.');
        EXPECT_EQ(str(s), std::string("<") + c.expected) << c.width;
    }

    struct EditCase {
        const char* name;
        void (*op)(String&);
        const char* expected;
    } edits[] = {
        {"replace inside", [](String& s) { s.Replace(2, 1, "XYZ"); }, "aXYZde"},
        {"replace at end", [](String& s) { s.Replace(2, 5, "XYZ"); }, "abcde"},
        {"replace past end", [](String& s) { s.Replace(9, 3, "X"); }, "abcX"},
        {"replace negative", [](String& s) { s.Replace(1, -3, "X"); }, "Xbcde"},
        {"replace shrink", [](String& s) { s.Replace(3, 1, ""); }, "ae"},
        {"replace zero", [](String& s) { s.Replace(0, 1, "X"); }, "abcde"},
        {"delete past end", [](String& s) { s.Delete(10, 2); }, "ab"},
        {"delete inside", [](String& s) { s.Delete(2, 1); }, "ade"},
        {"delete negative", [](String& s) { s.Delete(1, -4); }, "bcde"},
        {"delete at end", [](String& s) { s.Delete(1, 5); }, "abcde"},
        {"delete nothing", [](String& s) { s.Delete(0, 1); }, "abcde"},
        {"delete huge", [](String& s) { s.Delete(INT_MAX, 3); }, "abc"},
        {"pad inside", [](String& s) { s.Pad(2, '-', 1); }, "a--bcde"},
        {"pad clamped", [](String& s) { s.Pad(1, '-', 99); }, "abcde-"},
        {"pad front", [](String& s) { s.Pad(1, '-', -3); }, "-abcde"},
        {"pad nothing", [](String& s) { s.Pad(-1, '-', 0); }, "abcde"},
        {"insert inside", [](String& s) { s.Insert("12", 2); }, "ab12cde"},
        {"insert clamped", [](String& s) { s.Insert("12", 9); }, "abcde12"},
        {"insert front", [](String& s) { s.Insert("12", -1); }, "12abcde"},
        {"insert growing", [](String& s) { s.Insert("0123456789012", 0); }, "0123456789012abcde"},
        {"insert empty", [](String& s) { s.Insert("", 0); }, "abcde"},
    };
    // Replace and Delete take a count and then a position. A negative position counts as 0 and a
    // count past the end is cut: Replace(9, 3, "X") removes the 2 bytes from index 3 on, giving
    // "abcX". Replace does nothing at the position equal to the length or with a count of 0, even
    // when there is text to put in. Delete(INT_MAX, 3) also rules out an overflowing position plus
    // count.
    for (const EditCase& c : edits) {
        String s("abcde");
        c.op(s);
        EXPECT_EQ(str(s), c.expected) << c.name;
        // Edits shift the tail, so the NUL has to move with it.
        EXPECT_EQ(s.pointer[s.length], '\0') << c.name;
    }

    String s("abcde");
    // Unlike append and Insert, Replace accepts its own text. The 3 bytes "cde" take the place of
    // "a", so the source has to survive the shift of the tail.
    s.Replace(1, 0, s.substring(2, 5));  // a part of itself
    EXPECT_EQ(str(s), "cdebcde");
}

TEST(StringTest, CaseAndSetLength)
{
    EXPECT_EQ(str(String("MiXeD").toLowerCase()), "mixed");
    EXPECT_EQ(str(String("hello").ucfirst()), "Hello");
    EXPECT_EQ(str(String("1x").ucfirst()), "1x");

    String s("abc");
    // The capacity is 16, so indexes 3 and 4 are within the buffer; the first write overwrites the
    // NUL until SetLength sets a new one.
    char* w = s.wpointer();
    w[3] = 'd';
    w[4] = 'e';
    s.SetLength(5);  // takes over bytes written through wpointer()
    EXPECT_STREQ(s.pointer, "abcde");
    s.SetLength(1);
    EXPECT_STREQ(s.pointer, "a");
}

TEST(StringTest, DumpMemory)
{
    const unsigned char three[] = {0x41, 0x00, 0x7A};
    // The hex column is 32 characters wide, two for each of 16 bytes. Three bytes use 6, so 26
    // blanks follow, and the zero byte shows as a dot.
    EXPECT_EQ(str(String::dumpMemory(three, 3)), "41007A" + std::string(26, ' ') + " A.z\n");
    EXPECT_EQ(String::dumpMemory(three, 0).length, 0);
    EXPECT_EQ(String::dumpMemory(three, -1).length, 0);

    // 18 bytes make one full row of 16 and a second of 2, padded with 32 - 4 = 28 blanks. The
    // tilde is the last printable ASCII character, and 0x7F after it becomes a dot.
    const char* text = "0123456789abcdef~\x7f";
    EXPECT_EQ(str(String::dumpMemory(text, 18)),
              "30313233343536373839616263646566 0123456789abcdef\n"
              "7E7F" + std::string(28, ' ') + " ~.\n");
}

TEST(StringTest, Failures)
{
    String s("abc");
    try {
        s.SetLength(-1);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(str(e.getMessage()), "negative string length");
    }
    // A length equal to the capacity leaves no byte for the NUL: 16 < 16 is false.
    EXPECT_EQ(assertionOf([&] { s.SetLength(static_cast<int>(s.allocSize)); }),
              "`static_cast<unsigned>(newLength) < allocSize' false @src/lang/String.cpp");
    // Refused although the result would fit the 16 bytes, so the rule does not depend on whether
    // this append would move the buffer.
    EXPECT_EQ(assertionOf([&] { s.append(s.substring(1)); }),
              "`noOverlap(pointer, allocSize, s.pointer, s.length)' false @src/lang/String.cpp");
    try {
        // Insert reports its own text as an argument error, not as an assertion like append.
        s.Insert(s.substring(0, 1), 0);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(str(e.getMessage()), "inserting string into itself");
    }
    EXPECT_EQ(str(s), "abc");

    String broken;
    broken.length = 2;  // breaks the empty-state invariant
    EXPECT_EQ(assertionOf([&] { broken.NeedMore(1); }), "`!length' false @src/lang/String.cpp");
    // Puts the invariant back before the object is destroyed.
    broken.length = 0;

    // Exhaustion keeps the previous text.
    EXPECT_THROW(s.NeedMore(INT_MAX), std::bad_alloc);
    EXPECT_EQ(str(s), "abc");
    EXPECT_EQ(s.allocSize, 16u);
}

}  // namespace
