// The answer to one console request: "HTTP/1.1 200 Ok" and the headers go
// out at the first write; before that the answer can be replaced by an
// error answer.
#pragma once

#include "io/OutputStream.h"
#include "lang/String.h"
#include "util/StringMap.h"

class DeflateOutputStream;

class ServletOutputStream : public OutputStream {
public:
    virtual void print(const StringDsc& text) { write(text); }
    // text, then CR LF.
    virtual void println(const StringDsc& text);
};

class HttpServletResponse {
public:
    class ResponseStream : public ServletOutputStream {
    public:
        explicit ResponseStream(OutputStream& out);
        ~ResponseStream() override;

        // Commits first when not yet committed.
        void write(const StringDsc& text) override;
        // Commits when not yet committed, completes a deflated body and
        // flushes the connection.
        void flush() override;
        void commitIfNotYet();

    private:
        friend class HttpServletResponse;
        OutputStream& _out;
        bool _committed;
        String _contentType;
        Ptr<StringMap> _headers;
        DeflateOutputStream* _deflater;
    };

    explicit HttpServletResponse(OutputStream& out);
    ~HttpServletResponse();

    HttpServletResponse(const HttpServletResponse&) = delete;
    HttpServletResponse& operator=(const HttpServletResponse&) = delete;

    void setContentType(const StringDsc& type);
    // "Content-Type" (any case) sets the content type; any other name
    // replaces a value stored under the same name in any case.
    void setHeader(const StringDsc& name, const StringDsc& value);
    ServletOutputStream& getOutputStream();
    void flushBuffer();
    bool isCommitted() const;
    // A complete "HTTP/1.0" error answer instead of the normal one;
    // IllegalStateException once committed.
    void sendError(int code, const StringDsc& message);

private:
    ResponseStream* _stream;
};
