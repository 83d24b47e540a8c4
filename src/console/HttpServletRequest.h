// One parsed console request: method, path, full URL, parameters from the
// query and the body, the accepted encodings and the client address.
#pragma once

#include <cstdint>

#include "io/LineReader.h"
#include "lang/String.h"
#include "lang/StringObject.h"
#include "net/IpAddress.h"
#include "util/Iterator.h"
#include "util/StringMap.h"

class StringParser;

class HttpServletRequest {
public:
    // A line reader that can be told to stop after a number of bytes.
    class LimitedLineReader : public LineReader {
    public:
        // Stores the next line WITH its line end (LF or CR LF) when it has
        // one; false at the end of input or at the limit. A line cut by the
        // limit comes back without a line end.
        bool readLine(String& line) override = 0;
        // From here on at most n more bytes are read.
        virtual void setLimit(int32_t n) = 0;
    };

    // Bounds on what a client may send (larger: 400 or 413).
    static constexpr int32_t maxHeaderBytes = 65536;      // request line and header lines together
    static constexpr int32_t maxHeaderLines = 100;        // header lines after the request line
    static constexpr int32_t maxBodyBytes = 33554432;     // 32 MiB, a POST body

    // Reads and parses the request line and the header lines. The body is
    // left unread until readBody(), so that access is checked first.
    // ServletException for a request that cannot be served; the reader's
    // IOException passes through.
    HttpServletRequest(Ptr<LimitedLineReader> reader, IpAddress remote);

    HttpServletRequest(const HttpServletRequest&) = delete;
    HttpServletRequest& operator=(const HttpServletRequest&) = delete;

    // Reads a POST body (URL-encoded or multipart/form-data) into the
    // parameters; does nothing for other methods or when called again.
    void readBody();

    String getMethod() const { return _method; }
    String getRequestURI() const { return _uri; }
    String getRequestFullURL() const { return _fullUrl; }
    Ptr<Iterator<String>> getParameterNames() const;
    // Null when absent; the name is matched without regard to case.
    Ptr<StringObject> getParameter(const StringDsc& name) const;
    bool acceptsDeflate() const { return _acceptsDeflate; }
    bool acceptsGzip() const { return _acceptsGzip; }
    IpAddress getRemoteAddr() const { return _remoteAddr; }
    // The value of the first header line of that name (any case); null when
    // there is none.
    Ptr<StringObject> getHeader(const StringDsc& name) const;

    // Parsing steps.
    void parseRequest(const StringDsc& line);
    void parseUrlEncoded(const StringDsc& text);
    void parseMime(Ptr<LimitedLineReader> reader, const StringDsc& boundary);

private:
    Ptr<LimitedLineReader> _reader;
    IpAddress _remoteAddr;
    String _fullUrl;
    String _method;
    String _uri;
    Ptr<StringMap> _parameters;
    Ptr<StringMap> _headers;
    bool _acceptsDeflate;
    bool _acceptsGzip;
    bool _bodyRead;
    // Kept from the headers for readBody().
    String _mediaType;
    String _boundary;
    bool _hasContentLength;
    uint32_t _contentLength;
};

// Free parsing functions of the request (exposed for tests).
String parseHeaderName(StringParser& parser);
String parseHeaderValue(StringParser& parser);
String scanToken(StringParser& parser);
bool parseNameAndValuePair(String& name, String& value, StringParser& parser);
void readPartBody(String& body, String& line, Ptr<HttpServletRequest::LimitedLineReader> reader,
                  const StringDsc& delimiter);
