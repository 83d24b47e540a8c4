/*
 * Drives StringParser and CharSet with tables of inputs. Each scan is wrapped in a function from
 * parser to string, and run folds its value or its ParseException into one string, so a single
 * loop can check successes and failures alike. The cursor position is compared after both, since
 * callers continue or report from there. The remaining tests cover cursor movement, comments, hex
 * digits, set membership and the wording of the messages for invalid characters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

namespace {

using Scan = std::function<std::string(StringParser&)>;

// Runs one scan; gives "=<result>" or "!<ParseException message>".
std::string run(const Scan& scan, StringParser& p) {
    try {
        // The prefix keeps the two outcomes apart, so a scanned value can never be taken for an
        // error with the same words.
        return "=" + scan(p);
    } catch (const ParseException& e) {
        return "!" + std::string(e.getMessage().pointer);
    }
}

std::string str(const String& s) { return std::string(s.pointer, s.length); }

struct Case {
    const char* name;
    // Held as a std::string that owns its bytes for as long as the row exists, because the parser
    // gets only a pointer and a length.
    std::string input;
    Scan scan;
    std::string expected;  // "=value" or "!message"
    int position;          // position afterwards
};

// Reads an optional minus and then digits, stopping at the first other character. Overflow is
// noticed before the digit that causes it is consumed: 9223372036854775808 has 19 digits and stops
// at position 18. A lone minus is consumed before the error.
const Scan int64 = [](StringParser& p) { return std::to_string(p.scanInt64()); };
// Unlike the 64-bit scan, this one refuses a value out of range only after the whole number has
// been read, so 2147483648 leaves the cursor at 10.
const Scan int32 = [](StringParser& p) { return std::to_string(p.scanInt()); };
// A minus gets its own message and is consumed, while a leading blank is not skipped and counts as
// a missing number.
const Scan uns = [](StringParser& p) { return std::to_string(p.scanUnsigned()); };
// Matches a word at the cursor without regard to case and ignores what follows: "TRUEish" is true
// at position 4, and "nonsense" is false because it starts with "no".
const Scan boolean = [](StringParser& p) { return std::string(p.scanBoolean() ? "true" : "false"); };
// Adds up number and unit pairs in seconds: "1d2h" is 86400 + 7200 = 93600. A number without a
// unit counts as seconds, so "1h30" is 3630, and a unit may repeat. Blank and tab end the scan.
// The limit is 4294967295: 7102 weeks of 604800 seconds make 4295289600 and are refused with the
// cursor still before the "w".
const Scan interval = [](StringParser& p) { return std::to_string(p.scanTimeInterval()); };
// "never" in either case yields 4294967295, the same value as the largest interval, so the two
// cannot be told apart afterwards. Any other input is read as an interval.
const Scan never = [](StringParser& p) { return std::to_string(p.scanNeverOrTimeInterval()); };
// The multiplier letter is required, so "100" fails even though its number is fine. The units are
// powers of 1024: "20m" is 20 * 1048576 = 20971520. With "t", 1 is accepted and 2 is refused
// before the letter is consumed.
const Scan size = [](StringParser& p) { return std::to_string(p.scanSize()); };
// Takes exactly two digits in either case, and 4f gives 4 * 16 + 15 = 79. On failure the cursor
// stays at the start, even if the first digit was good.
const Scan hexByte = [](StringParser& p) { return std::to_string(p.scanHexByte()); };
// Skips leading blanks and tabs, then reads up to a stop character, which is left unread. In
// quotes a doubled quote stands for one, so the 6 characters of "a""b" after 2 blanks give a"b at
// position 8. Blanks inside a bare token are kept, and a token may be empty.
const Scan tokenComma = [](StringParser& p) { return str(p.scanToken(CharSet(","))); };
// Finds the first stop character that is neither quoted nor escaped, and returns the text before
// it with its quotes and backslashes still in place. A backslash also protects a quote inside
// quotes. At the end of input an open quote is an error, reported with the cursor at the end; a
// final backslash leaves the cursor on itself.
const Scan bareSemicolon = [](StringParser& p) { return str(p.scanUntilBare(';')); };
// With a set, whichever member comes first ends the scan.
const Scan bareSet = [](StringParser& p) { return str(p.scanUntilBare(CharSet(";,"))); };
// Stops on the quote without consuming it: in ab\"c"d the escaped one at 3 is passed and the
// cursor rests at 5. Without a match it returns false at the end of input.
const Scan untilQuote = [](StringParser& p) { return std::string(p.skipUntilUnescaped('"') ? "true" : "false"); };

TEST(StringParserTest, ScansTable) {
    const Case cases[] = {
        {"int64 negative", "-12", int64, "=-12", 3},
        {"int64 stops", "12a", int64, "=12", 2},
        {"int64 lone minus", "-", int64, "!number missing", 1},
        {"int64 empty", "", int64, "!number missing", 0},
        {"int64 letter", "x", int64, "!number missing", 0},
        {"int64 max", "9223372036854775807", int64, "=9223372036854775807", 19},
        {"int64 min", "-9223372036854775808", int64, "=-9223372036854775808", 20},
        {"int64 too large", "9223372036854775808", int64, "!number too large", 18},
        {"int64 too small", "-9223372036854775809", int64, "!number too large", 19},
        {"int max", "2147483647", int32, "=2147483647", 10},
        {"int min", "-2147483648", int32, "=-2147483648", 11},
        {"int too large", "2147483648", int32, "!number too large", 10},
        {"int too small", "-2147483649", int32, "!number too large", 11},
        {"unsigned max", "4294967295", uns, "=4294967295", 10},
        {"unsigned too large", "4294967296", uns, "!number too large", 9},
        {"unsigned minus", "-1", uns, "!unsigned number expected", 1},
        {"unsigned missing", " 1", uns, "!number missing", 0},
        {"boolean Yes", "Yes", boolean, "=true", 3},
        {"boolean TRUE", "TRUEish", boolean, "=true", 4},
        {"boolean false", "false", boolean, "=false", 5},
        {"boolean nonsense", "nonsense", boolean, "=false", 2},
        {"boolean maybe", "maybe", boolean, "!boolean value missing", 0},
        {"boolean empty", "", boolean, "!boolean value missing", 0},
        {"interval 1d2h", "1d2h", interval, "=93600", 4},
        {"interval 10 s", "10 s", interval, "=10", 2},
        {"interval 90", "90", interval, "=90", 2},
        {"interval 1h30", "1h30", interval, "=3630", 4},
        {"interval 1h30m", "1h30m", interval, "=5400", 5},
        {"interval 2w", "2w", interval, "=1209600", 2},
        {"interval upper", "1H2M3S", interval, "=3723", 6},
        {"interval replaced", "5 10", interval, "=5", 1},
        {"interval unit twice", "1h2h", interval, "=10800", 4},
        {"interval lone unit", "h", interval, "=0", 1},
        {"interval stops at tab", "3m\tx", interval, "=180", 2},
        {"interval bad unit", "5x", interval, "!unexpected character in time interval", 1},
        {"interval blank", " ", interval, "!time interval missing", 0},
        {"interval empty", "", interval, "!time interval missing", 0},
        {"interval max", "4294967295", interval, "=4294967295", 10},
        {"interval overflow", "4294967295s1", interval, "!time interval too large", 12},
        {"interval unit overflow", "7102w", interval, "!time interval too large", 4},
        {"never upper", "NEVER", never, "=4294967295", 5},
        {"neverland", "neverland", never, "=4294967295", 5},
        {"never interval", "1m", never, "=60", 2},
        {"never missing", "", never, "!time interval missing", 0},
        {"size 20m", "20m", size, "=20971520", 3},
        {"size bytes", "7B", size, "=7", 2},
        {"size k", "3k", size, "=3072", 2},
        {"size G", "2G", size, "=2147483648", 2},
        {"size max", "4294967295g", size, "=4611686017353646080", 11},
        {"size 1t", "1t", size, "=1099511627776", 2},
        {"size 0T", "0T", size, "=0", 2},
        {"size 2t", "2t", size, "!number beyond range", 1},
        {"size no multiplier", "100", size, "!invalid size multiplier", 3},
        {"size bad multiplier", "100x", size, "!invalid size multiplier", 3},
        {"size missing", "k", size, "!number missing", 0},
        {"hex 4f", "4f", hexByte, "=79", 2},
        {"hex upper", "A0x", hexByte, "=160", 2},
        {"hex 4g", "4g", hexByte, "!Illegal character 'g' in hex byte", 0},
        {"hex g4", "g4", hexByte, "!Illegal character 'g' in hex byte", 0},
        {"hex short", "4", hexByte, "!Input too short for hex byte", 0},
        {"token quoted", "  \"a\"\"b\",c", tokenComma, "=a\"b", 8},
        {"token bare", "abc,def", tokenComma, "=abc", 3},
        {"token empty", ",x", tokenComma, "=", 0},
        {"token keeps blanks", " a b,c", tokenComma, "=a b", 4},
        {"token to end", "\tabc", tokenComma, "=abc", 4},
        {"token empty quotes", "\"\"x", tokenComma, "=", 2},
        {"token unbalanced", "\"ab", tokenComma, "!unbalanced quotes", 3},
        {"bare plain", "ab;cd", bareSemicolon, "=ab", 2},
        {"bare quoted stop", "a\";\"b;c", bareSemicolon, "=a\";\"b", 5},
        {"bare escaped stop", "a\\;b;c", bareSemicolon, "=a\\;b", 4},
        {"bare escaped quote", "\"a\\\";\";x", bareSemicolon, "=\"a\\\";\"", 6},
        {"bare set", "ab,cd;", bareSet, "=ab", 2},
        {"bare to end", "abc", bareSemicolon, "=abc", 3},
        {"bare dangling", "ab\\", bareSemicolon, "!dangling backslash", 2},
        {"bare unbalanced", "a\"b;c", bareSemicolon, "!unbalanced quotes", 5},
        {"until quote", "ab\\\"c\"d", untilQuote, "=true", 5},
        {"until quote none", "abc", untilQuote, "=false", 3},
        {"until quote dangling", "ab\\", untilQuote, "!dangling backslash", 2},
    };
    for (const Case& c : cases) {
        // A fresh parser per row starts at position 0, so the expected positions are plain offsets
        // into the input.
        StringParser p(StringDsc(c.input.data(), static_cast<int32_t>(c.input.size())));
        EXPECT_EQ(run(c.scan, p), c.expected) << c.name;
        // Must follow the run above, which moves the cursor; it is checked for failed scans too.
        EXPECT_EQ(p.getPosition(), c.position) << c.name;
    }
}

TEST(StringParserTest, SkipCommentAndWhiteSpace) {
    // Blanks and comments alternate here, so skipping has to repeat until neither is found. The
    // second comment ends at offset 18, a blank follows at 19, and "x" stands at 20.
    StringParser p(SSTR("  \t# note\r\n # more\n x"));
    p.skipCommentAndWhiteSpace('#');
    EXPECT_EQ(p.current(), 'x');
    EXPECT_EQ(p.getPosition(), 20);

    StringParser blanks(SSTR("  \t "));
    blanks.skipCommentAndWhiteSpace('#');
    EXPECT_TRUE(blanks.atEnd());

    // A comment without a line end runs to the end of the input.
    StringParser comment(SSTR(" ; to the end"));
    comment.skipCommentAndWhiteSpace(';');
    EXPECT_TRUE(comment.atEnd());
}

TEST(StringParserTest, SkipCharAndCursor) {
    StringParser p(SSTR("ab"));
    // A mismatch leaves the cursor in place, which lets the next line still find the "a".
    EXPECT_FALSE(p.skipChar('b'));
    EXPECT_TRUE(p.skipChar('a'));
    EXPECT_EQ(str(String(p.remaining())), "b");
    // Going too far stops at the end: 1 + 5 is held at 2. There current() gives a NUL and skipChar
    // matches nothing, so callers can look ahead without testing atEnd() first.
    p.advance(5);
    EXPECT_TRUE(p.atEnd());
    EXPECT_EQ(p.getPosition(), 2);
    EXPECT_FALSE(p.skipChar('b'));
    EXPECT_EQ(p.current(), '\0');
}

// Accepts both cases, and a wrong digit gives the same message as scanHexByte.
TEST(StringParserTest, HexNibble) {
    EXPECT_EQ(StringParser::hexNibble('0'), 0);
    EXPECT_EQ(StringParser::hexNibble('9'), 9);
    EXPECT_EQ(StringParser::hexNibble('a'), 10);
    EXPECT_EQ(StringParser::hexNibble('F'), 15);
    try {
        StringParser::hexNibble('G');
        FAIL() << "no exception";
    } catch (const ParseException& e) {
        EXPECT_STREQ(e.what(), "Illegal character 'G' in hex byte");
    }
}

TEST(CharSetTest, Membership) {
    EXPECT_TRUE(spaceAndTab.contains(' ') && spaceAndTab.contains('\t'));
    EXPECT_FALSE(spaceAndTab.contains('\n'));
    EXPECT_TRUE(endOfLine.contains('\r') && endOfLine.contains('\n'));
    EXPECT_FALSE(endOfLine.contains(' '));
    for (char c : {' ', '\t', '\r', '\n'})
        EXPECT_TRUE(whiteSpace.contains(c));
    // Counting over all 256 byte values shows that the set holds nothing besides the four
    // characters tested above.
    int members = 0;
    for (int c = 0; c < 256; ++c)
        members += whiteSpace.contains(static_cast<unsigned char>(c));
    EXPECT_EQ(members, 4);
    // The NUL that ends the literal is not a member.
    EXPECT_FALSE(CharSet("abc").contains('\0'));
    // Bytes from 0x80 up must work even where char is signed and such a byte would be negative.
    EXPECT_TRUE(CharSet("\xff").contains(static_cast<unsigned char>(0xFF)));

    EXPECT_TRUE(CharSet("xyz").foundIn(SSTR("abcz")));
    EXPECT_FALSE(CharSet("xyz").foundIn(SSTR("abc")));
    // An empty text has no character that could be a member.
    EXPECT_FALSE(CharSet("xyz").foundIn(StringDsc()));
}

TEST(CharSetTest, CheckMessages) {
    const CharSet letters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    // addRange returns a set, so it can be chained onto an empty one; the range takes in 0x00,
    // which one row depends on.
    const CharSet controls = CharSet().addRange(0, 0x1F);
    struct {
        // Selects the check: true demands that all characters are in the set, false that none is.
        bool contains;
        const CharSet* set;
        std::string text;
        const char* context;
        std::string expected;  // empty: no exception
    } cases[] = {
        {true, &letters, "a b", "in name", "invalid character (' ', 0x20) in name"},
        {true, &letters, "a b", " in name", "invalid character (' ', 0x20) in name"},
        {true, &letters, "ab1c", "", "invalid character ('1', 0x31)"},
        {true, &letters, "ab\tc", "in base64 data", "invalid character (0x09) in base64 data"},
        {true, &letters, "a\xe9", "", "invalid character (0xE9)"},
        {true, &letters, "abc", "in name", ""},
        {false, &controls, "ok text", "x", ""},
        {false, &controls, std::string("a\0b", 3), "in header", "invalid character (0x00) in header"},
        {false, &letters, "12z", "", "invalid character ('z', 0x7A)"},
    };
    // The message names the first offending character: "12z" against the letters reports z as
    // 0x7A. Space and printable characters appear with their hex code, tab, NUL and 0xE9 as the
    // code alone. The context is joined with exactly one blank whether or not it starts with one,
    // and an empty context leaves no trailing blank.
    for (const auto& c : cases) {
        // The size is passed explicitly so that the row with a NUL is checked to its end.
        StringDsc text(c.text.data(), static_cast<int32_t>(c.text.size()));
        // Stays empty when nothing is thrown, which is what an empty expected string stands for.
        std::string got;
        try {
            if (c.contains)
                c.set->checkContains(text, c.context);
            else
                c.set->checkDoesntContain(text, c.context);
        } catch (const ParseException& e) {
            got = e.getMessage().pointer;
        }
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

}  // namespace
