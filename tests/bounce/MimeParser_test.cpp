/*
 * Checks how MimeParser splits a message into header fields, parts and decoded lines, by recording
 * its callbacks and comparing them as text. parse() feeds a message to a parser whose context
 * makes recording handlers; they append to one Log, so the order of calls is checked along with
 * their data. H stands for a root header field, E for the end of the root header block, B for a
 * request for a body handler, L for a line and C for a close. failure() and events() turn a
 * ParseIOException into text, and oneShot() supplies the reference result for base64 split over
 * lines.
 */
#include "bounce/MimeParser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bounce/BounceFixture.h"
using bouncefix::crlf;
#include "net/Base64Decoder.h"
#include "net/Base64Encoder.h"
#include "support/ThrownText.h"

namespace {

using bouncefix::str;

struct Log {
    std::vector<std::string> events;
    // The bar follows each event, the last one too, so an empty line shows as "L:|" and can be
    // told from no line at all.
    std::string joined() const
    {
        std::string out;
        for (const std::string& e : events)
            out.append(e).append("|");
        return out;
    }
};

// Holds the Log by reference, so the Log has to outlive the parser and its handlers. The unfolded
// flag reaches the parser through needsUnfoldedContents(), which decides whether continuation
// lines are joined before writeln() gets them.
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
    // Name and value arrive separately and the "=" is added here, so the field "Subject:  a b " is
    // recorded as "H:Subject=a b".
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
        // A null handler means that nobody wants the root fields. The parser then runs without H
        // and E events, which keeps the expected strings of the body tests short.
        if (!_headers)
            return Ptr<MimeParser::HeaderHandler>();
        return Ptr<MimeParser::HeaderHandler>(new RecordingHeaders(_log));
    }
    Ptr<MimeParser::Handler> newBodyHandler(const CString& type) override
    {
        // Recorded before the type is looked at, so a part that gets no handler still leaves its B
        // event: text/skip gives "B:text/skip|" without an L or C.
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

// Holds copies of the results, since the parser and its log are gone once parse() returns.
struct Parsed {
    std::string events;
    std::string contentType;
    std::string reportType;
    bool finalBoundary;
};

// Runs one message through a new parser. A chunk of 0 writes the text in one piece; any other
// value cuts it every chunk bytes, wherever that falls in a line.
Parsed parse(const std::string& text, bool headers = false, bool unfolded = false, size_t chunk = 0)
{
    // Declared before the parser so that it is destroyed after it; the handlers write to it by
    // reference.
    Log log;
    MimeParser parser(Ptr<MimeParser::Context>(new RecordingContext(log, headers, unfolded)));
    // The step must not be 0, or the loop below could not advance.
    size_t step = chunk ? chunk : (text.empty() ? 1 : text.size());
    for (size_t i = 0; i < text.size(); i += step)
        parser.write(StringDsc(text.data() + i, static_cast<int32_t>(std::min(step, text.size() - i))));
    // Closing is part of the result: it delivers a last line that has no line end and closes the
    // handler still open, so the log is read only afterwards.
    parser.close();
    return {log.joined(), str(parser.getContentType()), str(parser.getReportType()), parser.isAtFinalBoundary()};
}

// Gives the message of the syntax error, or an empty string if the text parses. Other exception
// types are not caught and fail the calling test.
std::string failure(const std::string& text)
{
    try {
        parse(text);
    } catch (const MimeParser::ParseIOException& e) {
        // Checked here so that every expected syntax error is also tested for a status of 0.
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
    // In the last case the input ends inside the header block: closing still hands over the
    // unfinished field "From: y", but there is no E event and no body handler is asked for.
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.text, c.headers, c.unfolded).events, c.events) << c.name;
}

TEST(MimeParser, ContentTypeParametersOfTheRootPart)
{
    for (const char* value : {"Multipart/Report; report-type=delivery-status; boundary=b1",
                              "Multipart/Report; report-type=\"delivery-status\"; boundary=\"b1\"",
                              "Multipart/Report;report-type = delivery-status ;boundary=b1 (comment) x=y"}) {
        // The body is nothing but the closing delimiter of b1, so finalBoundary is true only if
        // the boundary was read properly from each spelling. The third one has blanks around "="
        // and ";", a comment and a further parameter after the value.
        Parsed p = parse(std::string("Content-Type: ") + value + "\r\n\r\n--b1--\r\n");
        EXPECT_EQ(p.contentType, "Multipart/Report") << value;
        EXPECT_EQ(p.reportType, "delivery-status") << value;
        EXPECT_TRUE(p.finalBoundary) << value;
    }
}

TEST(MimeParser, BoundariesPreambleEpilogueAndNesting)
{
    // Blanks after a delimiter are ignored. A line that starts with the delimiter and ends in "--"
    // is final whatever stands between, and one of the outer part also ends the inner part that is
    // still open.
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
    // The two multiparts ask for no handler, and preamble and epilogue leave no events; only the
    // leaf parts show.
    EXPECT_EQ(p.events, "B:text/a|L:a1|C|B:|L:i1|C|");
    EXPECT_TRUE(p.finalBoundary);
    // The same text in pieces of three bytes.
    EXPECT_EQ(parse(text, false, false, 3).events, p.events);
}

TEST(MimeParser, BoundaryDirectlyAfterAPartsHeaderBlock)
{
    // No empty line separates the root fields from "--b". The delimiter itself ends the header
    // block, so the E event still comes before the first part. The part's own Content-Type gives
    // no H event, because the header handler serves the root only.
    Parsed p = parse(crlf({"Content-Type: multipart/mixed;", " boundary=b", "--b", "Content-Type: text/x", "", "x", "--b--"}),
                     true);
    EXPECT_EQ(p.events, "H:Content-Type=multipart/mixed; boundary=b|E|B:text/x|L:x|C|");
    EXPECT_TRUE(p.finalBoundary);
}

TEST(MimeParser, UnterminatedMultipartStillClosesItsOpenPart)
{
    // Without "--b--" it is close() that delivers the C event, and finalBoundary stays false so
    // that a caller can notice the cut.
    Parsed p = parse(crlf({"Content-Type: multipart/mixed; boundary=b", "", "--b", "", "last"}));
    EXPECT_EQ(p.events, "B:|L:last|C|");
    EXPECT_FALSE(p.finalBoundary);
}

TEST(MimeParser, LaterContentTypeKeepsTheDelimiter)
{
    // The second Content-Type replaces the reported type but not the boundary taken from the
    // first, so the body is still split at "--b".
    Parsed p = parse(crlf({"Content-Type: multipart/mixed; boundary=b", "Content-Type: text/plain", "", "--b", "",
                           "x", "--b--"}));
    EXPECT_EQ(p.contentType, "text/plain");
    EXPECT_EQ(p.events, "B:|L:x|C|");
}

TEST(MimeParser, QuotedBoundaryEscapes)
{
    // After the C++ escapes the parameter reads "a\"b" in its quotes, which stands for the
    // boundary a"b.
    Parsed p = parse("Content-Type: multipart/mixed; boundary=\"a\\\"b\"\r\n\r\n--a\"b--\r\n");
    EXPECT_TRUE(p.finalBoundary);
    // Here the value ends right after a backslash, so the escape has no character to apply to.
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
    // Each text has a single error, and the message has to match in full, including the character
    // it quotes.
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.text), c.message) << c.text;
    // Parameters of a non-multipart type are not read.
    EXPECT_EQ(failure("Content-Type: text/plain; charset\r\n\r\n"), "");
}

TEST(MimeParser, HeaderWithoutColonShowsPositionAndDump)
{
    // "Subject" fills offsets 0 to 6 and the blank is skipped, so the colon is missed at offset 8,
    // the "t" of "this".
    std::string message = failure("Subject this\r\n\r\n");
    // rfind() with position 0 can match only at the start, which makes this a prefix test; the
    // dump that follows is left open.
    EXPECT_EQ(message.rfind("Syntax error in header name: ':' missing\nposition=0x8\n", 0), 0u) << message;
    EXPECT_NE(message.find("Subject this"), std::string::npos) << message;
}

TEST(MimeParser, HexDumpOfAHugeFieldIsCapped)
{
    // One million characters without a colon. The message has to name the full size while its dump
    // shows only a part of the field.
    std::string message = failure(std::string(1000000, 'a') + "\r\n\r\n");
    EXPECT_LT(message.size(), 2000u);
    EXPECT_NE(message.find("(1000000 bytes)"), std::string::npos);
}

TEST(MimeParser, NestingBeyondTheLimitFailsLikeASyntaxError)
{
    // Builds multiparts inside each other, the delimiter of each level being followed at once by
    // the header block of the next. The "x" after the number keeps one delimiter from being the
    // start of another: "--b1" would also begin "--b10", but "--b1x" does not begin "--b10x".
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "x\r\n\r\n--b" +
                    std::to_string(i) + "x\r\n";
        return text + "\r\ninnermost\r\n";
    };
    // The deepest permitted nesting and the first one beyond it are both tried. The expected
    // message has the 32 written out, so it has to follow a change of kMaxDepth.
    EXPECT_EQ(parse(nested(MimeParser::kMaxDepth)).events, "B:|L:innermost|C|");
    EXPECT_EQ(failure(nested(MimeParser::kMaxDepth + 1)), "Syntax error: MIME parts nested deeper than 32 levels");
}

// ---- streaming decoders and bounds

const std::string kBase64Part = "Content-Transfer-Encoding: base64\r\n\r\n";
const std::string kQpPart = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";

// Ends each entry with CRLF, so an empty entry becomes an empty line in the body.
std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// The events of a part, or "!" and the message of its syntax error.
std::string events(const std::string& text, size_t chunk = 0)
{
    // The leading "!" keeps an error apart from any event list, so results and refusals can be
    // compared with the same EXPECT_EQ.
    try {
        return parse(text, false, false, chunk).events;
    } catch (const MimeParser::ParseIOException& e) {
        return "!" + str(e.getMessage());
    }
}

// What decoding the whole text at once gives, as events of a plain part.
std::string oneShot(const std::string& text)
{
    String decoded;
    // The decoder reports bad input with two exception types. Both are turned into the form
    // events() gives for a ParseIOException, so the texts of the messages have to agree as well.
    try {
        decoded = Base64Decoder::decode(StringDsc(text.data(), static_cast<int32_t>(text.size())));
    } catch (const ParseException& e) {
        return "!" + str(e.getMessage());
    } catch (const IllegalArgumentException& e) {
        return "!" + str(e.getMessage());
    }
    // The decoded bytes go through the parser as the body of a part without header fields, so both
    // sides of a comparison are cut into lines by the same rules.
    return events("\r\n" + str(decoded));
}

// A base64 part gives what decoding its whole text at once gives, wherever
// its lines break: leftover characters and padding carried between lines,
// refusals kept.
TEST(MimeParser, Base64SplitAnywhereDecodesAsTheWholeText)
{
    // In the second case "QU" waits for "JD" to complete the group QUJD, which is "ABC", and "RA"
    // then waits for "==" to give "D". Other cases put padding too early, too late or in excess,
    // or stop inside a group.
    const std::vector<std::vector<std::string>> cases = {
        {"QUJD", "RA=="},        {"QU", "JDRA", "=="},   {"QUJDRA=", "="},     {"Q", "U", "J", "D"},
        {"QUJD", "=="},          {"QUJD", "="},          {"QUJ=", "="},        {"QUJD", "=", "A"},
        {"QQ==", "QQ=="},        {"=QUJD"},              {"QUJ", "D!"},        {"QUJDR"},
        {"bGluZTEK", "", "bGlu"}, {"QUJD", "RA=", "=", "="}, {"", "=="},        {"Q", "==", "Q"},
    };
    for (const auto& lines : cases) {
        std::string whole;
        for (const std::string& line : lines)
            whole += line;
        EXPECT_EQ(events(kBase64Part + joinLines(lines)), oneShot(whole)) << whole;
    }
    // Random texts, one family with padding, one with a foreign character,
    // in random lines.
    std::mt19937 random(117);
    for (const char* alphabet : {"QUJw+/=", "QUJw+/!"}) {
        for (int n = 0; n < 3000; ++n) {
            std::string whole(random() % 14, ' ');
            for (char& c : whole)
                c = alphabet[random() % 7];
            std::vector<std::string> lines;
            for (size_t at = 0; at < whole.size();) {
                // The length may be 0, which puts an empty line between others; the loop still
                // ends because later draws advance.
                size_t length = std::min<size_t>(random() % 6, whole.size() - at);
                lines.push_back(whole.substr(at, length));
                at += length;
            }
            EXPECT_EQ(events(kBase64Part + joinLines(lines)), oneShot(whole)) << whole;
        }
    }
}

TEST(MimeParser, Base64LongTextInAnyLineWidth)
{
    std::mt19937 random(5);
    std::string bytes(20000, ' ');
    // About one byte in 64 is a line feed, so the decoded text has many lines of uneven length.
    for (char& c : bytes)
        c = static_cast<char>(random() % 64 == 0 ? '\n' : 'a' + random() % 26);
    // These six bytes bring the total to 20,006, which is not a multiple of three, so the encoded
    // text ends in padding.
    bytes += "\r\nlast";
    const std::string encoded = str(Base64Encoder::encode(StringDsc(bytes.data(), static_cast<int32_t>(bytes.size()))));
    const std::string expected = events("\r\n" + bytes);
    // Writes of 777 bytes meet both extremes: at width 1 one write holds about 259 lines, and at
    // width 5000 one line spans several writes.
    for (size_t width : {1, 3, 76, 4095, 5000}) {
        std::vector<std::string> lines;
        for (size_t at = 0; at < encoded.size(); at += width)
            lines.push_back(encoded.substr(at, width));
        EXPECT_EQ(events(kBase64Part + joinLines(lines), 777), expected) << width;
    }
}

// The decoded lines reach the handler while the part is still being read.
TEST(MimeParser, Base64IsDecodedAsItComes)
{
    Log log;
    MimeParser parser(Ptr<MimeParser::Context>(new RecordingContext(log, false, false)));
    // Six bytes encode to eight characters without padding, so 2,000 copies in a row still form
    // one valid base64 text.
    std::string line = str(Base64Encoder::encode(SSTR("a lin\n"))) + "\r\n";
    parser.write(StringDsc(kBase64Part.data(), static_cast<int32_t>(kBase64Part.size())));
    for (int i = 0; i < 2000; ++i)
        parser.write(StringDsc(line.data(), static_cast<int32_t>(line.size())));
    // Asked before close(). The bound is half of the lines written, which leaves the decoder free
    // to hold some back but not to wait for the end.
    EXPECT_GE(log.events.size(), 1000u);
    EXPECT_EQ(log.events.back(), "L:a lin");
    parser.close();
    // One B event, 2,000 lines and one C event.
    EXPECT_EQ(log.events.size(), 2002u);
    EXPECT_EQ(log.events.back(), "C");
}

// A soft break may cut an escape; the joined line decodes as the whole text,
// and a broken escape is refused where it ends.
TEST(MimeParser, QuotedPrintableEscapesAcrossSoftBreaks)
{
    // In the second case "==" loses its last "=" as the soft break and leaves "="; joined with "4"
    // and "1x" this is "=41x", which decodes to "Ax". Where the text ends after "=4", the refusal
    // comes for want of a second digit.
    const struct {
        std::vector<std::string> lines;
        const char* events;
    } cases[] = {
        {{"ab=4=", "1cd"}, "B:|L:abAcd|C|"},
        {{"==", "4=", "1x"}, "B:|L:Ax|C|"},
        {{"=", "=", "x"}, "B:|L:x|C|"},
        {{"a=3D=", "=3D"}, "B:|L:a==|C|"},
        {{"ab=4="}, "!Input too short for hex byte"},
        {{"ab=4=", "x"}, "!Illegal character 'x' in hex byte"},
        {{"ab=", "=4"}, "!Input too short for hex byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(events(kQpPart + joinLines(c.lines)), c.events) << c.lines[0];
}

// Lines, folded fields and soft-broken lines are cut at the bound, the cut
// marked, and the rest of them dropped; what follows is read as before.
TEST(MimeParser, LinesAndJoinedFieldsAreBounded)
{
    // The mark is added after the first kMaxLineBytes bytes, so a handler can receive a line
    // longer than the bound by the length of the mark.
    const int32_t bound = MimeParser::kMaxLineBytes;
    const std::string cut = std::string(MimeParser::kCutMark);
    const std::string full(bound, 'a');
    const std::string piece(1000, 'a');
    std::string longLine = "\r\n" + full + "aaaa\r\nnext\r\n";
    EXPECT_EQ(events(longLine), "B:|L:" + full + cut + "|L:next|C|");
    // The same line arriving in pieces.
    EXPECT_EQ(events(longLine, 4096), "B:|L:" + full + cut + "|L:next|C|");

    std::string folded = "X: a";
    std::string softBroken = kQpPart;
    std::string unfolded = "\r\nX: a";
    // The 1,100 pieces of 1,000 bytes have to exceed kMaxLineBytes in total; a higher bound needs
    // more of them, or nothing would be cut.
    for (int i = 0; i < 1100; ++i) {
        folded += "\r\n " + piece.substr(1);
        unfolded += "\r\n\t" + piece.substr(1);
        softBroken += piece + "=\r\n";
    }
    // One space for each continuation line's blank: the field is "a" and
    // 1,100 times " " and 999 "a".
    std::string expectedField = "a";
    // The bound applies to the joined field with its name. "X: " takes three bytes of it, which
    // leaves bound - 3 for the value.
    while (expectedField.size() < static_cast<size_t>(bound - 3))
        expectedField += " " + piece.substr(1);
    expectedField = expectedField.substr(0, bound - 3) + cut;
    EXPECT_EQ(parse(folded + "\r\nY: b\r\n\r\n", true).events,
              "H:X=" + expectedField + "|H:Y=b|E|B:|C|");
    EXPECT_EQ(parse(unfolded + "\r\nY: b\r\n", false, true).events,
              "B:|L:X: " + expectedField + "|L:Y: b|C|");
    // The word "tail" still belongs to the overlong line and is dropped with the rest of it;
    // "next" shows that reading resumes after the line end.
    EXPECT_EQ(events(softBroken + "tail\r\nnext\r\n"), "B:|L:" + full + cut + "|L:next|C|");

    // Decoded base64 without a line end (whole groups: no padding before
    // the last line).
    const std::string bytes(bound + 101, 'd');
    const std::string encoded = str(Base64Encoder::encode(StringDsc(bytes.data(), static_cast<int32_t>(bytes.size()))));
    std::string part = kBase64Part;
    for (size_t at = 0; at < encoded.size(); at += 76)
        part += encoded.substr(at, 76) + "\r\n";
    // The encoded line feed ends the overlong line, so "next" is delivered whole.
    part += str(Base64Encoder::encode(SSTR("\nnext"))) + "\r\n";
    EXPECT_EQ(events(part), "B:|L:" + std::string(bound, 'd') + cut + "|L:next|C|");
}

TEST(MimeParser, Scanners)
{
    auto trim = [](const char* s) { return str(MimeParser::Handler::trimWhiteSpace(StringDsc(s))); };
    // Runs of blanks and line ends shrink to one space, and those at either end go.
    EXPECT_EQ(trim(" \t a \r\n b  c "), "a b c");
    EXPECT_EQ(trim(""), "");
    StringParser p(SSTR("  tok(en) rest"));
    EXPECT_EQ(str(MimeParser::Handler::scanToken(p)), "tok");
    // The scanner skips leading blanks and stops in front of "(", which it leaves unread for its
    // caller.
    EXPECT_EQ(p.current(), '(');
    StringParser quoteInToken(SSTR(" a\"b c"));
    EXPECT_EQ(str(MimeParser::Handler::scanToken(quoteInToken)), "a");
    StringParser leadingQuote(SSTR("\"x: y"));
    // A quote ends a token, but in a header name it is an ordinary character, so the name here is
    // the quote and the x.
    EXPECT_EQ(str(MimeParser::Handler::parseHeaderName(leadingQuote)), "\"x");
    StringParser q(SSTR(" \"q\\\\x\" next"));
    EXPECT_EQ(str(MimeParser::Handler::scanQuotedOrToken(q)), "q\\x");
    // The blank after the closing quote has been consumed too.
    EXPECT_EQ(str(q.remaining()), "next");
}

}  // namespace
