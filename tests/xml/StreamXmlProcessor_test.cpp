/*
 * Checks that text and attribute values are escaped on their way to an output stream and that the
 * result is well-formed XML. Small inputs are compared with exact strings. Hostile bytes make a
 * round trip: a processor writes them to an in-memory stream, xmllint judges the document, and the
 * project's own parser reads it back into a recorder whose events must match a list built from the
 * same texts. The tests that need xmllint skip themselves when it is not executable at its fixed
 * path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "io/OutputStream.h"
#include "xml/StreamXmlProcessor.h"
#include "xml/TreeXmlProcessor.h"
#include "xml/Xml.h"
#include "xml/XmlLiteParser.h"
#include "xml/XmlRecorder.h"

namespace {

class CollectingStream : public OutputStream {
public:
    void write(const StringDsc& data) override
    {
        // Appends by length, not up to a terminator, so a NUL byte in the output would show up in
        // the comparison.
        text.append(data.pointer, data.length);
        ++writes;
    }
    void flush() override { ++flushes; }

    std::string text;
    int writes = 0;
    int flushes = 0;
};

// Passes the length explicitly, so that NUL bytes in the text reach the encoder instead of ending
// it.
std::string encode(const std::string& text)
{
    String encoded = Xml::encode(StringDsc(text.data(), static_cast<int32_t>(text.size())));
    return std::string(encoded.pointer, encoded.length);
}

TEST(Xml, Encode)
{
    // Both fields are std::string because some inputs contain NUL. Two escape forms are expected:
    // control codes that XML 1.0 forbids even as character references become "%" and two hex
    // digits (0x0B gives "%0B"), while other bytes outside the plain set become references (0xE9
    // gives "&#xE9;").
    struct Case {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"a<b & 'c'", "a&lt;b &amp; &#x27;c&#x27;"},
        {"\"x\">y", "&quot;x&quot;&gt;y"},
        {std::string("\x01", 1), "%01"},
        {std::string("\0\x08\x0B\x0C\x0E\x1F", 6), "%00%08%0B%0C%0E%1F"},
        {"\xE9\x7F\x80\xFF", "&#xE9;&#x7F;&#x80;&#xFF;"},
        {"\\[]{}|~^`", "&#x5C;&#x5B;&#x5D;&#x7B;&#x7D;&#x7C;&#x7E;&#x5E;&#x60;"},
        {"\t\r\n", "\t\r\n"},
        {"azAZ09 -()+,./:=?;!*#@$_%", "azAZ09 -()+,./:=?;!*#@$_%"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode(c.text), c.encoded) << c.text;

    // The invalid set holds exactly the control codes other than tab, LF, CR.
    int members = 0;
    for (int c = 0; c < 256; ++c) {
        bool expected = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
        EXPECT_EQ(Xml::invalidChars.contains(static_cast<unsigned char>(c)), expected) << c;
        members += expected;
    }
    // Guards the formula for expected itself: 0x00 to 0x1F are 32 codes, and without tab, LF and
    // CR 29 remain.
    EXPECT_EQ(members, 29);
}

TEST(StreamXmlProcessor, WritesCompactXml)
{
    CollectingStream out;
    {
        // The inner scope destroys the processor before the checks, so the flush count of 0 covers
        // its destructor as well.
        StreamXmlProcessor xml(out);
        const char* attributes[] = {"status", "ok", nullptr};
        xml.beginElement("rsp", attributes);
        xml.handleData("1 > 0");
        xml.endElement("rsp");
    }
    EXPECT_EQ(out.text, "<rsp status=\"ok\">1 &gt; 0</rsp>");
    EXPECT_EQ(out.flushes, 0);

    CollectingStream out2;
    StreamXmlProcessor xml2(out2);
    // A list holding just the terminator must give the same start tag as a null pointer.
    const char* none[] = {nullptr};
    xml2.beginElement("name", nullptr);
    xml2.beginElement("name", none);
    xml2.endElement("name");
    // An empty value is still written as b="", and an element without content gets a separate end
    // tag, not the short "/>" form.
    const char* two[] = {"a", "x\"<&>'", "b", "", nullptr};
    xml2.beginElement("e", two);
    xml2.handleData("");
    xml2.endElement("e");
    xml2.endElement("name");
    EXPECT_EQ(out2.text, "<name><name></name><e a=\"x&quot;&lt;&amp;&gt;&#x27;\" b=\"\"></e></name>");
}

// Runs xmllint --noout on the document; true when it accepts it.
bool xmllintAccepts(const std::string& document, std::string& diagnostics)
{
    char path[] = "/tmp/xml_test_XXXXXX";
    // Replaces the X characters in path with a unique name and creates the file. The descriptor is
    // not needed, since the stream below opens the file by name.
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    close(fd);
    {
        // The stream must be closed before xmllint starts, or part of the document could still sit
        // in its buffer.
        std::ofstream file(path, std::ios::binary);
        file << document;
    }
    std::string command = std::string("/usr/bin/xmllint --noout ") + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    size_t n;
    // Reads until end of file, so that xmllint can't block on a full pipe and pclose gets its
    // final status. If popen failed, the loop is skipped and status -1 counts as a refusal.
    while (pipe && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        diagnostics.append(buffer, n);
    int status = pipe ? pclose(pipe) : -1;
    unlink(path);
    return status == 0;
}

// Returns 0 to 24 bytes. About half come from the characters that matter to markup and the rest
// from the whole byte range, which a purely random choice would seldom mix so densely.
std::string hostileText(std::mt19937& random)
{
    static const std::string specials = "<>&\"'%;#x\x01\x08\x0B\x1F\x7F\x80\xC3\xA9\xFF\t\r\n]]>&amp;";
    std::string text;
    int length = std::uniform_int_distribution<int>(0, 24)(random);
    for (int i = 0; i < length; ++i) {
        if (random() % 2)
            text += specials[random() % specials.size()];
        else
            text += static_cast<char>(random() % 256);
    }
    return text;
}

TEST(StreamXmlProcessor, OutputIsWellFormedAndReadsBack)
{
    if (access("/usr/bin/xmllint", X_OK) != 0)
        GTEST_SKIP() << "xmllint not installed";
    // A fixed seed makes a failure repeatable.
    std::mt19937 random(1234);
    std::vector<std::string> texts;
    std::string everyByte;
    for (int c = 0; c < 256; ++c)
        everyByte += static_cast<char>(c);
    texts.push_back(everyByte);
    texts.push_back("<a>&amp;\"quoted\" 'single' ]]> <!-- not a comment --> <![CDATA[x]]>");
    for (int i = 0; i < 60; ++i)
        texts.push_back(hostileText(random));

    CollectingStream out;
    StreamXmlProcessor xml(out);
    xml.beginElement("doc", nullptr);
    for (size_t i = 0; i < texts.size(); ++i) {
        // Each item carries the next item's text as its attribute, wrapping at the end, so every
        // text is tried both as data and as a value. Values are C strings and stop at the first
        // NUL: everyByte starts with one, so the last item gets an empty v.
        const std::string& value = texts[(i + 1) % texts.size()];
        const char* attributes[] = {"v", value.c_str(), "w", "\"&<>", nullptr};
        xml.beginElement("item", attributes);
        xml.handleData(StringDsc(texts[i].data(), static_cast<int32_t>(texts[i].size())));
        xml.endElement("item");
    }
    xml.endElement("doc");

    std::string diagnostics;
    EXPECT_TRUE(xmllintAccepts(out.text, diagnostics)) << diagnostics;

    // The parser reads the text back, except the control codes written as "%".
    auto readable = [](const std::string& text) {
        std::string result;
        for (char c : text) {
            if (Xml::invalidChars.contains(c)) {
                char hex[4];
                snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
                result += hex;
            } else {
                result += c;
            }
        }
        return result;
    };
    // The parser reports the text before each tag even when it is empty, hence the bare "D:"
    // entries here and below.
    std::vector<std::string> expected = {"D:", "B:doc[]"};
    for (size_t i = 0; i < texts.size(); ++i) {
        expected.push_back("D:");
        // c_str() cuts the text at its first NUL, just as the attribute was cut when written; the
        // data in the next entry keeps its full length.
        expected.push_back("B:item[v=" + readable(texts[(i + 1) % texts.size()].c_str()) + ";w=\"&<>;]");
        expected.push_back("D:" + readable(texts[i]));
        expected.push_back("E:item");
    }
    expected.push_back("D:");
    expected.push_back("E:doc");
    XmlRecorder recorder;
    XmlLiteParser parser(recorder);
    parser.parse(StringDsc(out.text.data(), static_cast<int32_t>(out.text.size())));
    EXPECT_EQ(recorder.events, expected);
}

TEST(StreamXmlProcessor, TreePrintoutIsWellFormed)
{
    if (access("/usr/bin/xmllint", X_OK) != 0)
        GTEST_SKIP() << "xmllint not installed";
    TreeXmlProcessor builder;
    builder.beginElement("r", nullptr);
    builder.handleData(StringDsc("<&\x01\"'\xE9", 6));
    builder.beginElement("c", nullptr);
    builder.handleData("]]>");
    builder.endElement("c");
    builder.endElement("r");
    CollectingStream out;
    StreamXmlProcessor xml(out);
    builder.getTree()->getRoot()->processXmlSubtree(xml);
    // The text of r follows its child although it was added first, because the replay sends a
    // node's children before its own data.
    EXPECT_EQ(out.text, "<r><c>&#x5D;&#x5D;&gt;</c>&lt;&amp;%01&quot;&#x27;&#xE9;</r>");
    std::string diagnostics;
    EXPECT_TRUE(xmllintAccepts(out.text, diagnostics)) << diagnostics;
    // The check itself refuses raw control codes and bare ampersands.
    EXPECT_FALSE(xmllintAccepts("<r>\x01</r>", diagnostics));
    EXPECT_FALSE(xmllintAccepts("<r a=\"&\"></r>", diagnostics));
}

}  // namespace
