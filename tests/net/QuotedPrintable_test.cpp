/*
 * Checks the quoted-printable encoder and decoder with fixed examples, with each single byte
 * value, and with a round trip over all 256 values. Decoding is tested in two modes that differ in
 * their treatment of soft line breaks. The decode helper turns a result or a ParseException into
 * one string, so successes and failures can stand in the same table.
 */
#include <gtest/gtest.h>

#include <string>

#include "lang/Exception.h"
#include "net/QuotedPrintable.h"

namespace {

StringDsc dsc(const std::string& s) { return StringDsc(s.data(), static_cast<int32_t>(s.size())); }
std::string str(const String& s) { return std::string(s.pointer, s.length); }

// "=<decoded>" or "!<ParseException message>".
std::string decode(const std::string& text, int mode)
{
    // The prefix keeps the two outcomes apart: an empty result gives "=" and can't be confused
    // with an error.
    try {
        return "=" + str(QuotedPrintable::decode(dsc(text), mode));
    } catch (const ParseException& e) {
        return "!" + std::string(e.getMessage().pointer);
    }
}

TEST(QuotedPrintable, Encode)
{
    EXPECT_EQ(str(QuotedPrintable::encode("a=b c\t")), "a=3Db c=09");
    EXPECT_EQ(str(QuotedPrintable::encode("\xFF")), "=FF");
    EXPECT_EQ(str(QuotedPrintable::encode("")), "");
    // The length 6 is given because the text contains a zero byte, where a string built from the
    // bare literal would end.
    EXPECT_EQ(str(QuotedPrintable::encode(dsc(std::string("x\0\r\n \"", 6)))), "x=00=0D=0A =22");

    // The default set: letters, digits, blank and "!#$%()*+,-./:;?@_{|}~".
    const std::string kept = "!#$%()*+,-./:;?@_{|}~ ";
    for (int c = 0; c < 256; ++c) {
        std::string byte(1, static_cast<char>(c));
        bool asIs = isalnum(c) || kept.find(static_cast<char>(c)) != std::string::npos;
        // Room for "=", two hex digits and the terminating zero.
        char escaped[4];
        snprintf(escaped, sizeof(escaped), "=%02X", c);
        EXPECT_EQ(str(QuotedPrintable::encode(dsc(byte))), asIs ? byte : std::string(escaped)) << c;
    }

    // A caller's own set.
    const CharSet digits("0123456789");
    // With digits alone in the set, even letters and blanks are escaped: a becomes =61, 1 stays,
    // the blank becomes =20, and 2 stays.
    EXPECT_EQ(str(QuotedPrintable::encode("a1 2", digits)), "=611=202");
}

TEST(QuotedPrintable, Decode)
{
    // Expected values carry the prefix of the decode helper. So "=3d=3D=00" expects four bytes:
    // the prefix, two equals signs and a zero byte. In mime mode blanks and tabs may stand between
    // "=" and the line end, so "ab= \t\r\ncd=20" gives "abcd ". A blank followed by text, or a
    // lone carriage return, remains an error.
    struct Case {
        std::string text;
        std::string strict;  // "=result" or "!message"
        std::string mime;
    } cases[] = {
        {"x=41y", "=xAy", "=xAy"},
        {"=3d=3D=00", std::string("===\0", 4), std::string("===\0", 4)},
        {"plain", "=plain", "=plain"},
        {"", "=", "="},
        {"=4", "!Input too short for hex byte", "!Input too short for hex byte"},
        {"=G1", "!Illegal character 'G' in hex byte", "!Illegal character 'G' in hex byte"},
        {"=4 x", "!Illegal character ' ' in hex byte", "!Illegal character ' ' in hex byte"},
        // Soft line breaks: refused in strict mode, dropped for MIME parts.
        {"a=", "!Input too short for hex byte", "=a"},
        {"ab=\r\ncd", "!Illegal character '\r' in hex byte", "=abcd"},
        {"ab=\ncd", "!Illegal character '\n' in hex byte", "=abcd"},
        {"ab= \t\r\ncd=20", "!Illegal character ' ' in hex byte", "=abcd "},
        {"a=\r\n=41=\r\n", "!Illegal character '\r' in hex byte", "=aA"},
        {"a=\rb", "!Illegal character '\r' in hex byte", "!Illegal character '\r' in hex byte"},
        {"a= b", "!Illegal character ' ' in hex byte", "!Illegal character ' ' in hex byte"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.text, QuotedPrintable::strict), c.strict) << c.text;
        EXPECT_EQ(decode(c.text, QuotedPrintable::mime), c.mime) << c.text;
    }
}

TEST(QuotedPrintable, EveryByteRoundTrips)
{
    std::string everyByte;
    for (int c = 0; c < 256; ++c)
        everyByte += static_cast<char>(c);
    String encoded = QuotedPrintable::encode(dsc(everyByte));
    // Strict mode refuses soft line breaks, so this also shows that the encoder put none into its
    // output.
    EXPECT_EQ(str(QuotedPrintable::decode(encoded, QuotedPrintable::strict)), everyByte);
    EXPECT_EQ(str(QuotedPrintable::decode(encoded, QuotedPrintable::mime)), everyByte);
}

}  // namespace
