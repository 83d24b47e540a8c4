// Console requests: the request line, the query, the headers read, the
// bounds on what a client may send, and URL-encoded and multipart bodies.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "console/ConsoleTestSupport.h"
#include "console/HttpServletRequest.h"
#include "console/ServletException.h"
#include "lang/StringParser.h"

using namespace consoletest;

namespace {

// The parameters as name (as first spelt) to value.
std::map<std::string, std::string> paramsOf(const HttpServletRequest& request)
{
    std::map<std::string, std::string> params;
    // Each value is fetched through getParameter, as a servlet would do it. The map itself is
    // case-sensitive, so A=1&a=2 has to be expected as the single entry A with the value 2.
    for (Ptr<Iterator<String>> names = request.getParameterNames(); names->hasNext();) {
        String name = names->next();
        params[str(name)] = str(request.getParameter(name)->getString());
    }
    return params;
}

// A POST with the given content type and body, its Content-Length exact.
std::string post(const std::string& contentType, const std::string& body, const std::string& target = "/p")
{
    // The length is the number of bytes in body, so anything placed after the last MIME delimiter
    // is counted too. Tests of a wrong or absent length write their request by hand.
    return "POST " + target + " HTTP/1.1\r\nContent-Type: " + contentType + "\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The boundary is always XyZ, so the delimiter lines in the given body are "--XyZ" and, at the
// end, "--XyZ--".
std::string multipart(const std::string& body) { return post("multipart/form-data; boundary=XyZ", body); }

using Params = std::map<std::string, std::string>;

}  // namespace

TEST(HttpRequestLine, MethodPathFullUrlAndQuery)
{
    // Blanks separate the words, several count as one, and whatever follows the second word is
    // ignored: "/p?q=1 2 HTTP/1.1" gives only q=1. A missing target is an empty one, not an error.
    // The method keeps its spelling and the path keeps its escapes, as %74 shows, while the
    // query's parameters are decoded.
    struct Case {
        const char* line;
        const char* method;
        const char* uri;
        const char* fullUrl;
        Params params;
    } cases[] = {
        {"GET /status?format=xml&maxItems=5 HTTP/1.1", "GET", "/status", "/status?format=xml&maxItems=5",
         {{"format", "xml"}, {"maxItems", "5"}}},
        {"GET /status", "GET", "/status", "/status", {}},
        {"Get /a?b HTTP/1.0", "Get", "/a", "/a?b", {{"b", ""}}},
        {"GET   /x HTTP/1.1", "GET", "/x", "/x", {}},
        {"GET", "GET", "", "", {}},
        {"GET /p?q=1 2 HTTP/1.1", "GET", "/p", "/p?q=1", {{"q", "1"}}},
        {"GET /sta%74us HTTP/1.1", "GET", "/sta%74us", "/sta%74us", {}},
        {"PUT //status/?a=%C3%A9 junk words", "PUT", "//status/", "//status/?a=%C3%A9", {{"a", "\xC3\xA9"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The second CR LF is the empty line that ends the headers.
        auto request = requestOf(std::string(c.line) + "\r\n\r\n");
        EXPECT_EQ(str(request->getMethod()), c.method);
        EXPECT_EQ(str(request->getRequestURI()), c.uri);
        EXPECT_EQ(str(request->getRequestFullURL()), c.fullUrl);
        EXPECT_EQ(paramsOf(*request), c.params);
        EXPECT_EQ(request->getRemoteAddr(), IpAddress(StringDsc("127.0.0.1")));
    }
}

TEST(HttpRequestLine, QueryDecoding)
{
    // A repeated name keeps its first spelling and takes the last value. A broken escape ends the
    // text it stands in, up to the next separator: x=%zz1&y=2 loses the 1 but still yields y. A
    // second equals sign is dropped, so a=b=c gives "bc". A pair whose name comes out empty, such
    // as =1 or %zz=v, is left out.
    struct Case {
        const char* query;
        Params params;
    } cases[] = {
        {"a=1&a=2", {{"a", "2"}}},
        {"A=1&a=2", {{"A", "2"}}},
        {"x=%41%2", {{"x", "A"}}},
        {"x=%zz1&y=2", {{"x", ""}, {"y", "2"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"a=b=c", {{"a", "bc"}}},
        {"=1&b&&", {{"b", ""}}},
        {"a=%3d%26%2B", {{"a", "=&+"}}},
        {"n=%4", {{"n", ""}}},
        {"x=%&y=1", {{"x", ""}, {"y", "1"}}},
        {"%41%62=v", {{"Ab", "v"}}},
        {"%zz=v&k=w", {{"k", "w"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto request = requestOf(std::string("GET /q?") + c.query + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(paramsOf(*request), c.params);
    }
}

TEST(HttpRequestLine, ParameterLookupIgnoresCase)
{
    auto request = requestOf("GET /q?Format=xml HTTP/1.1\r\n\r\n");
    // The check is fatal because the next line uses the pointer.
    ASSERT_TRUE(request->getParameter(SSTR("FORMAT")));
    EXPECT_EQ(str(request->getParameter(SSTR("format"))->getString()), "xml");
    // The whole name has to match, so a longer name that begins the same way finds nothing.
    EXPECT_FALSE(request->getParameter(SSTR("formats")));
}

TEST(HttpRequestLine, RefusedLines)
{
    // The text is a std::string so that one case can hold a NUL. That case passes its length, less
    // one for the literal's own terminator, as a plain conversion would stop at the NUL.
    struct Case {
        std::string raw;
        const char* message;
    } cases[] = {
        {"", "Protocol error: empty request"},
        {"\r\n", "Protocol error: empty request"},
        {"\n\r\n", "Protocol error: empty request"},
        {std::string("GET /a\x01z HTTP/1.1\r\n\r\n"), "Invalid character in request line"},
        {"GET /a\rz HTTP/1.1\r\n\r\n", "Invalid character in request line"},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", "Invalid character in request line"},
        {"GET\t/a HTTP/1.1\r\n\r\n", "Invalid character in request line"},
        {std::string("GET /a\0b HTTP/1.1\r\n\r\n", sizeof "GET /a\0b HTTP/1.1\r\n\r\n" - 1),
         "Invalid character in request line"},
        {"GET /a\x1b[2J HTTP/1.1\r\n\r\n", "Invalid character in request line"},
    };
    // A tab does not separate words and a CR is accepted only as part of the line end, so both are
    // refused inside the line. Input without a single byte counts as an empty request, just as an
    // empty first line does.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        // servletFailure returns the exception's message and status. When nothing is thrown the
        // message is empty, which other tests use as the sign of success.
        auto failure = servletFailure([&] { requestOf(c.raw); });
        EXPECT_EQ(failure.first, c.message);
        EXPECT_EQ(failure.second, 400);
    }
    // Bytes above 127 are not control bytes.
    EXPECT_EQ(str(requestOf("GET /\xC3\xA9 HTTP/1.1\r\n\r\n")->getRequestURI()), "/\xC3\xA9");
}

TEST(HttpRequestHeaders, AcceptEncoding)
{
    // Header names match in any case but only as a whole, and so do the codings: "deflated" and
    // "x-gzip" do not count. Blanks and tabs around a coding are skipped. A coding with a
    // parameter is not recognised, so "gzip;q=1, deflate" accepts deflate alone.
    struct Case {
        const char* header;
        bool deflate;
        bool gzip;
    } cases[] = {
        {"Accept-Encoding: gzip, deflate", true, true},
        {"accept-encoding: gzip, deflate", true, true},
        {"Accept-Encoding: deflate;q=0.5", false, false},
        {"Accept-Encoding: gzip;q=1, deflate", true, false},
        {"Accept-Encoding:\tDEFLATE ,GZip", true, true},
        {"Accept-Encoding: identity", false, false},
        {"Accept-Encoding: x-gzip, deflated", false, false},
        {"Accept-Encoding:", false, false},
        {"Accept-Encodings: gzip, deflate", false, false},
        {"X-Other: gzip, deflate", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        auto request = requestOf(std::string("GET / HTTP/1.1\r\n") + c.header + "\r\n\r\n");
        EXPECT_EQ(request->acceptsDeflate(), c.deflate);
        EXPECT_EQ(request->acceptsGzip(), c.gzip);
    }
}

TEST(HttpRequestHeaders, BadContentLength)
{
    // The value is checked while the headers are read, so even a GET, whose body is never read, is
    // refused for a bad one.
    struct Case {
        const char* value;
        const char* message;
        int status;
    } cases[] = {
        {"12x", "trailing characters after value", 400},
        {"-1", "unsigned number expected", 400},
        {"abc", "number missing", 400},
        {"", "number missing", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto failure = servletFailure(
            [&] { requestOf(std::string("GET / HTTP/1.1\r\nContent-Length: ") + c.value + "\r\n\r\n"); });
        EXPECT_EQ(failure.first, c.message);
        EXPECT_EQ(failure.second, c.status);
    }
    // A blank or ";" ends the value; what follows is not looked at. A body
    // length too large for 32 bits matters only when a body is read.
    EXPECT_EQ(servletFailure([] { requestOf("GET / HTTP/1.1\r\nContent-Length: 12 x\r\n\r\n"); }).first, "");
    // The same length on a POST is refused with status 413 in BodyWithContentLength, once the body
    // is asked for.
    EXPECT_EQ(servletFailure([] { requestOf("GET / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"); }).first,
              "");
}

TEST(HttpRequestHeaders, HeadersEndAtTheClientsCloseOrAnEmptyLine)
{
    // LF alone ends lines too, and the headers may end with the input.
    auto request = requestOf("GET /a?x=1 HTTP/1.1\nHost: h\n");
    EXPECT_EQ(paramsOf(*request), (Params{{"x", "1"}}));
    // A last line cut by the client's close is the reader's error.
    EXPECT_THROW(requestOf("GET / HTTP/1.1\r\nHost: h"), SocketEOFException);
    // The request line needs its line end as well. Only input that is entirely empty is reported
    // as an empty request.
    EXPECT_THROW(requestOf("GET / HTTP/1.1"), SocketEOFException);
}

TEST(HttpRequestBounds, HeaderBytes)
{
    const std::string requestLine = "GET / HTTP/1.1\r\n";
    // One long header line fills the bound exactly, the empty line included.
    auto withHeaderBytes = [&](int32_t total) {
        // The 3 is the length of "X: " and the 4 that of the two closing CR LF, so the headers
        // come to exactly total bytes. The short body added below lies outside that count.
        std::string filler(static_cast<size_t>(total) - requestLine.size() - 3 - 4, 'a');
        return requestLine + "X: " + filler + "\r\n\r\n" + "a=1\r\n";
    };
    std::string exact = withHeaderBytes(HttpServletRequest::maxHeaderBytes);
    // This checks the helper's own arithmetic. The closing CR LF pair starts 4 bytes before the
    // end of the headers.
    ASSERT_EQ(exact.find("\r\n\r\n") + 4, static_cast<size_t>(HttpServletRequest::maxHeaderBytes));
    EXPECT_EQ(servletFailure([&] { requestOf(exact); }).first, "");
    // A single byte more is refused, so the bound itself is the last size that passes.
    auto over = servletFailure([&] { requestOf(withHeaderBytes(HttpServletRequest::maxHeaderBytes + 1)); });
    EXPECT_EQ(over, std::make_pair(std::string("Request header too large"), 400));

    // Header lines that reach the bound exactly, the empty line beyond it.
    std::string noEnd = withHeaderBytes(HttpServletRequest::maxHeaderBytes + 2);
    // With two bytes over, the request line and the X line fill the bound and only the closing CR
    // LF exceeds it. The refusal shows that the empty line is counted too.
    EXPECT_EQ(servletFailure([&] { requestOf(noEnd); }).first, "Request header too large");
    // A request line alone beyond the bound.
    std::string longLine = "GET /" + std::string(HttpServletRequest::maxHeaderBytes, 'x') + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(servletFailure([&] { requestOf(longLine); }).first, "Request header too large");
}

TEST(HttpRequestBounds, HeaderLines)
{
    // The count covers the header lines alone, without the request line and the empty line. The
    // lines are kept short so that this bound is met and not the one on bytes, as the message
    // confirms.
    auto withLines = [](int lines) {
        std::string raw = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < lines; ++i)
            raw += "X-" + std::to_string(i) + ": v\r\n";
        return raw + "\r\n";
    };
    EXPECT_EQ(servletFailure([&] { requestOf(withLines(HttpServletRequest::maxHeaderLines)); }).first, "");
    auto over = servletFailure([&] { requestOf(withLines(HttpServletRequest::maxHeaderLines + 1)); });
    EXPECT_EQ(over, std::make_pair(std::string("Too many header lines"), 400));
}

TEST(HttpRequestBounds, BodyWithContentLength)
{
    const int32_t max = HttpServletRequest::maxBodyBytes;
    // The name and the equals sign take two bytes, so the body has exactly max bytes. It needs no
    // line end, because its length is declared.
    std::string value(static_cast<size_t>(max) - 2, 'v');
    auto request = requestOf(post("application/x-www-form-urlencoded", "a=" + value));
    EXPECT_EQ(request->getParameter(SSTR("a"))->length(), max - 2);

    // Too large: refused before any byte of the body is read.
    struct Case {
        // The values surround the limits of 32-bit numbers: 2147483647 is the largest signed one,
        // 2147483648 the first beyond it and 4294967295 the largest unsigned one. Taken as signed,
        // the last would be -1 and pass a plain "greater than" test, so all of them must be judged
        // by their true size.
        const char* length;
    } cases[] = {{"33554433"}, {"2147483647"}, {"2147483648"}, {"4294967295"}, {"99999999999"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string head = std::string("POST /p HTTP/1.1\r\nContent-Length: ") + c.length + "\r\n\r\n";
        Ptr<StringRequestReader> reader(new StringRequestReader(head + "a=1\r\n"));
        // The request is built outside the checked call, which shows that the headers alone are
        // accepted and the refusal comes from readBody.
        HttpServletRequest parsed(reader, IpAddress());
        auto failure = servletFailure([&] { parsed.readBody(); });
        EXPECT_EQ(failure, std::make_pair(std::string("Request body too large"), 413));
        // The reader still stands at the end of the headers, so no body byte was consumed.
        EXPECT_EQ(reader->position(), head.size());
    }
}

TEST(HttpRequestBounds, BodyWithoutContentLength)
{
    const size_t max = static_cast<size_t>(HttpServletRequest::maxBodyBytes);
    std::string head = "POST /p HTTP/1.1\r\n\r\n";
    // Two bytes for "a=", max - 3 for the value and one for the line feed make exactly max. The
    // line feed stays in the value, hence the expected length of max - 2.
    std::string fits = "a=" + std::string(max - 3, 'v') + "\n";
    auto request = requestOf(head + fits);
    EXPECT_EQ(request->getParameter(SSTR("a"))->length(), static_cast<int32_t>(max - 2));

    // One more v makes max + 1 bytes, the smallest body that is too large.
    std::string over = "a=" + std::string(max - 2, 'v') + "\n";
    EXPECT_EQ(servletFailure([&] { requestOf(head + over); }),
              std::make_pair(std::string("Request body too large"), 413));
    // A body that ends with the client's close inside a line.
    EXPECT_THROW(requestOf(head + "a=1"), SocketEOFException);
}

TEST(HttpRequestBody, ReadOnlyWhenAskedAndOnlyForPost)
{
    // The declared length of 7 is exactly that of "a=body\n".
    std::string head = "POST /p?q=1&a=query HTTP/1.1\r\nContent-Length: 7\r\n\r\n";
    Ptr<StringRequestReader> reader(new StringRequestReader(head + "a=body\n"));
    HttpServletRequest request(reader, IpAddress());
    // The constructor reads the headers only.
    EXPECT_EQ(reader->position(), head.size());
    EXPECT_EQ(paramsOf(request), (Params{{"q", "1"}, {"a", "query"}}));
    // Reading the body adds to the parameters of the query: the body's a replaces the earlier one,
    // its line feed included, and q is left alone.
    request.readBody();
    EXPECT_EQ(paramsOf(request), (Params{{"q", "1"}, {"a", "body\n"}}));
    // A second call must do nothing. It would otherwise wait for input that belongs to no body, so
    // the position has to stay 7 bytes past the headers.
    request.readBody();
    EXPECT_EQ(reader->position(), head.size() + 7);

    // A GET's body is never read.
    std::string getHead = "GET /p HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    Ptr<StringRequestReader> getReader(new StringRequestReader(getHead + "a=1\n"));
    HttpServletRequest get(getReader, IpAddress());
    get.readBody();
    EXPECT_EQ(getReader->position(), getHead.size());
    EXPECT_EQ(paramsOf(get), Params{});
}

TEST(HttpRequestBody, UrlEncodedTakesOneLine)
{
    // The body ends with its first line even if the declared length goes on, so b=2 on a second
    // line is not seen. The line end itself becomes part of the last value, giving "1\r\n".
    struct Case {
        std::string body;
        Params params;
    } cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1\r\nb=2", {{"a", "1\r\n"}}},
        {"x=%41+b", {{"x", "A b"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(paramsOf(*requestOf(post("application/x-www-form-urlencoded", c.body))), c.params);
    }
    // Any media type other than multipart/form-data is read as URL-encoded.
    EXPECT_EQ(paramsOf(*requestOf(post("text/plain", "k=v"))), (Params{{"k", "v"}}));
    // The method is compared without regard to case, and a POST that names no content type at all
    // is read as URL-encoded too.
    EXPECT_EQ(paramsOf(*requestOf("post /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nk=v")), (Params{{"k", "v"}}));
}

TEST(HttpRequestMime, FormFields)
{
    // The preamble is skipped up to the first delimiter, and delimiters match in any case, as
    // --xyz shows. Headers may end in CR LF or LF alone, and a field name may be quoted or bare
    // and stand after the filename. The part without a name and the one that is not form-data are
    // read past without leaving a parameter.
    std::string body =
        "preamble\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"crlf\"\r\n"
        "\r\n"
        "one\r\ntwo\r\n"
        "\r\n"
        "--xyz\r\n"
        "Content-Disposition: form-data; name=\"replaced\"\r\n"
        "\r\n"
        "first\r\n"
        "--XyZ\r\n"
        "content-disposition: form-data; filename=\"f.txt\"; name=lf\n"
        "Content-Type: text/plain\n"
        "Content-Transfer-Encoding: binary\n"
        "\n"
        "a\nb\r\nc\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; filename=\"nameless\"\r\n"
        "\r\n"
        "dropped\r\n"
        "--XyZ\r\n"
        "Content-Disposition: attachment; name=\"skipped\"\r\n"
        "X-Other: 1\r\n"
        "\r\n"
        "skipped body\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"empty\"\r\n"
        "\r\n"
        "\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"REPLACED\"\r\n"
        "\r\n"
        "second\r\n"
        "--XyZ--\r\n";
    // This text lies within the declared length but after the closing delimiter.
    std::string epilogue = "not read";
    std::string raw = multipart(body + epilogue);
    Ptr<StringRequestReader> reader;
    auto request = requestOf(raw, &reader);
    // The line end just before a delimiter belongs to the delimiter and only that one is removed:
    // crlf keeps the CR LF after "two", and empty, with nothing but that line end, is "". REPLACED
    // meets the earlier field in another case, so the first spelling stays with the second value.
    EXPECT_EQ(paramsOf(*request), (Params{{"crlf", "one\r\ntwo\r\n"}, {"replaced", "second"}, {"lf", "a\nb\r\nc"}, {"empty", ""}}));
    // Reading stops right behind the closing delimiter line and leaves the epilogue in the reader.
    EXPECT_EQ(reader->position(), raw.size() - epilogue.size());
}

TEST(HttpRequestMime, QueryAndBodyShareTheParameters)
{
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nfrom body\r\n--XyZ--\r\n";
    auto request = requestOf(post("multipart/form-data; boundary=XyZ", body, "/p?a=query&b=2"));
    // The body is read after the query, so its a wins, and b, which it does not name, keeps the
    // value from the query.
    EXPECT_EQ(paramsOf(*request), (Params{{"a", "from body"}, {"b", "2"}}));
}

TEST(HttpRequestMime, Boundaries)
{
    // The delimiter is "--" and the boundary once its quotes and backslashes are resolved:
    // \"a\\\"b\" in the source stands for a"b. Within quotes a blank or a semicolon is part of the
    // boundary. It may stand before or after other parameters, and its name and the media type
    // match in any case.
    struct Case {
        const char* contentType;
        const char* delimiter;
    } cases[] = {
        {"multipart/form-data; boundary=\"a\\\"b\"", "--a\"b"},
        {"Multipart/Form-Data;boundary=plain;charset=x", "--plain"},
        {"multipart/form-data; charset=x; BOUNDARY=\"q ;x\"", "--q ;x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        std::string body = std::string(c.delimiter) + "\r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n"
                           + c.delimiter + "--\r\n";
        EXPECT_EQ(paramsOf(*requestOf(post(c.contentType, body))), (Params{{"f", "v"}}));
    }
    // A later Content-Type without a boundary keeps the earlier boundary.
    std::string body = "--k\r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n--k--\r\n";
    // The boundary comes from the first of the two headers and the media type from the second. The
    // body can be read only if both are kept.
    std::string raw = "POST / HTTP/1.1\r\nContent-Type: text/plain; boundary=k\r\nContent-Type: multipart/form-data\r\n"
                      "Content-Length: "
                      + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(paramsOf(*requestOf(raw)), (Params{{"f", "v"}}));
}

TEST(HttpRequestMime, Failures)
{
    // Trailing blanks keep a line from opening the first part, so that case ends like a body
    // without parts. The content may also run out after a part, within its headers, in a skipped
    // part or at once. The declared length marks the end here, so these are errors of status 400,
    // not the reader's end-of-input error. The binary encoding is accepted elsewhere, 8bit is not.
    // The last case fails in the header, where a backslash has nothing after it.
    struct Case {
        std::string raw;
        const char* message;
    } cases[] = {
        {multipart("--XyZ  \r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n--XyZ--\r\n"),
         "Premature end of MIME content"},
        {multipart("--XyZ\r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n"), "Premature end of MIME content"},
        {multipart("--XyZ\r\nContent-Disposition: form-data; name=f\r\n"), "Premature end of MIME content"},
        {multipart("--XyZ\r\nContent-Disposition: attachment\r\n\r\nv\r\n"), "Premature end of MIME content"},
        {multipart(""), "Premature end of MIME content"},
        {multipart("--XyZ\r\nContent-Disposition: form-data; name=f\r\nContent-Transfer-Encoding: 8bit\r\n\r\nv\r\n"
                   "--XyZ--\r\n"),
         "Unsupported 8bit encoding in HTTP request"},
        {multipart("--XyZ\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\nv\r\n--XyZ--\r\n"),
         "Unsupported multipart/mixed Content-Type in HTTP request"},
        {post("multipart/form-data; boundary=\"ab\\", "--ab\r\n"), "string too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(servletFailure([&] { requestOf(c.raw); }), std::make_pair(std::string(c.message), 400));
    }
}

TEST(HttpRequestParsing, FreeFunctions)
{
    // The rest shows where the parser is left: at the semicolon or blank after a bare token, or
    // just behind the closing quote. Leading blanks are skipped, and a missing closing quote is
    // tolerated, the token then running to the end.
    struct Case {
        const char* text;
        const char* token;
        const char* rest;
    } tokens[] = {
        {"  plain;x", "plain", ";x"},
        {"\"a\\\"b\" tail", "a\"b", " tail"},
        {"\"a;b c\"", "a;b c", ""},
        {"\"unclosed", "unclosed", ""},
        {"\"x\\\\y\"", "x\\y", ""},
    };
    for (const Case& c : tokens) {
        SCOPED_TRACE(c.text);
        StringParser parser{StringDsc(c.text)};
        EXPECT_EQ(str(scanToken(parser)), c.token);
        EXPECT_EQ(str(parser.remaining()), c.rest);
    }
    StringParser bad{StringDsc("\"ab\\")};
    // A backslash as the last character is different from a missing quote: there is nothing for it
    // to escape, so this throws.
    EXPECT_EQ(servletFailure([&] { scanToken(bad); }).first, "string too short");

    // One parser goes through the whole line, so the calls must come in this order: name, value,
    // then the pairs. Words after the name or the value, here "junk" and "extra", are skipped up
    // to the colon or the semicolon.
    StringParser header{StringDsc("Content-Type junk: \ttext/html extra; charset=\"utf-8\" ; =x; y=1")};
    EXPECT_EQ(str(parseHeaderName(header)), "Content-Type");
    EXPECT_EQ(str(parseHeaderValue(header)), "text/html");
    String name;
    String value;
    ASSERT_TRUE(parseNameAndValuePair(name, value, header));
    EXPECT_EQ(str(name), "charset");
    EXPECT_EQ(str(value), "utf-8");
    // The pair =x has no name and gives false, yet it is consumed, and the next call finds y=1. So
    // false does not by itself mean that the header is at its end.
    EXPECT_FALSE(parseNameAndValuePair(name, value, header));
    ASSERT_TRUE(parseNameAndValuePair(name, value, header));
    EXPECT_EQ(str(name), "y");
    EXPECT_EQ(str(value), "1");
    EXPECT_FALSE(parseNameAndValuePair(name, value, header));
}

TEST(HttpRequestParsing, PartBodyKeepsTheInnerLineEnds)
{
    // Only the last line end before the delimiter is dropped: two empty lines leave one "\n", and
    // a delimiter at once leaves an empty body. A line that merely begins with the delimiter, in
    // any case, ends the body too, as "--d more" does.
    struct Case {
        std::string lines;
        std::string body;
    } cases[] = {
        {"a\r\nb\nc\r\n--D\r\n", "a\r\nb\nc"},
        {"\n\n--D\n", "\n"},
        {"--D--\r\n", ""},
        {"x\r\n--d more\r\n", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Ptr<StringRequestReader> reader(new StringRequestReader(c.lines));
        String body;
        String line;
        // Besides the body, the call hands back the delimiter line it stopped at, with the line
        // end taken off.
        readPartBody(body, line, reader, SSTR("--D"));
        EXPECT_EQ(str(body), c.body);
        EXPECT_EQ(line.endsWith(SSTR("\n")), false);
        EXPECT_TRUE(line.startsWithIgnoreCase(SSTR("--D")));
    }
}

// Mangled requests end in a ServletException or the reader's end-of-input
// error, never in anything else.
TEST(HttpRequestParsing, MangledRequestsFailCleanly)
{
    // The seeds are well-formed requests, one for each main path: a query, a multipart body and a
    // quoted boundary. A few edits leave most of the structure in place, so the changes reach the
    // code behind the first checks.
    const std::string seeds[] = {
        "GET /status?a=%41&b=c+d HTTP/1.1\r\nAccept-Encoding: gzip, deflate\r\n\r\n",
        multipart("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\nContent-Type: text/plain\r\n"
                  "\r\nbody\r\n--XyZ--\r\n"),
        post("multipart/form-data; boundary=\"q\\\"x\"", "--q\"x\r\n\r\nv\r\n--q\"x--\r\n"),
    };
    // These are mostly characters with a meaning to the parsers: line ends, blanks, quotes,
    // separators and escapes.
    const char alphabet[] = "\r\n\t \"\\;:=&%+-?/aZ09";
    // The fixed start value makes every run produce the same 3000 requests, so a failure can be
    // repeated.
    uint32_t state = 12345;
    // The product wraps at 32 bits, which is well defined for unsigned numbers. The upper half is
    // returned because the low bits of such a generator repeat after a short period.
    auto next = [&] { return state = state * 1103515245u + 12345u, state >> 16; };
    int failures = 0;
    for (int round = 0; round < 3000; ++round) {
        // A length header is not adjusted to the edits, so an inserted or erased byte can also
        // leave a body longer or shorter than declared.
        std::string raw = seeds[round % 3];
        for (int edits = 1 + next() % 4; edits > 0; --edits) {
            // The position may be one past the last byte, which also keeps the modulus above zero
            // when the text has become empty. Inserting there appends and erasing there removes
            // nothing.
            size_t at = next() % (raw.size() + 1);
            switch (next() % 3) {
            case 0:
                // The modulus leaves out the terminating NUL of the array.
                raw.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
                break;
            case 1:
                raw.erase(at, 1 + next() % 3);
                break;
            default:
                // Overwriting needs an existing byte, so the position past the end is skipped and
                // this edit then changes nothing. Here any byte value can come in, NUL included.
                if (at < raw.size())
                    raw[at] = static_cast<char>(next() & 0xFF);
                break;
            }
        }
        // An exception of any other type is not caught and fails the test.
        try {
            requestOf(raw);
        } catch (const ServletException&) {
            ++failures;
        } catch (const SocketEOFException&) {
            ++failures;
        }
    }
    // Most mangled requests still parse; some must have failed.
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, 3000);
}
