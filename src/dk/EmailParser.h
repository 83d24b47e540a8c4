// Splits a message that arrives line by line into header fields, one
// end-of-headers event and the body lines, for a handler.
#pragma once

#include <memory>

#include "io/LineWriter.h"
#include "lang/String.h"
#include "spool/AbstractHeaderFilter.h"

class EmailParser : public LineWriter {
public:
    class Handler {
    public:
        // One whole field; the value keeps its folding, each line ended by
        // CR LF.
        virtual void handleHeader(const StringDsc& name, const StringDsc& separator, const StringDsc& value) = 0;
        // Once, after the last field.
        virtual void handleEndOfHeaders() = 0;
        // A piece of a body line.
        virtual void write(const StringDsc& text) = 0;
        // The last piece of a body line.
        virtual void writeln(const StringDsc& text) = 0;
        // A field longer than the parser buffers: true drops it (it is not
        // handed out); false, the default, ends the parse with
        // HeaderTooLongException.
        virtual bool dropOversizedField(const StringDsc&) { return false; }

    protected:
        ~Handler() = default;
    };

    // The handler is not owned and must outlive the parser.
    explicit EmailParser(Handler& handler);
    ~EmailParser() override;

    EmailParser(const EmailParser&) = delete;
    EmailParser& operator=(const EmailParser&) = delete;

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    // The end of the input: a pending field is handed out, the header block
    // is ended if it was not, and an unfinished body line is ended.
    void close();

private:
    class HeaderFilter;
    class BodyFilter;

    std::unique_ptr<BodyFilter> _body;
    std::unique_ptr<HeaderFilter> _headers;
};
