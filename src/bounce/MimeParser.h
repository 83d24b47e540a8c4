// A streaming MIME parser: the message is written into it once; it cuts the
// text into lines, unfolds header fields, follows multipart boundaries,
// decodes quoted-printable and base64 bodies and hands each leaf part's
// lines to the body handler the context chose for the part's content type.
// Nothing of the content is stored by the parser itself.
#pragma once

#include "io/LineSplitter.h"
#include "io/LineWriter.h"
#include "io/OutputStream.h"
#include "lang/Exception.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lang/StringParser.h"

class MimeParser : public OutputStream {
public:
    // Multiparts nested deeper than this fail like a syntax error.
    static constexpr int kMaxDepth = 32;
    // Most bytes of a header field shown in the hex dump of a syntax error.
    static constexpr int kMaxDumpBytes = 256;

    // A syntax error, thrown out of write and close; status 0.
    class ParseIOException : public IOException {
    public:
        explicit ParseIOException(const StringDsc& text) : IOException(text, 0) {}
    };

    // The fields of the top-level header block.
    class HeaderHandler : public Object {
    public:
        // name as written; value without leading and trailing white space.
        virtual void handleHeader(const StringDsc& name, const StringDsc& value) = 0;
        virtual void handleEndOfHeaders() {}
    };

    // The lines of one leaf part, and the scanners of header-like lines.
    class Handler : public Object {
    public:
        virtual void writeln(const StringDsc& line) = 0;
        virtual void close() = 0;
        // True: header fields reach writeln unfolded.
        virtual bool needsUnfoldedContents() const { return false; }

        // The name up to the colon; the cursor ends behind the colon.
        // ParseException "Syntax error in header name: ':' missing" with the
        // position and a hex dump of the text.
        static String parseHeaderName(StringParser& p);
        // An RFC 2045 token; the white space around it (CR and LF included) is
        // skipped.
        static String scanToken(StringParser& p);
        static String scanQuotedOrToken(StringParser& p);
        // False when no parameter name follows.
        static bool scanParameter(String& name, String& value, StringParser& p);
        static String scanType(StringParser& p);
        // The words of the text joined by single spaces.
        static String trimWhiteSpace(const StringDsc& text);
        // boundary becomes "--" and the boundary parameter's value.
        static String scanContentType(String& reportType, String& boundary, StringParser& p);
        static String scanContentType(String& boundary, StringParser& p);
    };

    // Chooses the handlers of one message.
    class Context : public Object {
    public:
        virtual Ptr<HeaderHandler> newRootHeaderHandler() { return Ptr<HeaderHandler>(); }
        // Null: the part's content is skipped.
        virtual Ptr<Handler> newBodyHandler(const CString& contentType) = 0;
    };

    class HeaderUnfolder;
    class PartHandler;
    class UnfoldingHandler;
    class QPDecoder;
    class B64Decoder;

    // Joins the splitter's fragments into lines for the root part and turns
    // syntax errors into ParseIOException.
    class LineJoiner : public LineWriter {
    public:
        explicit LineJoiner(Ptr<Handler> target) : _target(target) {}
        void write(const StringDsc& text) override;
        void writeln(const StringDsc& text) override;
        void close();

    private:
        Ptr<Handler> _target;
        String _partial;
    };

    explicit MimeParser(Ptr<Context> context);
    ~MimeParser() override;
    MimeParser(const MimeParser&) = delete;
    MimeParser& operator=(const MimeParser&) = delete;

    void write(const StringDsc& bytes) override;
    void flush() override {}
    // Delivers a last unterminated line and closes every open part.
    void close();

    String getContentType() const;
    String getReportType() const;
    // True when the top-level multipart's closing boundary was seen.
    bool isAtFinalBoundary() const;

private:
    Ptr<PartHandler> _root;
    LineJoiner _joiner;
    LineSplitter _splitter;
};

// Collects unfolded header fields; a mix-in of the part and unfolding
// handlers.
class MimeParser::HeaderUnfolder {
public:
    virtual ~HeaderUnfolder() = default;

protected:
    virtual void handleHeader(const StringDsc& field) = 0;
    String _pending;
};

class MimeParser::PartHandler : public MimeParser::Handler, private MimeParser::HeaderUnfolder {
public:
    PartHandler(Ptr<Context> context, Ptr<HeaderHandler> headerHandler, int depth);

    void writeln(const StringDsc& line) override;
    void close() override;

    const String& getContentType() const { return _contentType; }
    const String& getReportType() const { return _reportType; }
    bool isAfterClosingBoundary() const { return _state == AfterClosingBoundary; }

private:
    enum State { InHeaders, InBody, AfterClosingBoundary };

    void handleHeader(const StringDsc& field) override;
    void flushPending();
    void installBodyHandler();
    void openNestedPart();

    Ptr<Context> _context;
    Ptr<HeaderHandler> _headerHandler;
    State _state;
    String _contentType;
    String _reportType;
    String _delimiter;
    String _transferEncoding;
    Ptr<Handler> _current;
    int _depth;
};

// Joins continuation lines to the field they continue.
class MimeParser::UnfoldingHandler : public MimeParser::Handler, private MimeParser::HeaderUnfolder {
public:
    explicit UnfoldingHandler(Ptr<MimeParser::Handler> inner) : _inner(inner) {}
    void writeln(const StringDsc& line) override;
    void close() override;

private:
    void handleHeader(const StringDsc& field) override { _inner->writeln(field); }
    Ptr<MimeParser::Handler> _inner;
};

class MimeParser::QPDecoder : public MimeParser::Handler {
public:
    explicit QPDecoder(Ptr<MimeParser::Handler> inner) : _inner(inner) {}
    void writeln(const StringDsc& line) override;
    void close() override;

private:
    Ptr<MimeParser::Handler> _inner;
    String _pending;
};

// Collects the whole base64 text of the part and decodes it at close.
class MimeParser::B64Decoder : public MimeParser::Handler {
public:
    explicit B64Decoder(Ptr<MimeParser::Handler> inner) : _inner(inner) {}
    void writeln(const StringDsc& line) override { _text.append(line); }
    void close() override;

private:
    Ptr<MimeParser::Handler> _inner;
    String _text;
};
