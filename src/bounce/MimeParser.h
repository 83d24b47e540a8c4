// A streaming MIME parser: the message is written into it once; it cuts the
// text into lines, unfolds header fields, follows multipart boundaries,
// decodes quoted-printable and base64 bodies and hands each leaf part's
// lines to the body handler the context chose for the part's content type.
// Nothing of the content is stored by the parser itself, and no line or
// field it joins grows past kMaxLineBytes.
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
    // Most bytes of a line, of a header field joined from its continuation
    // lines and of a quoted-printable line joined at its soft breaks; the
    // rest of a longer one is dropped and kCutMark stands in its place.
    static constexpr int32_t kMaxLineBytes = 1 << 20;
    static constexpr const char* kCutMark = "...";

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
        // Appends text while field stays within kMaxLineBytes; the first cut
        // appends kCutMark, and a field so marked takes nothing more.
        static void appendWithinBound(String& field, const StringDsc& text);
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

    // Joins the splitter's fragments into lines for the root part (or for
    // the inner handler of a base64 part), each cut at kMaxLineBytes, and
    // turns syntax errors into ParseIOException.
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

// Decodes each line as it comes; the lines of a soft-broken one are joined
// decoded, within kMaxLineBytes.
class MimeParser::QPDecoder : public MimeParser::Handler {
public:
    explicit QPDecoder(Ptr<MimeParser::Handler> inner) : _inner(inner) {}
    void writeln(const StringDsc& line) override;
    void close() override;

private:
    Ptr<MimeParser::Handler> _inner;
    // The decoded text of the soft-broken lines so far.
    String _pending;
    // An "=" and the byte after it, when a soft break cut an escape.
    String _escape;
};

// Decodes the base64 text of the part as it comes, in whole groups of four
// characters, and hands the decoded bytes on line by line. The result, and
// what is refused, are those of decoding the whole text at once.
class MimeParser::B64Decoder : public MimeParser::Handler {
public:
    explicit B64Decoder(Ptr<MimeParser::Handler> inner) : _joiner(inner), _splitter(_joiner) {}
    void writeln(const StringDsc& line) override;
    void close() override;

private:
    // Decodes the whole groups of _text and keeps the rest.
    void decodeGroups();
    void decodeAndPass(const StringDsc& text);
    // The end of the text from the group that holds the first "=".
    void decodePadded();

    LineJoiner _joiner;
    LineSplitter _splitter;
    // Characters not decoded yet: less than a batch, or from the padded
    // group on.
    String _text;
    bool _padded = false;
    // Some group was decoded before _text.
    bool _started = false;
};
