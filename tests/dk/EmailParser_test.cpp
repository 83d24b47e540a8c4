/*
 * Feeds text through LineSplitter into EmailParser and compares the handler calls, recorded as one
 * string, with the expected sequence. Since the number of write calls depends on how the input was
 * cut, body pieces are merged into lines before comparing. One test skips the splitter and checks
 * the pieces themselves.
 */
#include "dk/EmailParser.h"

#include <gtest/gtest.h>

#include <string>

#include "dk/DkTestSupport.h"
#include "io/LineSplitter.h"

namespace {

// Records the events as text: H[name|separator|value], E, w[text], l[text].
class Recorder : public EmailParser::Handler {
public:
    void handleHeader(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override
    {
        events += "H[" + str(name) + "|" + str(separator) + "|" + str(value) + "]";
    }
    void handleEndOfHeaders() override { events += "E"; }
    void write(const StringDsc& text) override { events += "w[" + str(text) + "]"; }
    void writeln(const StringDsc& text) override { events += "l[" + str(text) + "]"; }
    std::string events;
};

// The events for text split into lines, each line given in pieces.
std::string parse(const std::string& text, size_t chunk = 0)
{
    Recorder recorder;
    EmailParser parser(recorder);
    LineSplitter lines(parser);
    writeInChunks(lines, text, chunk);
    // Closing comes before the events are read, because it delivers what is still held: a last
    // header without a line end, or the end of headers for empty input.
    parser.close();
    return recorder.events;
}

// The events with write pieces merged into their lines.
std::string merged(const std::string& events)
{
    std::string out, pending;
    size_t i = 0;
    while (i < events.size()) {
        char kind = events[i];
        if (kind == 'w' || kind == 'l') {
            // The first "]" ends an event, so test messages must not contain that character.
            size_t end = events.find(']', i);
            // The 2 skips the kind letter and "[". For example "w[ab]w[cd]l[e]" collects "ab",
            // "cd" and "e" and comes out as "l[abcde]".
            pending += events.substr(i + 2, end - i - 2);
            if (kind == 'l') {
                out += "l[" + pending + "]";
                pending.clear();
            }
            i = end + 1;
        } else if (kind == 'H') {
            size_t end = events.find(']', i);
            out += events.substr(i, end - i + 1);
            i = end + 1;
        } else {
            out += kind;
            ++i;
        }
    }
    return out;
}

}  // namespace

TEST(EmailParserTest, EventsForMessages)
{
    // A line that is no valid header field ends the headers and becomes the first body line
    // itself, so "Two words: x" follows E. Values keep their folds and end in CRLF, even where the
    // input had a bare CR, a bare LF or no line end.
    const struct {
        std::string in;
        std::string events;
    } cases[] = {
        {"Subject: a\r\n b\r\n\r\n", "H[Subject|| a\r\n b\r\n]E"},
        {"To : x\r\nSubject:\r\n\r\nbody\r\n", "H[To| | x\r\n]H[Subject||\r\n]El[body]"},
        {"From: a\r\nTwo words: x\r\nmore\r\n", "H[From|| a\r\n]El[Two words: x]l[more]"},
        {"From: a\r\nTo: b", "H[From|| a\r\n]H[To|| b\r\n]E"},
        {"From: a\r\n\r\nlast", "H[From|| a\r\n]El[last]"},
        {"From: a\r\n\r\n\r\nx\r\n", "H[From|| a\r\n]El[]l[x]"},
        {"\r\nbody\r\n", "El[body]"},
        {"", "E"},
        {":x\r\nbody\r\n", "El[:x]l[body]"},
        {" lead: x\r\n", "El[ lead: x]"},
        {"From: a\nTo: b\rCc: c\r\n\nx\n", "H[From|| a\r\n]H[To|| b\r\n]H[Cc|| c\r\n]El[x]"},
        {"X\x01y: v\r\n\r\n", "H[X\x01y|| v\r\n]E"},
        {"From: a\r\nnocolon", "H[From|| a\r\n]El[nocolon]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.events, merged(parse(c.in)));
        // With pieces of one byte, CR and LF arrive in separate writes and must still count as one
        // line end.
        for (size_t chunk : {1, 2, 5})
            EXPECT_EQ(c.events, merged(parse(c.in, chunk))) << chunk;
    }
}

TEST(EmailParserTest, BodyPiecesPassThroughAsTheyCome)
{
    Recorder recorder;
    EmailParser parser(recorder);
    parser.writeln(SSTR("A: b"));
    // The empty line ends the headers; from here on text goes to the handler piece by piece.
    parser.writeln(StringDsc());
    parser.write(SSTR("ab"));
    parser.write(SSTR("cd"));
    parser.writeln(SSTR("e"));
    parser.write(SSTR("tail"));
    parser.close();
    // The unfinished "tail" has already been passed on, so close only adds the empty writeln that
    // completes its line.
    EXPECT_EQ("H[A|| b\r\n]Ew[ab]w[cd]l[e]w[tail]l[]", recorder.events);
}
