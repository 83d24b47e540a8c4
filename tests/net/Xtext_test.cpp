/*
 * Checks xtext syntax and encoding against fixed examples and then against each other, since the
 * encoding of all 256 byte values must pass the syntax check.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/IllegalEmailArgumentException.h"
#include "net/Xtext.h"

namespace {

// The explicit length keeps a NUL byte in the text, which the 0x00 row and the run over every byte
// value need.
StringDsc dsc(const std::string& s) { return StringDsc(s.data(), static_cast<int32_t>(s.size())); }
std::string str(const String& s) { return std::string(s.pointer, s.length); }

// "" when valid, otherwise the message.
std::string check(const std::string& text)
{
    try {
        Xtext::checkSyntax(dsc(text));
        return "";
    } catch (const IllegalEmailArgumentException& e) {
        return e.getMessage().pointer;
    }
}

TEST(Xtext, CheckSyntax)
{
    // In the last row +2B passes and the scan goes on to the second '+', where two characters
    // follow, so the space is reported as a bad digit and not as a short hexchar.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"a+2Bb", ""},
        {"+3d", ""},
        {"", ""},
        {"!~<>", ""},
        {"a b", "Invalid character 0x20 in xtext"},
        {"a=b", "Invalid character 0x3D in xtext"},
        {"\x7F", "Invalid character 0x7F in xtext"},
        {"\xE9", "Invalid character 0xE9 in xtext"},
        {std::string("\0", 1), "Invalid character 0x00 in xtext"},
        {"+4", "Hexchar (+XX) too short in xtext"},
        {"ab+", "Hexchar (+XX) too short in xtext"},
        {"+G1", "Invalid character 0x47 in hexchar"},
        {"+1g", "Invalid character 0x67 in hexchar"},
        {"+2B+ x", "Invalid character 0x20 in hexchar"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.text), c.message) << c.text;
    // It is an IllegalArgumentException.
    EXPECT_THROW(Xtext::checkSyntax("a b"), IllegalArgumentException);
}

TEST(Xtext, Encode)
{
    EXPECT_EQ(str(Xtext::encode("a+b=c d")), "a+2Bb+3Dc+20d");
    EXPECT_EQ(str(Xtext::encode("")), "");
    EXPECT_EQ(str(Xtext::encode("\x7F\x80\xFF!~")), "+7F+80+FF!~");

    // Every byte encodes to valid xtext.
    std::string everyByte;
    for (int c = 0; c < 256; ++c)
        everyByte += static_cast<char>(c);
    String encoded = Xtext::encode(dsc(everyByte));
    EXPECT_EQ(check(str(encoded)), "");
    // Each escaped byte grows by two characters: 33 from 0x00 to 0x20, 0x7F, 128 from 0x80 up, and
    // '+' and '='. That is 164 escapes, so 256 + 328 = 584.
    EXPECT_EQ(encoded.length, 256 + 2 * (33 + 1 + 128 + 2));
}

}  // namespace
