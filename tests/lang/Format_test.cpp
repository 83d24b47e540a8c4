/*
 * Runs Format over its conversions and compares the text it appends to a String. Three helpers
 * carry the tests: fmt returns the result of a successful call through the va_list form, while
 * refused and assertion turn the two kinds of failure into strings, one for an unsupported
 * conversion and one for a failed internal check. Further tests look at the capacity reserved per
 * conversion and at arguments that point into the text being extended. Since the arguments are
 * variadic, each must have the type its conversion reads.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "lang/Exception.h"
#include "lang/Format.h"
#include "lib/status.h"

namespace {

// Uses the stored length, so results with a NUL inside, such as the refused "%" at the end of a
// format, are compared whole.
std::string str(const StringDsc& s) { return std::string(s.pointer, s.length); }

std::string fmt(const char* format, ...)
{
    String text;
    va_list arguments;
    va_start(arguments, format);
    Format(text, format, arguments);
    va_end(arguments);
    // Checked for each result, because the length alone would not show a missing terminator.
    EXPECT_EQ(text.pointer[text.length], '\0');
    return str(text);
}

// The message of the IllegalArgumentException, "(text so far)" appended.
template <typename... A>
std::string refused(const char* format, A... arguments)
{
    // The "<" marks what was in the text before the call, so the returned string shows that
    // earlier content and output survive the exception.
    String text("<");
    try {
        Format(text, format, arguments...);
    } catch (const IllegalArgumentException& e) {
        return str(e.getMessage()) + " (" + str(text) + ")";
    }
    return "accepted: " + str(text);
}

template <typename... A>
std::string assertion(const char* format, A... arguments)
{
    String text;
    try {
        Format(text, format, arguments...);
    } catch (const AssertionError& e) {
        // Adds the file but not the line, which would change with any edit of the source named
        // there.
        return str(e.getMessage()) + " @" + e.getFile();
    }
    return "accepted: " + str(text);
}

// Covers sign, width, precision and base. The width counts the sign, so "%05d" of -42 is "-0042",
// and "%u" of -1 reads the same 32 bits as 4294967295.
TEST(FormatTest, IntegerConversions)
{
    EXPECT_EQ(fmt("%d-%u", -5, 7), "-5-7");
    EXPECT_EQ(fmt("%lld", 1ll << 40), "1099511627776");
    EXPECT_EQ(fmt("%llu|%llx|%llX", 18446744073709551615ull, 255ull, 0xABCDEF0123ull),
              "18446744073709551615|ff|ABCDEF0123");
    EXPECT_EQ(fmt("%08X", 255), "000000FF");
    EXPECT_EQ(fmt("%+d", 3), "+3");
    EXPECT_EQ(fmt("%-5d|%5d|%05d", 42, 42, -42), "42   |   42|-0042");
    EXPECT_EQ(fmt("%.4d|%o|%x", 7, 8, 255), "0007|10|ff");
    EXPECT_EQ(fmt("%u", -1), "4294967295");
    // A single "l" is ignored: the argument stays 32 bits wide.
    EXPECT_EQ(fmt("%ld|%lu|%d", -1, 4000000000u, 9), "-1|4000000000|9");
    // Conversions longer than the reserved room.
    EXPECT_EQ(fmt("%.100d", 5), std::string(99, '0') + "5");
    EXPECT_EQ(fmt("%40d", 1), std::string(39, ' ') + "1");
}

TEST(FormatTest, FloatingPointConversions)
{
    EXPECT_EQ(fmt("%5.2f|%e|%g|%E|%G", 3.14159, 1.5, 0.25, 1.5, 1e-10),
              " 3.14|1.500000e+00|0.25|1.500000E+00|1E-10");
    EXPECT_EQ(fmt("%+.1f", 2.0), "+2.0");
    std::string big = fmt("%f", 1e300);
    // 1e300 has 301 digits before the point; with the point and 6 decimals that makes 308
    // characters. Index 300 is therefore the last integer digit, which is why the tail below
    // begins with "0.".
    EXPECT_EQ(big.size(), 308u);
    EXPECT_EQ(big.substr(0, 4), "1000");
    EXPECT_EQ(big.substr(300), "0.000000");
}

TEST(FormatTest, TextConversions)
{
    StringDsc name = SSTR("name");
    StringDsc partial("abcdef", 2);
    // A width pads but does not cut, so "abcd" passes "%3s" unchanged. The precision in "%.1s" has
    // no effect on text either: "ab" comes out whole.
    EXPECT_EQ(fmt("%5s|%-5s|%.1s|%s|%3s", "ab", "ab", "ab", "", "abcd"), "   ab|ab   |ab||abcd");
    EXPECT_EQ(fmt("%-25z|", &name), "name" + std::string(21, ' ') + "|");
    // %z takes a pointer to a StringDsc and honours its length, so only 2 of the 6 characters
    // appear. A zero flag still pads text with blanks.
    EXPECT_EQ(fmt("%z|%4z|%05z", &partial, &partial, &name), "ab|  ab| name");
    // The width is ignored for %c, and only the low byte of the argument counts: 0x141 gives 0x41,
    // an "A".
    EXPECT_EQ(fmt("%c%5c%-c", 'x', 'y', 0x141), "xyA");
    EXPECT_EQ(fmt("100%%|%5%|%-%"), "100%|%|%");
    EXPECT_EQ(fmt("%P", reinterpret_cast<void*>(0xABC0)), "ABC0");
    EXPECT_EQ(fmt("%20P", reinterpret_cast<void*>(0x1)), "1");
    EXPECT_EQ(fmt("plain text"), "plain text");
    EXPECT_EQ(fmt(""), "");
}

// Each escaped byte becomes "=" and two upper-case hex digits, so "=" itself turns into "=3D" and
// decoding stays unambiguous. Blanks are kept while tabs are escaped, and the width in "%10q" has
// no effect.
TEST(FormatTest, QuotedPrintable)
{
    StringDsc mixed = SSTR("a=b c\t");
    StringDsc high = SSTR("\xff");
    StringDsc empty;
    StringDsc kept = SSTR("az AZ 09 !#$%()*+,-./:;?@_{|}~");
    StringDsc escapedBytes = SSTR("\"&'<>[\\]^`\r\n\x7f\x00");
    EXPECT_EQ(fmt("%q|%q|%q|%10q", &mixed, &high, &empty, &high), "a=3Db c=09|=FF||=FF");
    EXPECT_EQ(fmt("%q", &kept), str(kept));
    EXPECT_EQ(fmt("%q", &escapedBytes), "=22=26=27=3C=3E=5B=5C=5D=5E=60=0D=0A=7F=00");
}

// %Q and String::appendQuoted: a value from outside cannot close its quotes
// nor start a line.
TEST(FormatTest, QuotedValues)
{
    const struct {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"joe", "\"joe\""},
        {"", "\"\""},
        {"x\" from 192.0.2.66 ", "\"x\\\" from 192.0.2.66 \""},
        {"a\\b\\", "\"a\\\\b\\\\\""},
        {"\\x41", "\"\\\\x41\""},
        {"a\r\n\t\x1b\x7f\xc3\xa9", "\"a\\x0D\\x0A\\x09\\x1B\\x7F\\xC3\\xA9\""},
    };
    // Runs each value through both ways of quoting, which must agree. Doubling the backslash keeps
    // a literal "\x41" in the input distinct from an escape produced here.
    for (const auto& c : cases) {
        StringDsc text(c.text);
        String appended("<");
        appended.appendQuoted(text).append('>');
        EXPECT_EQ("<" + std::string(c.quoted) + ">", str(appended)) << c.text;
        EXPECT_EQ("file " + std::string(c.quoted) + ".", fmt("file %Q.", &text)) << c.text;
    }
    // The explicit length brings the NUL into the value; built from the pointer alone, the text
    // would end after "a".
    StringDsc nul("a\0b", 3);
    EXPECT_EQ("\"a\\x00b\"", fmt("%Q", &nul));
}

TEST(FormatTest, Statuses)
{
    // %m writes the symbolic name and %M a readable message for the same kind of argument.
    EXPECT_EQ(fmt("%m|%M", 2u, StatusThreadInterrupted), "ENOENT|Thread interrupted");
    EXPECT_EQ(fmt("%m|%M", StatusOk, 1020013u), "StatusOk|SSL error");
    // 125 comes out as eight hex digits, 0x7D, instead of a name.
    EXPECT_EQ(fmt("%m", 125u), "0x0000007D");
}

TEST(FormatTest, RoomReservedPerConversion)
{
    // The capacity is the reserved room plus the NUL, rounded up to a block size: "%40d" needs 41
    // and gets 64, "%.70f" needs 70 + 65 + 1 = 136 and gets 256.
    struct Case {
        const char* format;
        bool integer;
        uint64_t capacity;
    } cases[] = {
        {"%d", true, 32},      // 22 bytes and the NUL
        {"%30d", true, 32},    // the width when larger
        {"%40d", true, 64},
        {"%f", false, 128},    // 65 bytes and the NUL
        {"%.70f", false, 256}, // the precision plus 65
        {"%100f", false, 256}, // the width plus 65
    };
    for (const Case& c : cases) {
        String text;
        // The branch is needed because a variadic int and double are passed differently; the
        // argument must match the conversion.
        if (c.integer)
            Format(text, c.format, 1);
        else
            Format(text, c.format, 1.0);
        EXPECT_EQ(text.allocSize, c.capacity) << c.format;
    }
}

TEST(FormatTest, LengthLettersBeforeFloatingLetters)
{
    // "l" and "ll" do not change the double argument of a floating letter.
    EXPECT_EQ(fmt("%llf|%lf|%.1lle|%8.3llg", 2.5, 2.5, 2.5, 2.5), "2.500000|2.500000|2.5e+00|     2.5");
}

TEST(FormatTest, ArgumentsDescribingTheTextItself)
{
    // The text starts at the end of its buffer, so the conversions move it.
    String text("\t\tcdefghijklmn");
    // Describes bytes inside text itself, so %q has to read them correctly even though appending 7
    // characters moves the buffer.
    StringDsc head = text.substring(0, 3);
    Format(text, "%5q|", &head);  // (head is stale once the text has grown)
    EXPECT_EQ(str(text), "\t\tcdefghijklmn=09=09c|");

    String padded("\t\tcdefghijklmn");
    StringDsc word = padded.substring(2, 5);
    try {
        // Here the padded append refuses a source inside its own buffer, and the check fires
        // before anything is written.
        Format(padded, "%10z", &word);
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_EQ(str(e.getMessage()), "`noOverlap(pointer, allocSize, s.pointer, s.length)' false");
    }
    EXPECT_EQ(str(padded), "\t\tcdefghijklmn");
}

TEST(FormatTest, AppendsToTheText)
{
    String text("count: ");
    Format(text, "%d items", 3);
    Format(text, ", %s", "done");
    EXPECT_EQ(str(text), "count: 3 items, done");
}

// The message names the character at which parsing gave up: "+" is accepted right after "%" but
// not after "-", and a third "l" is refused. Conversions completed earlier stay in the text, as
// "1|" shows.
TEST(FormatTest, RefusedConversions)
{
    EXPECT_EQ(refused("ab%yc"), "Format %y not supported (<ab)");
    EXPECT_EQ(refused("%-+d", 1), "Format %+ not supported (<)");
    EXPECT_EQ(refused("%hd", 1), "Format %h not supported (<)");
    EXPECT_EQ(refused("%Lf", 1.0), "Format %L not supported (<)");
    EXPECT_EQ(refused("%lx|%llld", 1, 2ll), "Format %l not supported (<1|)");
    EXPECT_EQ(refused("%i", 1), "Format %i not supported (<)");
    EXPECT_EQ(refused("x%Z"), "Format %Z no longer supported (<x)");
    // The format ends after "%", so the refused character is the NUL itself. The count 31 is
    // needed to carry it into the expected string: 8 characters, the NUL, then 22 more.
    EXPECT_EQ(refused("end %"), std::string("Format %\0 not supported (<end )", 31));
    EXPECT_EQ(refused("end %-5"), std::string("Format %\0 not supported (<end )", 31));

    EXPECT_EQ(assertion("%#x", 1), "`c != '#'' false @src/lang/Format.cpp");
    // 1 + 59 + 3 = 63 characters and a NUL just fill the 64 bytes for one conversion; one more
    // zero below makes 65 and fails the check.
    std::string longest = "%" + std::string(59, '0') + "60d";  // 63 characters
    EXPECT_EQ(fmt(longest.c_str(), 7), std::string(59, '0') + "7");
    std::string tooLong = "%" + std::string(60, '0') + "60d";
    EXPECT_EQ(assertion(tooLong.c_str(), 7),
              "`(int)sizeof(sprintfFormat) >= (f - p) + 1' false @src/lang/Format.cpp");
}

}  // namespace
