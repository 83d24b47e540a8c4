/*
 * Lines go to an AbstractHeaderFilter, which assembles whole fields for the handler and sends the
 * lines after the header block to a body filter that calls the same handler. Callers feed write
 * and writeln and finish with close, without which a pending field is not delivered.
 */
#include "dk/EmailParser.h"

// Passes body lines on, dropping the empty line that ends the header block.
class EmailParser::BodyFilter : public LineWriter {
public:
    explicit BodyFilter(Handler& handler) : _handler(handler), _start(true) {}
    void write(const StringDsc& text) override
    {
        _start = false;
        _handler.write(text);
    }
    void writeln(const StringDsc& text) override
    {
        // Only an empty first line is the separator. An empty writeln after write("abc") merely
        // ends that line and is passed on.
        if (_start && text.isEmpty()) {
            _start = false;
            return;
        }
        _start = false;
        _handler.writeln(text);
    }

private:
    Handler& _handler;
    bool _start;
};

// Hands every field to the handler.
class EmailParser::HeaderFilter : public AbstractHeaderFilter {
public:
    HeaderFilter(Handler& handler, LineWriter& body) : AbstractHeaderFilter(body), _handler(handler) {}
    bool shouldFilter(const StringDsc&) const override { return true; }
    void filter(const StringDsc& name, const StringDsc& separator, const StringDsc& value) override
    {
        _handler.handleHeader(name, separator, value);
    }
    void endOfHeaders() override { _handler.handleEndOfHeaders(); }
    bool dropOversizedField(const StringDsc& name) override { return _handler.dropOversizedField(name); }

private:
    Handler& _handler;
};

// _body is declared before _headers, so it exists when the header filter takes its reference.
EmailParser::EmailParser(Handler& handler) : _body(new BodyFilter(handler)), _headers(new HeaderFilter(handler, *_body))
{
}

EmailParser::~EmailParser() = default;

void EmailParser::write(const StringDsc& text)
{
    _headers->write(text);
}

void EmailParser::writeln(const StringDsc& text)
{
    _headers->writeln(text);
}

void EmailParser::close()
{
    _headers->signalEof();
}
