// Console responses: the commit with status line and headers, header
// replacement, deflated bodies and error answers.
#include <gtest/gtest.h>

#include <string>

#include "console/ConsoleTestSupport.h"
#include "console/HttpServletResponse.h"
#include "lang/Exception.h"

using namespace consoletest;

// Neither creating a response nor setting a header writes to its output; the head stays changeable
// until the commit. Here flushBuffer forces the commit with no body written, so the head must go
// out alone, ending in its empty line. Content-Type comes first and is text/html when nobody has
// set it.
TEST(HttpResponse, NothingWrittenStillSendsTheHead)
{
    TextOutput out;
    HttpServletResponse response(out);
    response.setHeader(SSTR("Cache-Control"), SSTR("no-cache"));
    EXPECT_FALSE(response.isCommitted());
    EXPECT_EQ(out.text, "");
    response.flushBuffer();
    EXPECT_TRUE(response.isCommitted());
    EXPECT_EQ(out.text, "HTTP/1.1 200 Ok\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n\r\n");
}

TEST(HttpResponse, HeadersAreReplacedWithoutRegardToCase)
{
    TextOutput out;
    HttpServletResponse response(out);
    response.setHeader(SSTR("Cache-Control"), SSTR("no-cache"));
    response.setHeader(SSTR("Connection"), SSTR("close"));
    // This differs from the first name only in case, so it must replace the stored value in place
    // instead of adding a second header.
    response.setHeader(SSTR("CACHE-CONTROL"), SSTR("public, max-age=300"));
    // Content-Type set by way of setHeader lands in the one content type of the response. That
    // keeps the count below at three: Content-Type, Cache-Control and Connection.
    response.setHeader(SSTR("content-type"), SSTR("text/css"));
    // Body output commits by itself: the text is parsed next without a flushBuffer, so head and
    // body must both have reached out by then.
    response.getOutputStream().print(SSTR("body"));
    Answer answer = parseAnswer(out.text);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 Ok");
    ASSERT_EQ(answer.headers.size(), 3u);
    EXPECT_EQ(answer.headers[0], std::make_pair(std::string("Content-Type"), std::string("text/css")));
    EXPECT_EQ(answer.count("Cache-Control"), 1u);
    EXPECT_EQ(answer.header("Cache-Control"), "public, max-age=300");
    EXPECT_EQ(answer.header("Connection"), "close");
    // The name goes out as first given.
    EXPECT_NE(out.text.find("\r\nCache-Control: public"), std::string::npos);
    EXPECT_EQ(answer.body, "body");
}

TEST(HttpResponse, NothingIsSentForHeadersAfterTheCommit)
{
    TextOutput out;
    HttpServletResponse response(out);
    response.setContentType(SSTR("text/xml"));
    ServletOutputStream& stream = response.getOutputStream();
    stream.println(SSTR("<a>"));
    // The first println has already sent the head, so these two setters must neither throw nor
    // write. Compare sendError, which throws in the same state.
    response.setHeader(SSTR("X-Late"), SSTR("1"));
    response.setContentType(SSTR("text/plain"));
    stream.write(SSTR("</a>"));
    response.flushBuffer();
    EXPECT_EQ(out.text, "HTTP/1.1 200 Ok\r\nContent-Type: text/xml\r\n\r\n<a>\r\n</a>");
}

TEST(HttpResponse, ControlBytesInHeadersBecomeBlanks)
{
    TextOutput out;
    HttpServletResponse response(out);
    // CR and LF each turn into one blank, so "a\r\nSet-Cookie: x=1" goes out as "a", two blanks
    // and the rest. If they were sent as they are, the value would end its line and start a header
    // of its own.
    response.setHeader(SSTR("X-Name"), SSTR("a\r\nSet-Cookie: x=1"));
    response.setContentType(SSTR("text/html\r\nX: y"));
    response.flushBuffer();
    EXPECT_EQ(out.text, "HTTP/1.1 200 Ok\r\nContent-Type: text/html  X: y\r\nX-Name: a  Set-Cookie: x=1\r\n\r\n");
}

TEST(HttpResponse, DeflatedBody)
{
    // The coding is compared as a whole word and without regard to case: DEFLATE compresses,
    // deflate2 does not. The header itself is sent as given, even where the body stays plain.
    struct Case {
        const char* encoding;
        bool deflated;
    } cases[] = {{"deflate", true}, {"DEFLATE", true}, {"deflate2", false}, {"gzip", false}};
    std::string text;
    // Many nearly equal lines compress well, so the limit of a quarter of the size below is met
    // with room to spare.
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i) + " of the answer\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        TextOutput out;
        HttpServletResponse response(out);
        response.setHeader(SSTR("Content-Encoding"), StringDsc(c.encoding));
        ServletOutputStream& stream = response.getOutputStream();
        // Two writes make the compressor carry its state from one to the next. The second takes
        // size minus half, so an odd length loses no byte.
        stream.write(StringDsc(text.data(), static_cast<int32_t>(text.size() / 2)));
        stream.write(StringDsc(text.data() + text.size() / 2, static_cast<int32_t>(text.size() - text.size() / 2)));
        // A compressor may hold output back until it is finished, so the answer is parsed only
        // after the flush.
        response.flushBuffer();
        Answer answer = parseAnswer(out.text);
        EXPECT_EQ(answer.header("Content-Encoding"), c.encoding);
        if (c.deflated) {
            EXPECT_LT(answer.body.size(), text.size() / 4);
            EXPECT_EQ(inflateRaw(answer.body), text);
        } else {
            EXPECT_EQ(answer.body, text);
        }
    }
}

TEST(HttpResponse, ErrorAnswers)
{
    // One message is treated in two ways. In the status line each control byte, tab included,
    // becomes a blank and markup stays. In the body markup is escaped, CR, LF and tab stay, and
    // \x01 turns into %01.
    struct Case {
        const char* message;
        int code;
        const char* expected;
    } cases[] = {
        {"Invalid URL (x)", 404,
         "HTTP/1.0 404 Invalid URL (x)\r\nContent-Type: text/html\r\n\r\n<html><body>Invalid URL (x)</body></html>\r\n"},
        {"a\r\nb<c>&\"d\"", 400,
         "HTTP/1.0 400 a  b<c>&\"d\"\r\nContent-Type: text/html\r\n\r\n"
         "<html><body>a\r\nb&lt;c&gt;&amp;&quot;d&quot;</body></html>\r\n"},
        {"t\tx\x01", 413, "HTTP/1.0 413 t x \r\nContent-Type: text/html\r\n\r\n<html><body>t\tx%01</body></html>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TextOutput out;
        HttpServletResponse response(out);
        // Neither this header nor the XML type may survive sendError: the expected answers carry
        // text/html alone.
        response.setHeader(SSTR("Cache-Control"), SSTR("no-cache"));
        response.setContentType(SSTR("text/xml"));
        response.sendError(c.code, StringDsc(c.message));
        EXPECT_TRUE(response.isCommitted());
        // The server's final flush adds nothing.
        response.flushBuffer();
        EXPECT_EQ(out.text, c.expected);
    }
}

TEST(HttpResponse, SendErrorAfterTheCommitThrows)
{
    TextOutput out;
    HttpServletResponse response(out);
    // A single byte of body is enough to commit the response.
    response.getOutputStream().write(SSTR("x"));
    try {
        response.sendError(404, SSTR("late"));
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(str(e.getMessage()), "sendError called on response already committed");
    }
    // The refused sendError must not have added anything to the answer already sent.
    EXPECT_EQ(out.text, "HTTP/1.1 200 Ok\r\nContent-Type: text/html\r\n\r\nx");

    // sendError commits too, so a second one on the same response is refused like one after body
    // output.
    TextOutput twice;
    HttpServletResponse again(twice);
    again.sendError(400, SSTR("first"));
    EXPECT_THROW(again.sendError(400, SSTR("second")), IllegalStateException);
}
