/*
 * Builds the answer to a console request and puts it on the connection in one of two ways.
 * Normally the content type and headers are collected until the first write or flush, which sends
 * the head once and then passes the body through, deflated if a header asks for it. sendError()
 * instead writes a whole error page straight to the connection. Both set the same committed flag,
 * so no second head follows the first.
 */
#include "console/HttpServletResponse.h"

#include "io/DeflateOutputStream.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "xml/Xml.h"

namespace {

// The text with every control character written as a blank, so that it
// cannot end a status or header line.
String oneLine(const StringDsc& text)
{
    String line(text);
    char* p = line.wpointer();
    for (int32_t i = 0; i < line.length; ++i) {
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there,
        // count as less than 32 and be blanked.
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 32 || c == 127)
            p[i] = ' ';
    }
    return line;
}

}  // namespace

void ServletOutputStream::println(const StringDsc& text)
{
    write(text);
    write(SSTR("\r\n"));
}

HttpServletResponse::ResponseStream::ResponseStream(OutputStream& out)
    : _out(out), _committed(false), _contentType("text/html"), _headers(new StringMap()), _deflater(nullptr)
{
}

HttpServletResponse::ResponseStream::~ResponseStream() { delete _deflater; }

void HttpServletResponse::ResponseStream::commitIfNotYet()
{
    if (_committed)
        return;
    String head(SSTR("HTTP/1.1 200 Ok\r\nContent-Type: "));
    head.append(oneLine(_contentType)).append(SSTR("\r\n"));
    bool deflate = false;
    for (Ptr<Iterator<String>> names = _headers->keys(); names->hasNext();) {
        String name = names->next();
        Ptr<StringObject> value(_headers->get(name));
        head.append(oneLine(name)).append(SSTR(": ")).append(oneLine(value->getString())).append(SSTR("\r\n"));
        // This header is what switches compression on. The deflater is made only after the head is
        // written, as the head itself must go out plain.
        if (name.equalsIgnoreCase("Content-Encoding") && value->getString().equalsIgnoreCase("deflate"))
            deflate = true;
    }
    head.append(SSTR("\r\n"));
    _out.write(head);
    if (deflate)
        _deflater = new DeflateOutputStream(_out, 1, DeflateOutputStream::RAW);
    _committed = true;
}

void HttpServletResponse::ResponseStream::write(const StringDsc& text)
{
    commitIfNotYet();
    if (_deflater)
        _deflater->write(text);
    else
        _out.write(text);
}

void HttpServletResponse::ResponseStream::flush()
{
    commitIfNotYet();
    if (_deflater)
        _deflater->flush();
    _out.flush();
}

HttpServletResponse::HttpServletResponse(OutputStream& out) : _stream(new ResponseStream(out)) {}

HttpServletResponse::~HttpServletResponse() { delete _stream; }

void HttpServletResponse::setContentType(const StringDsc& type) { _stream->_contentType = type; }

void HttpServletResponse::setHeader(const StringDsc& name, const StringDsc& value)
{
    // Kept apart from the map because the head writes its own Content-Type line; stored there it
    // would go out twice.
    if (name.equalsIgnoreCase("Content-Type"))
        _stream->_contentType = value;
    else
        _stream->_headers->put(name, StringObject::New(value));
}

ServletOutputStream& HttpServletResponse::getOutputStream() { return *_stream; }

void HttpServletResponse::flushBuffer() { _stream->flush(); }

bool HttpServletResponse::isCommitted() const { return _stream->_committed; }

void HttpServletResponse::sendError(int code, const StringDsc& message)
{
    if (_stream->_committed)
        throw IllegalStateException(SSTR("sendError called on response already committed"));
    String answer(SSTR("HTTP/1.0 "));
    answer.append(code).append(' ').append(oneLine(message)).append(SSTR("\r\n"));
    answer.append(SSTR("Content-Type: text/html\r\n\r\n<html><body>"));
    answer.append(Xml::encode(message)).append(SSTR("</body></html>\r\n"));
    _stream->_out.write(answer);
    _stream->_out.flush();
    // Keeps a later flushBuffer() from sending a 200 head after the error page.
    _stream->_committed = true;
}
