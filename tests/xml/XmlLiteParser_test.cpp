/*
 * Compares the event streams that XmlLiteParser delivers for whole documents, for documents cut
 * into pieces and for malformed input. A helper feeds the pieces to one parser and returns what
 * the recorder collected, turning a ParseException into a last entry that starts with "!", so that
 * good and bad documents are compared in the same way. Events sent before an error stay in the
 * list, which also fixes how far a parse gets. The split tests take the unsplit parse as their
 * reference, while a table of fixed cases settles what the events should be. The remaining tests
 * decode references directly in a buffer and lower the limit on pending bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lang/Exception.h"
#include "xml/XmlLiteParser.h"
#include "xml/XmlRecorder.h"

namespace {

using Events = std::vector<std::string>;

// The events of a document fed in the given pieces, then "!" and the message
// of a ParseException if one ends the parse.
Events parsePieces(const std::vector<std::string>& pieces)
{
    // One parser takes all the pieces, since it has to carry an unfinished tag or text from one
    // call to the next.
    XmlRecorder recorder;
    XmlLiteParser parser(recorder);
    try {
        // The first exception leaves the loop, so pieces after the faulty one are not fed.
        for (const std::string& piece : pieces)
            parser.parse(StringDsc(piece.data(), static_cast<int32_t>(piece.size())));
    } catch (const ParseException& e) {
        recorder.events.push_back("!" + std::string(e.getMessage().pointer));
    }
    return recorder.events;
}

Events parseWhole(const std::string& document) { return parsePieces({document}); }

struct Case {
    const char* document;
    Events expected;
};

// The rules behind the table: text is reported when the next "<" ends it, even if empty, so "tail"
// after the last tag gives no event. A self-closing tag sends its begin and end events with no
// data event between them. A blank before ">" in an end tag belongs to the name, and the XML
// declaration is treated as an element named "?xml" that gets no end event.
TEST(XmlLiteParser, EventsOfDocuments)
{
    // Hex references need a lower-case "x" and one or two digits: "&#x4;" gives byte 4, but
    // "&#x;", "&#x041;" and the decimal "&#65;" are unknown. A wrong digit is reported with the
    // text up to the point of failure: "&#xG" for a bad first digit, "&#x4" for a bad second one.
    // The data event for a text with a bad reference is not sent at all, as the error comes first.
    const Case cases[] = {
        {"<a>x</a>", {"D:", "B:a[]", "D:x", "E:a"}},
        {"<a/>", {"D:", "B:a[]", "E:a"}},
        {"<a x=\"1\"/>", {"D:", "B:a[x=1;]", "E:a"}},
        {"<a x=\"1\" />", {"D:", "B:a[x=1;]", "E:a"}},
        {"<a x />", {"D:", "B:a[]"}},
        {"<a x=\"1 &lt; 2\" y=\"&quot;&apos;&amp;&gt;\">", {"D:", "B:a[x=1 < 2;y=\"'&>;]"}},
        // Nine attributes: the first eight pass.
        {"<t a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\" f=\"6\" g=\"7\" h=\"8\" i=\"9\">",
         {"D:", "B:t[a=1;b=2;c=3;d=4;e=5;f=6;g=7;h=8;]"}},
        // Eight attributes and "/" still close the element.
        {"<t a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\" f=\"6\" g=\"7\" h=\"8\"/>",
         {"D:", "B:t[a=1;b=2;c=3;d=4;e=5;f=6;g=7;h=8;]", "E:t"}},
        // An unquoted value is swallowed into the next name.
        {"<a x=1 y=\"2\">", {"D:", "B:a[1 y=2;]"}},
        // Unclosed quote and "=" at the end drop the attribute.
        {"<a x=\"1>", {"D:", "B:a[]"}},
        {"<a x=>", {"D:", "B:a[]"}},
        // Only the blank separates; tabs are part of the name.
        {"<a\tb>", {"D:", "B:a\tb[]"}},
        {"<a>&#x41;&#x4;&#x4a;</a>", {"D:", "B:a[]", std::string("D:A\x04J"), "E:a"}},
        {" <a> <b>t</b> </a>tail", {"D: ", "B:a[]", "D: ", "B:b[]", "D:t", "E:b", "D: ", "E:a"}},
        {"<a></a><b/>", {"D:", "B:a[]", "D:", "E:a", "D:", "B:b[]", "E:b"}},
        {"</a >", {"D:", "E:a "}},
        {"<?xml version=\"1.0\"?><r/>", {"D:", "B:?xml[version=1.0;]", "D:", "B:r[]", "E:r"}},
        {"<>", {"D:", "!Empty tag"}},
        {"</>", {"D:", "!Empty end tag"}},
        {"<a>b & c</a>", {"D:", "B:a[]", "!Unfinished literal \"& c\""}},
        {"<a>&#65;</a>", {"D:", "B:a[]", "!Unknown literal \"&#65;\""}},
        {"<a>&#X41;</a>", {"D:", "B:a[]", "!Unknown literal \"&#X41;\""}},
        {"<a>&LT;</a>", {"D:", "B:a[]", "!Unknown literal \"&LT;\""}},
        {"<a>&#x;</a>", {"D:", "B:a[]", "!Unknown literal \"&#x;\""}},
        {"<a>&#x041;</a>", {"D:", "B:a[]", "!Unknown literal \"&#x041;\""}},
        {"<a>&#xG;</a>", {"D:", "B:a[]", "!Malformed hex literal \"&#xG\""}},
        {"<a>&#x4G;</a>", {"D:", "B:a[]", "!Malformed hex literal \"&#x4\""}},
        {"<a v=\"&bad;\">", {"D:", "!Unknown literal \"&bad;\""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseWhole(c.document), c.expected) << c.document;
}

TEST(XmlLiteParser, PiecesDeliverEventsWhenTheirCharacterArrives)
{
    XmlRecorder recorder;
    XmlLiteParser parser(recorder);
    // The "<" alone releases the empty text before it; the begin event has to wait for the ">".
    parser.parse(SSTR("<a"));
    EXPECT_EQ(recorder.events, Events({"D:"}));
    // Here ">" completes the start tag and the second "<" ends the text "x".
    parser.parse(SSTR(">x</"));
    EXPECT_EQ(recorder.events, Events({"D:", "B:a[]", "D:x"}));
    parser.parse(SSTR("a>"));
    EXPECT_EQ(recorder.events, Events({"D:", "B:a[]", "D:x", "E:a"}));
    parser.parse(SSTR(""));
    // No "<" follows this text, so it stays pending and the count remains 4.
    parser.parse(SSTR("trailing text"));
    EXPECT_EQ(recorder.events.size(), 4u);
}

// The last three documents end in an error, so the split tests also prove that the message and the
// events before it don't depend on where the pieces are cut.
const char* const chunkDocuments[] = {
    "<a>x</a>",
    "<?xml version=\"1.0\"?>\n<cmd name=\"status\" id=\"7\"><arg v=\"1 &lt; 2 &amp; &quot;q&quot;\"/>"
    "<text>caf&#xE9; &apos;x&apos; &gt; &#x9;</text>\r\n<x a=1 b=\"2\" /><y/></cmd>",
    "<r><a>1</a><b/><c x=\"&#x41;&#x42;\">&lt;&gt;</c></r>tail",
    "<a>b & c</a>",
    "<a>&#x4G;</a>",
    "<a><></a>",
};

// Tries every cut into two and into three pieces, empty pieces included. The number of three-piece
// cuts grows with the square of the length: the 8 characters of the first document already give
// 45. ASSERT stops at the first difference instead of printing thousands.
TEST(XmlLiteParser, EverySplitGivesTheSameEvents)
{
    for (const char* text : chunkDocuments) {
        const std::string doc(text);
        const Events whole = parseWhole(doc);
        for (size_t i = 0; i <= doc.size(); ++i) {
            ASSERT_EQ(parsePieces({doc.substr(0, i), doc.substr(i)}), whole) << doc << " split at " << i;
            for (size_t j = i; j <= doc.size(); ++j) {
                ASSERT_EQ(parsePieces({doc.substr(0, i), doc.substr(i, j - i), doc.substr(j)}), whole)
                    << doc << " split at " << i << " and " << j;
            }
        }
    }
}

TEST(XmlLiteParser, RandomChunkingsGiveTheSameEvents)
{
    std::mt19937 random(4711);
    for (const char* text : chunkDocuments) {
        const std::string doc(text);
        const Events whole = parseWhole(doc);
        for (int round = 0; round < 300; ++round) {
            std::vector<std::string> pieces;
            size_t pos = 0;
            while (pos < doc.size()) {
                // A length of 0 adds an empty piece without moving on. Near the end substr()
                // shortens the piece while pos may run past the size, so the loop must test with
                // "<", not "!=".
                size_t n = std::uniform_int_distribution<size_t>(0, 6)(random);
                pieces.push_back(doc.substr(pos, n));
                pos += n;
            }
            ASSERT_EQ(parsePieces(pieces), whole) << doc << " round " << round;
        }
        // One byte at a time.
        std::vector<std::string> bytes;
        for (char c : doc)
            bytes.emplace_back(1, c);
        EXPECT_EQ(parsePieces(bytes), whole) << doc;
    }
}

// The length is both input and output: 18 bytes go in and 6 come out, the decoded text being
// written over the start of the same buffer. The buffers are therefore char arrays, not literals.
TEST(XmlLiteParser, DecodeInPlaceShortensTheText)
{
    char buffer[] = "a&lt;b&#x20;c&amp;|rest";
    unsigned length = 18;  // up to "|"
    XmlLiteParser::decodeXmlInPlace(buffer, length);
    EXPECT_EQ(std::string(buffer, length), "a<b c&");
    EXPECT_EQ(std::string(buffer + 18), "|rest");  // bytes beyond length untouched

    char plain[] = "no references";
    unsigned plainLength = sizeof(plain) - 1;
    XmlLiteParser::decodeXmlInPlace(plain, plainLength);
    EXPECT_EQ(std::string(plain, plainLength), "no references");

    unsigned empty = 0;
    XmlLiteParser::decodeXmlInPlace(plain, empty);
    EXPECT_EQ(empty, 0u);

    // The ";" is sought only within the given length.
    char cut[] = "x&amp;";
    // Leaves out the ";", which does stand in the buffer as the sixth byte; reading past the
    // length would hide the error.
    unsigned cutLength = 5;
    try {
        XmlLiteParser::decodeXmlInPlace(cut, cutLength);
        FAIL() << "no exception";
    } catch (const ParseException& e) {
        EXPECT_STREQ(e.getMessage().pointer, "Unfinished literal \"&amp\"");
    }
}

// The limit on what is kept between pieces: a tag or a text run may reach
// it, one byte more ends the parse.
TEST(XmlLiteParser, PendingBytesAreCapped)
{
    struct Limit {
        std::vector<std::string> pieces;
        Events expected;
    };
    // With a limit of 6, the tag content "abcde/" just fits and "abcdefg" is one byte too long.
    // Text adds up across pieces: "12345" and "6" make 6 and pass. The last two cases exceed the
    // limit within a single piece, so it isn't checked only between calls.
    const Limit cases[] = {
        {{"<abc", "de/>"}, {"D:", "B:abcde[]", "E:abcde"}},
        {{"<abcdefg", "/>"}, {"D:", "!Tag too long"}},
        {{"<a/>12345", "6", "<b/>"}, {"D:", "B:a[]", "E:a", "D:123456", "B:b[]", "E:b"}},
        {{"<a/>1234567"}, {"D:", "B:a[]", "E:a", "!Text too long"}},
        {{"<a x=\"123\"/>"}, {"D:", "!Tag too long"}},
    };
    for (const Limit& c : cases) {
        // Repeats the steps of parsePieces() because the limit has to be set after the parser is
        // built and before its first piece.
        XmlRecorder recorder;
        XmlLiteParser parser(recorder);
        parser.setMaxPending(6);
        try {
            for (const std::string& piece : c.pieces)
                parser.parse(StringDsc(piece.data(), static_cast<int32_t>(piece.size())));
        } catch (const ParseException& e) {
            recorder.events.push_back("!" + std::string(e.getMessage().pointer));
        }
        EXPECT_EQ(recorder.events, c.expected) << c.pieces[0];
    }
}

}  // namespace
