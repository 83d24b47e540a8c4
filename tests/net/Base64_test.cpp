/*
 * Checks the base64 encoder and decoder against fixed samples and against a small independent
 * encoder kept in this file. The encoder is tested in two forms: a static call that gives one
 * unbroken string, and an object that passes lines of 76 characters to a LineWriter and needs a
 * flush at the end for the rest. The decoder is tested with the model's output, so an error shared
 * by encoder and decoder could not hide. The random data comes from fixed seeds, so a failure can
 * be repeated.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lang/Exception.h"
#include "net/Base64Decoder.h"
#include "net/Base64Encoder.h"

namespace {

// The length is taken from the string's size, so data with zero bytes in it is covered to its end.
StringDsc dsc(const std::string& s) { return StringDsc(s.data(), static_cast<int32_t>(s.size())); }
std::string str(const String& s) { return std::string(s.pointer, s.length); }

// Keeps whole lines and unfinished pieces apart, so a test can see which of the two LineWriter
// calls the encoder used.
class LineCollector : public LineWriter {
public:
    void write(const StringDsc& text) override { calls.push_back("w:" + std::string(text.pointer, text.length)); }
    void writeln(const StringDsc& text) override { lines.push_back(std::string(text.pointer, text.length)); }

    std::vector<std::string> lines;
    std::vector<std::string> calls;
};

// A plain model of the encoding, for comparison.
std::string model(const std::string& data)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first. For
    // "abc" that is 0x616263, the indexes are 24, 22, 9 and 35, and the text is "YWJj".
    for (; i + 3 <= data.size(); i += 3) {
        // The casts matter where char is signed: a byte such as 0xFF would otherwise be widened
        // with one bits and spoil the bytes above it.
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8)
                     | static_cast<unsigned char>(data[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out += alphabet[(v >> k) & 63];
    }
    if (data.size() - i == 1) {
        // One byte left over fills two characters, the second padded with four zero bits: "a"
        // gives indexes 24 and 16, so "YQ==".
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out += std::string() + alphabet[(v >> 18) & 63] + alphabet[(v >> 12) & 63] + "==";
    } else if (data.size() - i == 2) {
        // Two bytes left over fill three characters, the third padded with two zero bits: "ab"
        // gives indexes 24, 22 and 8, so "YWI=".
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out += std::string() + alphabet[(v >> 18) & 63] + alphabet[(v >> 12) & 63] + alphabet[(v >> 6) & 63] + "=";
    }
    return out;
}

std::string randomBytes(std::mt19937& random, size_t n)
{
    std::string data;
    for (size_t i = 0; i < n; ++i)
        data += static_cast<char>(random() & 0xFF);
    return data;
}

TEST(Base64Encoder, Encode)
{
    EXPECT_EQ(str(Base64Encoder::encode("abc")), "YWJj");
    EXPECT_EQ(str(Base64Encoder::encode("ab")), "YWI=");
    EXPECT_EQ(str(Base64Encoder::encode("a")), "YQ==");
    EXPECT_EQ(str(Base64Encoder::encode("")), "");
    // The length 3 is given because the literal starts with a zero byte. The bytes 00 FF FE give
    // the indexes 0, 15, 63 and 62, which covers the two characters that are not letters or
    // digits.
    EXPECT_EQ(str(Base64Encoder::encode(dsc(std::string("\0\xFF\xFE", 3)))), "AP/+");
    std::mt19937 random(99);
    std::string long_ = randomBytes(random, 1000);
    EXPECT_EQ(str(Base64Encoder::encode(dsc(long_))), model(long_));  // one unbroken line
}

TEST(Base64Encoder, LinesOf76)
{
    // A full line holds 57 bytes, as 57 / 3 * 4 = 76. The sizes lie around one and two full lines;
    // exact multiples must not leave an empty line behind, and no data gives no line.
    struct Case {
        size_t bytes;
        std::vector<size_t> lineLengths;
    } cases[] = {
        {0, {}}, {1, {4}}, {56, {76}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}, {115, {76, 76, 4}},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        std::string data = randomBytes(random, c.bytes);
        LineCollector out;
        Base64Encoder encoder(out);
        encoder.write(dsc(data));
        std::vector<size_t> lengths;
        std::string joined;
        for (const std::string& line : out.lines) {
            lengths.push_back(line.size());
            joined += line;
        }
        encoder.flush();
        // Only full lines before flush; flush adds the short one.
        for (size_t i = lengths.size(); i < out.lines.size(); ++i) {
            lengths.push_back(out.lines[i].size());
            joined += out.lines[i];
        }
        EXPECT_EQ(lengths, c.lineLengths) << c.bytes;
        EXPECT_EQ(joined, model(data)) << c.bytes;
        // The encoder hands over its output by writeln alone, even for the short last line.
        EXPECT_TRUE(out.calls.empty());
    }
    // 58 bytes: one line at once, the rest at flush.
    std::string data = randomBytes(random, 58);
    LineCollector out;
    Base64Encoder encoder(out);
    encoder.write(dsc(data));
    EXPECT_EQ(out.lines.size(), 1u);
    encoder.flush();
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[1].size(), 4u);
}

TEST(Base64Encoder, ChunkedWritesMatchOneWrite)
{
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        std::string data = randomBytes(random, random() % 400);
        LineCollector out;
        Base64Encoder encoder(out);
        size_t pos = 0;
        while (pos < data.size()) {
            // Pieces of 0 to 5 bytes break the groups of three at changing places, so the encoder
            // has to carry leftover bytes from one write to the next. An empty write must change
            // nothing. The last piece may ask for more than is left; substr then gives what there
            // is.
            size_t n = random() % 6;
            encoder.write(dsc(data.substr(pos, n)));
            pos += n;
        }
        encoder.flush();
        std::string joined;
        for (size_t i = 0; i < out.lines.size(); ++i) {
            // Just the last line may be shorter than 76, and an empty line is an error. Data of
            // zero bytes must therefore give no line at all.
            if (i + 1 < out.lines.size()) {
                ASSERT_EQ(out.lines[i].size(), 76u);
            }
            ASSERT_GT(out.lines[i].size(), 0u);
            joined += out.lines[i];
        }
        ASSERT_EQ(joined, model(data)) << round;
    }
}

// "=<decoded>", "!P:<ParseException>" or "!I:<IllegalArgumentException>".
std::string decode(const std::string& text)
{
    // The prefix keeps the outcomes apart, so an empty result ("=") cannot be mistaken for a
    // failure. The messages are read up to their terminating zero byte.
    try {
        return "=" + str(Base64Decoder::decode(dsc(text)));
    } catch (const ParseException& e) {
        return "!P:" + std::string(e.getMessage().pointer);
    } catch (const IllegalArgumentException& e) {
        return "!I:" + std::string(e.getMessage().pointer);
    }
}

TEST(Base64Decoder, Decode)
{
    const std::string badPadding = "!I:Invalid syntax for base64 padding character ('=')";
    // Misplaced padding and foreign characters raise different exceptions. Padding may stand only
    // in the last one or two places of a group of four, so "Y===" fails as well. Blanks and line
    // ends are not skipped, so wrapped text has to be joined before decoding. A control character
    // is reported by its hex code alone, a printable one also as itself.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"YWJj", "=abc"},
        {"YWI=", "=ab"},
        {"YQ==", "=a"},
        {"", "="},
        {"AP/+", std::string("=\0\xFF\xFE", 4)},
        {"=YQ", badPadding},
        {"Y=Q=", badPadding},
        {"YQ=x", badPadding},
        {"Y===", badPadding},
        {"YW Jj", "!P:invalid character (' ', 0x20) in base64 data"},
        {"YWJj\r\n", "!P:invalid character (0x0D) in base64 data"},
        {"YW-j", "!P:invalid character ('-', 0x2D) in base64 data"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.text), c.expected) << c.text;
}

TEST(Base64Decoder, LongDataRoundTrips)
{
    std::mt19937 random(5);
    // The sizes 511, 512 and 513 leave remainders 1, 2 and 0 when divided by 3, so each kind of
    // ending occurs next to 512; the larger ones check long input.
    for (size_t n : {1u, 2u, 3u, 511u, 512u, 513u, 1500u, 20000u}) {
        std::string data = randomBytes(random, n);
        EXPECT_EQ(decode(model(data)), "=" + data) << n;
    }
}

}  // namespace
