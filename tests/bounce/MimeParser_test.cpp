#include "bounce/MimeParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bounce/BounceFixture.h"
using bouncefix::crlf;
#include "support/ThrownText.h"

namespace {

using bouncefix::str;

struct Log {
    std::vector<std::string> events;
    std::string joined() const
    {
        std::string out;
        for (const std::string& e : events)
            out.append(e).append("|");
        return out;
    }
};

class RecordingHandler : public MimeParser::Handler {
public:
    RecordingHandler(Log& log, bool unfolded) : _log(log), _unfolded(unfolded) {}
    void writeln(const StringDsc& line) override { _log.events.push_back("L:" + str(line)); }
    void close() override { _log.events.push_back("C"); }
    bool needsUnfoldedContents() const override { return _unfolded; }

private:
    Log& _log;
    bool _unfolded;
};

class RecordingHeaders : public MimeParser::HeaderHandler {
public:
    explicit RecordingHeaders(Log& log) : _log(log) {}
    void handleHeader(const StringDsc& name, const StringDsc& value) override
    {
        _log.events.push_back("H:" + str(name) + "=" + str(value));
    }
    void handleEndOfHeaders() override { _log.events.push_back("E"); }

private:
    Log& _log;
};

// Asks for a recording body handler for every leaf part but those of type
// skip; records the types asked for.
class RecordingContext : public MimeParser::Context {
public:
    RecordingContext(Log& log, bool headers, bool unfolded) : _log(log), _headers(headers), _unfolded(unfolded) {}
    Ptr<MimeParser::HeaderHandler> newRootHeaderHandler() override
    {
        if (!_headers)
            return Ptr<MimeParser::HeaderHandler>();
        return Ptr<MimeParser::HeaderHandler>(new RecordingHeaders(_log));
    }
    Ptr<MimeParser::Handler> newBodyHandler(const CString& type) override
    {
        _log.events.push_back("B:" + str(type));
        if (type.equalsIgnoreCase("text/skip"))
            return Ptr<MimeParser::Handler>();
        return Ptr<MimeParser::Handler>(new RecordingHandler(_log, _unfolded));
    }

private:
    Log& _log;
    bool _headers;
    bool _unfolded;
};

struct Parsed {
    std::string events;
    std::string contentType;
    std::string reportType;
    bool finalBoundary;
};

Parsed parse(const std::string& text, bool headers = false, bool unfolded = false, size_t chunk = 0)
{
    Log log;
    MimeParser parser(Ptr<MimeParser::Context>(new RecordingContext(log, headers, unfolded)));
    size_t step = chunk ? chunk : (text.empty() ? 1 : text.size());
    for (size_t i = 0; i < text.size(); i += step)
        parser.write(StringDsc(text.data() + i, static_cast<int32_t>(std::min(step, text.size() - i))));
    parser.close();
    return {log.joined(), str(parser.getContentType()), str(parser.getReportType()), parser.isAtFinalBoundary()};
}

std::string failure(const std::string& text)
{
    try {
        parse(text);
    } catch (const MimeParser::ParseIOException& e) {
        EXPECT_EQ(e.getStatus(), 0u);
        return str(e.getMessage());
    }
    return "";
}

TEST(MimeParser, LeafPartsAndTheirHandlers)
{
    struct Case {
        const char* name;
        std::string text;
        bool headers;
        bool unfolded;
        const char* events;
    };
    const Case cases[] = {
        {"no content type", "Subject: x\r\n\r\nbody\r\n", false, false, "B:|L:body|C|"},
        {"header handler sees trimmed values", "Subject:  a b \r\nX: y\r\n\r\nz", true, false,
         "H:Subject=a b|H:X=y|E|B:|L:z|C|"},
        {"three-line folded header", "Subject: a\r\n  b\r\n\tc\r\n\r\n", true, false, "H:Subject=a b c|E|B:|C|"},
        {"multipart without boundary is a leaf", "Content-Type: multipart/mixed\r\n\r\nx\r\n", false, false,
         "B:multipart/mixed|L:x|C|"},
        {"skipped part", "Content-Type: text/skip\r\n\r\nx\r\n", false, false, "B:text/skip|"},
        {"quoted-printable soft break", "Content-Transfer-Encoding: Quoted-Printable\r\n\r\nab=\r\ncd=41\r\ne=\r\n",
         false, false, "B:|L:abcdA|L:e|C|"},
        {"base64 without final line end", "Content-Transfer-Encoding: base64\r\n\r\nbGluZTEKbGlu\r\nZTI=\r\n", false,
         false, "B:|L:line1|L:line2|C|"},
        {"unfolded body keeps empty lines", "\r\na: 1\r\n 2\r\n\r\nb: 3\r\n", false, true, "B:|L:a: 1 2|L:|L:b: 3|C|"},
        {"message cut in its header block", "Subject: x\r\nFrom: y", true, false, "H:Subject=x|H:From=y|"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.text, c.headers, c.unfolded).events, c.events) << c.name;
}

TEST(MimeParser, ContentTypeParametersOfTheRootPart)
{
    for (const char* value : {"Multipart/Report; report-type=delivery-status; boundary=b1",
                              "Multipart/Report; report-type=\"delivery-status\"; boundary=\"b1\"",
                              "Multipart/Report;report-type = delivery-status ;boundary=b1 (comment) x=y"}) {
        Parsed p = parse(std::string("Content-Type: ") + value + "\r\n\r\n--b1--\r\n");
        EXPECT_EQ(p.contentType, "Multipart/Report") << value;
        EXPECT_EQ(p.reportType, "delivery-status") << value;
        EXPECT_TRUE(p.finalBoundary) << value;
    }
}

TEST(MimeParser, BoundariesPreambleEpilogueAndNesting)
{
    const std::string text = crlf({"Content-Type: multipart/mixed; boundary=outer",
                                   "",
                                   "preamble",
                                   "--outer",
                                   "Content-Type: text/a",
                                   "",
                                   "a1",
                                   "--outer   ",
                                   "Content-Type: multipart/alternative; boundary=inner",
                                   "",
                                   "--inner",
                                   "",
                                   "i1",
                                   "--outer trailing x--",
                                   "epilogue"});
    Parsed p = parse(text);
    EXPECT_EQ(p.events, "B:text/a|L:a1|C|B:|L:i1|C|");
    EXPECT_TRUE(p.finalBoundary);
    // The same text in pieces of three bytes.
    EXPECT_EQ(parse(text, false, false, 3).events, p.events);
}

TEST(MimeParser, BoundaryDirectlyAfterAPartsHeaderBlock)
{
    Parsed p = parse(crlf({"Content-Type: multipart/mixed;", " boundary=b", "--b", "Content-Type: text/x", "", "x", "--b--"}),
                     true);
    EXPECT_EQ(p.events, "H:Content-Type=multipart/mixed; boundary=b|E|B:text/x|L:x|C|");
    EXPECT_TRUE(p.finalBoundary);
}

TEST(MimeParser, UnterminatedMultipartStillClosesItsOpenPart)
{
    Parsed p = parse(crlf({"Content-Type: multipart/mixed; boundary=b", "", "--b", "", "last"}));
    EXPECT_EQ(p.events, "B:|L:last|C|");
    EXPECT_FALSE(p.finalBoundary);
}

TEST(MimeParser, LaterContentTypeKeepsTheDelimiter)
{
    Parsed p = parse(crlf({"Content-Type: multipart/mixed; boundary=b", "Content-Type: text/plain", "", "--b", "",
                           "x", "--b--"}));
    EXPECT_EQ(p.contentType, "text/plain");
    EXPECT_EQ(p.events, "B:|L:x|C|");
}

TEST(MimeParser, QuotedBoundaryEscapes)
{
    Parsed p = parse("Content-Type: multipart/mixed; boundary=\"a\\\"b\"\r\n\r\n--a\"b--\r\n");
    EXPECT_TRUE(p.finalBoundary);
    EXPECT_EQ(failure("Content-Type: multipart/mixed; boundary=\"a\\\r\n\r\n"), "string too short");
}

TEST(MimeParser, SyntaxErrors)
{
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"Content-Type: text\r\n\r\n", "Syntax error in content type: '/' missing"},
        {"Content-Type: multipart/mixed; boundary\r\n\r\n", "Syntax error in parameter: '=' missing"},
        {"Content-Transfer-Encoding: base64\r\n\r\nab!c\r\n", "invalid character ('!', 0x21) in base64 data"},
        {"Content-Transfer-Encoding: base64\r\n\r\nab=c\r\n", "Invalid syntax for base64 padding character ('=')"},
        {"Content-Transfer-Encoding: quoted-printable\r\n\r\nab=4\r\n", "Input too short for hex byte"},
        {"Content-Transfer-Encoding: quoted-printable\r\n\r\nab=4x\r\n", "Illegal character 'x' in hex byte"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.text), c.message) << c.text;
    // Parameters of a non-multipart type are not read.
    EXPECT_EQ(failure("Content-Type: text/plain; charset\r\n\r\n"), "");
}

TEST(MimeParser, HeaderWithoutColonShowsPositionAndDump)
{
    std::string message = failure("Subject this\r\n\r\n");
    EXPECT_EQ(message.rfind("Syntax error in header name: ':' missing\nposition=0x8\n", 0), 0u) << message;
    EXPECT_NE(message.find("Subject this"), std::string::npos) << message;
}

TEST(MimeParser, HexDumpOfAHugeFieldIsCapped)
{
    std::string message = failure(std::string(1000000, 'a') + "\r\n\r\n");
    EXPECT_LT(message.size(), 2000u);
    EXPECT_NE(message.find("(1000000 bytes)"), std::string::npos);
}

TEST(MimeParser, NestingBeyondTheLimitFailsLikeASyntaxError)
{
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "x\r\n\r\n--b" +
                    std::to_string(i) + "x\r\n";
        return text + "\r\ninnermost\r\n";
    };
    EXPECT_EQ(parse(nested(MimeParser::kMaxDepth)).events, "B:|L:innermost|C|");
    EXPECT_EQ(failure(nested(MimeParser::kMaxDepth + 1)), "Syntax error: MIME parts nested deeper than 32 levels");
}

TEST(MimeParser, Scanners)
{
    auto trim = [](const char* s) { return str(MimeParser::Handler::trimWhiteSpace(StringDsc(s))); };
    EXPECT_EQ(trim(" \t a \r\n b  c "), "a b c");
    EXPECT_EQ(trim(""), "");
    StringParser p(SSTR("  tok(en) rest"));
    EXPECT_EQ(str(MimeParser::Handler::scanToken(p)), "tok");
    EXPECT_EQ(p.current(), '(');
    StringParser quoteInToken(SSTR(" a\"b c"));
    EXPECT_EQ(str(MimeParser::Handler::scanToken(quoteInToken)), "a");
    StringParser leadingQuote(SSTR("\"x: y"));
    EXPECT_EQ(str(MimeParser::Handler::parseHeaderName(leadingQuote)), "\"x");
    StringParser q(SSTR(" \"q\\\\x\" next"));
    EXPECT_EQ(str(MimeParser::Handler::scanQuotedOrToken(q)), "q\\x");
    EXPECT_EQ(str(q.remaining()), "next");
}

}  // namespace
