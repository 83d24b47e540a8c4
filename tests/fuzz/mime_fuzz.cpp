// A MIME message through the parser of the bounce and report filters, in
// pieces of every size, with and without the header and unfolding handlers.
#include "FuzzSupport.h"
#include "bounce/MimeParser.h"

namespace {

// Feeds one input to a MimeParser and answers its callbacks: Context decides which handlers the
// parser gets, and Lines and Headers copy what they are handed. Two flags taken from the pieces
// before any content is written choose whether there is a header handler and whether bodies want
// unfolded lines. The results are asked for only after close.
class Lines : public MimeParser::Handler {
public:
    explicit Lines(bool unfolded) : _unfolded(unfolded) {}
    // The copy reads the whole line, so a line reaching outside valid memory is noticed.
    void writeln(const StringDsc& line) override { _last = String(line); }
    void close() override {}
    bool needsUnfoldedContents() const override { return _unfolded; }

private:
    bool _unfolded;
    String _last;
};

class Headers : public MimeParser::HeaderHandler {
public:
    void handleHeader(const StringDsc& name, const StringDsc& value) override
    {
        _name = String(name);
        _value = String(value);
    }

private:
    String _name;
    String _value;
};

class Context : public MimeParser::Context {
public:
    Context(bool headers, bool unfolded) : _headers(headers), _unfolded(unfolded) {}
    Ptr<MimeParser::HeaderHandler> newRootHeaderHandler() override
    {
        return _headers ? Ptr<MimeParser::HeaderHandler>(new Headers()) : Ptr<MimeParser::HeaderHandler>();
    }
    Ptr<MimeParser::Handler> newBodyHandler(const CString& type) override
    {
        // A null handler for this one type runs the parser's path for a body nobody receives.
        if (type.equalsIgnoreCase("text/skip"))
            return Ptr<MimeParser::Handler>();
        return Ptr<MimeParser::Handler>(new Lines(_unfolded));
    }

private:
    bool _headers;
    bool _unfolded;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Pieces pieces(data, size);
    MimeParser parser(Ptr<MimeParser::Context>(new Context(pieces.step() & 1, pieces.step() & 2)));
    try {
        pieces.writeTo(parser);
        parser.close();
        parser.getContentType();
        parser.getReportType();
        parser.isAtFinalBoundary();
    } catch (const Exception& e) {
        fuzz::refused(e);
    }
    return 0;
}
