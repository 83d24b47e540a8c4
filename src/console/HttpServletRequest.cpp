/*
 * Turns the bytes of an HTTP request into method, URL, headers and parameters. The constructor
 * parses the request line and the headers under one size bound and leaves the body unread;
 * readBody has to run before the fields of a POST form can be found through getParameter.
 * URL-encoded text from the query or the body goes through parseUrlEncoded and multipart forms
 * through parseMime. Both store into the same map, which already holds the query's values when the
 * body is read. Exceeded limits and a multipart body that ends early are reported as
 * ServletException.
 */
#include "console/HttpServletRequest.h"

#include "console/ServletException.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

namespace {

// Blank and tab are in these sets so that a name or value ends before any space that follows it;
// skipPast then moves on to the separator itself.
constexpr CharSet blankTabColon(" \t:");
constexpr CharSet blankTabSemicolon(" \t;");
constexpr CharSet blankTabEquals(" \t=");
constexpr CharSet tokenStop(", \t\r\n");
constexpr CharSet blankOnly(" ");
constexpr CharSet blankOrQuery(" ?");
// The bytes with a meaning of their own in form encoding. parseUrlEncoded copies the runs between
// them unchanged.
constexpr CharSet urlSpecial("&=+%");

const char emptyRequestMessage[] = "Protocol error: empty request";
const char prematureEndMessage[] = "Premature end of MIME content";
const char headerTooLargeMessage[] = "Request header too large";
const char tooManyHeadersMessage[] = "Too many header lines";
const char bodyTooLargeMessage[] = "Request body too large";
const char badRequestLineMessage[] = "Invalid character in request line";

// The line without one trailing LF, then without one trailing CR.
StringDsc stripLineEnd(const StringDsc& line)
{
    // LF has to be tested first, since it comes last in CR LF. The result points into the given
    // line and is good only until that line is read into again.
    int32_t n = line.length;
    if (n > 0 && line.pointer[n - 1] == '\n')
        --n;
    if (n > 0 && line.pointer[n - 1] == '\r')
        --n;
    return StringDsc(line.pointer, n);
}

// Moves the parser up to the next c (or the end).
void skipUntil(StringParser& parser, char c)
{
    while (!parser.atEnd() && parser.current() != c)
        parser.advance();
}

// Moves the parser past the next c (or to the end).
void skipPast(StringParser& parser, char c)
{
    skipUntil(parser, c);
    parser.skipChar(c);
}

// The text from the cursor up to the first byte of stop (or the end).
StringDsc takeUntil(StringParser& parser, const CharSet& stop)
{
    // The result is a view of the parsed text, and the stop byte stays unread for the caller. It
    // is empty when the cursor already stands on a stop byte or at the end.
    const char* start = parser.remainingPointer();
    int32_t n = 0;
    while (!parser.atEnd() && !stop.contains(parser.current())) {
        parser.advance();
        ++n;
    }
    return StringDsc(start, n);
}

// The parameter is unsigned so that bytes from 128 up do not turn negative and count as control
// characters.
bool isControl(unsigned char c) { return c < 32 || c == 127; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Forwards to the request's reader and refuses more than maxBodyBytes of
// body (for a POST without Content-Length).
class BodyReader : public HttpServletRequest::LimitedLineReader {
public:
    explicit BodyReader(Ptr<HttpServletRequest::LimitedLineReader> reader) : _reader(reader), _count(0) {}

    bool readLine(String& line) override
    {
        if (!_reader->readLine(line))
            return false;
        // Line ends count as well. A body of exactly maxBodyBytes passes, and one byte more is
        // refused with status 413.
        _count += line.length;
        if (_count > HttpServletRequest::maxBodyBytes)
            throw ServletException(SSTR(bodyTooLargeMessage), 413);
        return true;
    }
    void setLimit(int32_t n) override { _reader->setLimit(n); }
    void close() override { _reader->close(); }

private:
    Ptr<HttpServletRequest::LimitedLineReader> _reader;
    // The sum over the lines read so far, 64 bits wide so that adding another line length cannot
    // overflow it.
    int64_t _count;
};

}  // namespace

String parseHeaderName(StringParser& parser)
{
    // In "Content-Type : text/html" the name ends at the blank, and skipPast drops the rest up to
    // the colon. Without a colon the whole line is used up and nothing is left for a value.
    String name(takeUntil(parser, blankTabColon));
    skipPast(parser, ':');
    return name;
}

String parseHeaderValue(StringParser& parser)
{
    // For "text/html; charset=utf-8" this returns "text/html" and leaves the parser behind the
    // semicolon, where parseNameAndValuePair can go on.
    parser.skip(spaceAndTab);
    String value(takeUntil(parser, blankTabSemicolon));
    skipPast(parser, ';');
    return value;
}

String scanToken(StringParser& parser)
{
    parser.skip(spaceAndTab);
    // Without an opening quote the token ends at a blank, tab or semicolon; inside quotes these
    // are ordinary bytes. A missing closing quote is accepted, and the token then runs to the end
    // of the text.
    if (!parser.skipChar('"'))
        return String(takeUntil(parser, blankTabSemicolon));
    String token;
    while (!parser.atEnd()) {
        char c = parser.current();
        parser.advance();
        if (c == '"')
            break;
        // The byte after a backslash is taken literally, which is how a quote gets into a quoted
        // token. A backslash as the last byte has nothing to stand for and throws.
        if (c == '\\') {
            if (parser.atEnd())
                throw ServletException(SSTR("string too short"));
            c = parser.current();
            parser.advance();
        }
        token.append(c);
    }
    return token;
}

bool parseNameAndValuePair(String& name, String& value, StringParser& parser)
{
    parser.skip(spaceAndTab);
    name = takeUntil(parser, blankTabEquals);
    // An empty name comes up at the end of the text or before a bare "=". The false return is what
    // ends the callers' loops.
    if (name.isEmpty()) {
        skipPast(parser, ';');
        return false;
    }
    skipPast(parser, '=');
    // With `name="a;b"; filename=x` the first call gives "a;b", as scanToken has consumed the
    // quoted semicolon, and the next call starts at filename.
    value = scanToken(parser);
    skipPast(parser, ';');
    return true;
}

void readPartBody(String& body, String& line, Ptr<HttpServletRequest::LimitedLineReader> reader,
                  const StringDsc& delimiter)
{
    // The line end in front of a delimiter belongs to the delimiter, not to the body, so each one
    // is held back until another body line follows. With boundary X, the lines "a", "b" and "--X",
    // all ending in CR LF, give "a", CR LF, "b".
    String lineEnd;  // of the line before, given back when another follows
    for (;;) {
        if (!reader->readLine(line))
            throw ServletException(SSTR(prematureEndMessage));
        StringDsc stripped = stripLineEnd(line);
        // A prefix test, so the closing delimiter ends the part too. The line is handed back
        // without its line end, because parseMime compares it with the closing form.
        if (stripped.startsWithIgnoreCase(delimiter)) {
            line.SetLength(stripped.length);
            return;
        }
        body.append(lineEnd);
        body.append(stripped);
        lineEnd = StringDsc(line.pointer + stripped.length, line.length - stripped.length);
    }
}

HttpServletRequest::HttpServletRequest(Ptr<LimitedLineReader> reader, IpAddress remote)
    : _reader(reader),
      _remoteAddr(remote),
      _parameters(new StringMap()),
      _headers(new StringMap()),
      _acceptsDeflate(false),
      _acceptsGzip(false),
      _bodyRead(false),
      _hasContentLength(false),
      _contentLength(0)
{
    // The request line and the headers share one bound; a line that the
    // bound cuts comes back without its line end.
    int64_t headerBytes = 0;
    _reader->setLimit(maxHeaderBytes);
    String line;
    if (_reader->readLine(line)) {
        headerBytes += line.length;
        if (!line.endsWith(SSTR("\n")))
            throw ServletException(SSTR(headerTooLargeMessage));
    } else {
        // Nothing could be read; the empty text makes parseRequest throw its empty request error.
        line = StringDsc();
    }
    parseRequest(stripLineEnd(line));

    int32_t headerLines = 0;
    for (;;) {
        if (!_reader->readLine(line)) {
            // The client ended its headers by closing, unless the bound ended them.
            if (headerBytes >= maxHeaderBytes)
                throw ServletException(SSTR(headerTooLargeMessage));
            break;
        }
        headerBytes += line.length;
        if (!line.endsWith(SSTR("\n")))
            throw ServletException(SSTR(headerTooLargeMessage));
        StringDsc stripped = stripLineEnd(line);
        // The empty line ends the headers and is not counted among them. What follows it stays on
        // the reader for readBody.
        if (stripped.isEmpty())
            break;
        if (++headerLines > maxHeaderLines)
            throw ServletException(SSTR(tooManyHeadersMessage));

        StringParser parser(stripped);
        String name = parseHeaderName(parser);
        // The map keeps the first value of a repeated name. It gets the whole rest of the line, so
        // this has to happen before the branches below move the cursor.
        if (!_headers->get(name))
            _headers->put(name, StringObject::New(parser.remaining().trim()));
        if (name.equalsIgnoreCase("Content-Type")) {
            // From `multipart/form-data; boundary=abc` come the media type "multipart/form-data"
            // and the boundary "abc".
            _mediaType = parseHeaderValue(parser);
            String pairName;
            String pairValue;
            while (parseNameAndValuePair(pairName, pairValue, parser)) {
                if (pairName.equalsIgnoreCase("boundary"))
                    _boundary = pairValue;
            }
        } else if (name.equalsIgnoreCase("Content-Length")) {
            String value = parseHeaderValue(parser);
            StringParser number(value);
            uint32_t length;
            // Overflow is told from other parse errors by its message text alone, so a change of
            // wording in scanUnsigned would turn it into a syntax error.
            try {
                length = number.scanUnsigned();
                number.expectEnd();
            } catch (const ParseException& e) {
                // Beyond 32 bits is a body too large (refused when the body
                // would be read), not a syntax error.
                if (e.getMessage() != SSTR("number too large"))
                    throw ServletException(e.getMessage());
                length = UINT32_MAX;
            }
            _hasContentLength = true;
            _contentLength = length;
        } else if (name.equalsIgnoreCase("Accept-Encoding")) {
            parser.skip(whiteSpace);
            while (!parser.atEnd()) {
                // An entry runs up to a comma or white space. Even when it is empty, as between
                // two commas, skipPast moves on, so the loop comes to an end.
                StringDsc token = takeUntil(parser, tokenStop);
                if (token.equalsIgnoreCase("gzip"))
                    _acceptsGzip = true;
                else if (token.equalsIgnoreCase("deflate"))
                    _acceptsDeflate = true;
                skipPast(parser, ',');
                parser.skip(whiteSpace);
            }
        }
    }
}

void HttpServletRequest::readBody()
{
    if (_bodyRead)
        return;
    // Set before any reading, so that a call after a failed one does not start again in the middle
    // of the body.
    _bodyRead = true;
    if (!_method.equalsIgnoreCase("post"))
        return;
    // Lengths the reader's signed limit cannot hold are above the bound too.
    if (_hasContentLength && _contentLength > static_cast<uint32_t>(maxBodyBytes))
        throw ServletException(SSTR(bodyTooLargeMessage), 413);
    Ptr<LimitedLineReader> body(new BodyReader(_reader));
    // Without a Content-Length the limit is one byte above the bound. That extra byte lets
    // BodyReader see that the body is too large; with the exact bound, a body cut short would look
    // like a complete one.
    body->setLimit(_hasContentLength ? static_cast<int32_t>(_contentLength) : maxBodyBytes + 1);
    // Any other media type, or none, is read as URL-encoded text, of which the first line alone is
    // parsed.
    if (_mediaType.equalsIgnoreCase("multipart/form-data")) {
        parseMime(body, _boundary);
    } else {
        String line;
        if (body->readLine(line))
            parseUrlEncoded(line);
    }
}

void HttpServletRequest::parseRequest(const StringDsc& line)
{
    if (line.isEmpty())
        throw ServletException(SSTR(emptyRequestMessage));
    // The whole line is checked before a field is taken from it. Tabs are refused too, while bytes
    // from 128 up pass.
    for (int32_t i = 0; i < line.length; ++i) {
        if (isControl(static_cast<unsigned char>(line.pointer[i])))
            throw ServletException(SSTR(badRequestLineMessage));
    }
    StringParser parser(line);
    _method = takeUntil(parser, blankOnly);
    parser.skip(blankOnly);
    // Remembered so that the full URL can span path and query. "GET /a?x=1 HTTP/1.1" gives the
    // method "GET", the path "/a", the parameter x with value "1" and the full URL "/a?x=1"; what
    // follows the URL is not examined.
    const char* urlStart = parser.remainingPointer();
    _uri = takeUntil(parser, blankOrQuery);
    if (parser.skipChar('?'))
        parseUrlEncoded(takeUntil(parser, blankOnly));
    _fullUrl = StringDsc(urlStart, static_cast<int32_t>(parser.remainingPointer() - urlStart));
}

void HttpServletRequest::parseUrlEncoded(const StringDsc& text)
{
    String name;
    String value;
    bool inValue = false;
    StringParser parser(text);
    // Ends one pair and clears the state for the next. Pairs with an empty name are dropped, so
    // "&&" adds nothing.
    auto store = [&]() {
        if (!name.isEmpty())
            _parameters->put(name, StringObject::New(value));
        name = StringDsc();
        value = StringDsc();
        inValue = false;
    };
    while (!parser.atEnd()) {
        // Chosen anew in each round, since "=" switches from name to value. "a=1+2&b=%41" stores
        // "1 2" under a and "A" under b.
        String& target = inValue ? value : name;
        target.append(takeUntil(parser, urlSpecial));
        if (parser.atEnd())
            break;
        char c = parser.current();
        parser.advance();
        switch (c) {
        case '%':
            if (parser.remainingLength() >= 2 && isHexDigit(parser.remainingPointer()[0])
                && isHexDigit(parser.remainingPointer()[1])) {
                target.append(static_cast<char>(parser.scanHexByte()));
            } else {
                // A broken escape gives up the rest of its pair but keeps what was gathered:
                // "a=x%zz1&b=2" stores "x" under a and "2" under b. The "&" is left for the next
                // round, which stores the pair.
                skipUntil(parser, '&');
            }
            break;
        case '+':
            target.append(' ');
            break;
        case '=':
            inValue = true;
            break;
        default:  // '&'
            store();
            break;
        }
    }
    // The last pair has no "&" behind it and is stored here; for empty text this does nothing.
    store();
}

void HttpServletRequest::parseMime(Ptr<LimitedLineReader> reader, const StringDsc& boundary)
{
    String delimiter("--");
    delimiter.append(boundary);
    String closeDelimiter(delimiter);
    closeDelimiter.append(SSTR("--"));

    String line;
    // Lines before the first delimiter are passed over, and here the line has to match it
    // completely.
    do {
        if (!reader->readLine(line))
            throw ServletException(SSTR(prematureEndMessage));
    } while (!stripLineEnd(line).equalsIgnoreCase(delimiter));

    // Each round handles one part, first its headers and then its body. At the end of a round,
    // line holds the delimiter that closed the part, and the test at the bottom depends on that.
    for (;;) {
        String partName;
        bool skipped = false;
        for (;;) {
            if (!reader->readLine(line))
                throw ServletException(SSTR(prematureEndMessage));
            StringDsc stripped = stripLineEnd(line);
            if (stripped.isEmpty())
                break;
            StringParser parser(stripped);
            String name = parseHeaderName(parser);
            if (name.equalsIgnoreCase("Content-Disposition")) {
                String type = parseHeaderValue(parser);
                if (!type.equalsIgnoreCase("form-data")) {
                    // Not a form field: pass over the rest of the part.
                    do {
                        if (!reader->readLine(line))
                            throw ServletException(SSTR(prematureEndMessage));
                    } while (!stripLineEnd(line).startsWithIgnoreCase(delimiter));
                    // Cut just as readPartBody does it, so that the closing test below works for a
                    // skipped part as well.
                    line.SetLength(stripLineEnd(line).length);
                    // The break leaves only the header loop. Without this flag the body of the
                    // following part would be read as if it belonged to this one.
                    skipped = true;
                    break;
                }
                String pairName;
                String pairValue;
                while (parseNameAndValuePair(pairName, pairValue, parser)) {
                    // Other pairs, such as filename, are ignored, so the content of an uploaded
                    // file is stored under its field's name like any other value.
                    if (pairName.equalsIgnoreCase("name"))
                        partName = pairValue;
                }
            } else if (name.equalsIgnoreCase("Content-Type")) {
                String value = parseHeaderValue(parser);
                // Nested parts would bring a second boundary, while this loop knows only one.
                if (value.startsWithIgnoreCase(SSTR("multipart/"))) {
                    String text("Unsupported ");
                    text.append(value).append(SSTR(" Content-Type in HTTP request"));
                    throw ServletException(text);
                }
            } else if (name.equalsIgnoreCase("Content-Transfer-Encoding")) {
                String value = parseHeaderValue(parser);
                // Bodies are stored byte for byte without decoding, so each encoding but "binary"
                // is refused when it is named.
                if (!value.equalsIgnoreCase("binary")) {
                    String text("Unsupported ");
                    text.append(value).append(SSTR(" encoding in HTTP request"));
                    throw ServletException(text);
                }
            }
        }
        if (!skipped) {
            String body;
            // The body is read even for a part without a name, since that is what brings the
            // reader to the next delimiter.
            readPartBody(body, line, reader, delimiter);
            if (!partName.isEmpty())
                _parameters->put(partName, StringObject::New(body));
        }
        if (line.equalsIgnoreCase(closeDelimiter))
            return;
    }
}

Ptr<StringObject> HttpServletRequest::getHeader(const StringDsc& name) const
{
    // The pointer is null when the request had no such header.
    return Ptr<StringObject>(_headers->get(name));
}

Ptr<Iterator<String>> HttpServletRequest::getParameterNames() const { return _parameters->keys(); }

Ptr<StringObject> HttpServletRequest::getParameter(const StringDsc& name) const
{
    return Ptr<StringObject>(_parameters->get(name));
}
