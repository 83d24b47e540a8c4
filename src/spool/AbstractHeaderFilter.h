// The streaming RFC 822 header parser in front of another line writer, and
// the address-list parser used on header values.
#pragma once

#include <cstdint>

#include "config/EmailAddress.h"
#include "io/LineWriter.h"
#include "lang/String.h"
#include "lang/StringParser.h"

// A header field longer than the filter buffers, or more header text kept
// for one message than a filter keeps: the message cannot be accepted.
class HeaderTooLongException : public IllegalEmailArgumentException {
public:
    using IllegalEmailArgumentException::IllegalEmailArgumentException;
};

// Splits the header section written through it into fields. A field whose
// name shouldFilter() accepts is gathered with its continuation lines and
// handed to filter() as a whole; every other field, the blank line and the
// body pass to the next writer as they arrive. endOfHeaders() runs once, just
// before the blank line that ends the header section (a missing one is
// inserted before the first line that is not a field).
class AbstractHeaderFilter : public BolLineWriter {
public:
    enum State {
        atStart,
        inName,
        afterName,
        inFilteredValue,
        filteredLineStart,
        inPassedValue,
        passedLineStart,
        inBody,
        bodyLineStart,
        ended,
    };

    // Bytes of one buffered field (name, white space before the colon and
    // value), and bytes of header text a filter keeps for one message.
    static constexpr int maxFieldLength = 1 << 20;
    static constexpr int64_t maxKeptLength = 4 << 20;

    explicit AbstractHeaderFilter(LineWriter& next);
    AbstractHeaderFilter(const AbstractHeaderFilter&) = delete;
    AbstractHeaderFilter& operator=(const AbstractHeaderFilter&) = delete;
    ~AbstractHeaderFilter() override = default;

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    bool isAtBol() const override;
    // Back to the start of a message; the next writer stays.
    virtual void reset();
    virtual bool shouldFilter(const StringDsc& name) const = 0;
    // A selected field; the subclass writes what it keeps to the next writer.
    virtual void filter(const StringDsc& name, const StringDsc& beforeColon, const StringDsc& value) = 0;
    virtual void endOfHeaders() {}
    // The end of the message; the owner calls it once after the last line.
    void signalEof();

    State getState() const { return _state; }

    // An address and the span [start, end) of the text that produced it.
    struct ExtractedAddress {
        int32_t start;
        int32_t end;
        EmailAddress address;
    };

    // The next item of an address list from the parser's position: a bare
    // address or a display name and an address in angle brackets, up to a
    // comma or the end; the parser stands after it. EmailAddressException
    // ("Illegal address syntax: ...", EmptyEmailAddressException, domain
    // errors); the parser has then moved past the offending text.
    static ExtractedAddress extractAddress(StringParser& parser);
    // The first address of text.
    static EmailAddress extractAddress(const StringDsc& text);
    // The address of a text that holds exactly one; EmailAddressException
    // "syntax error: too many addresses?" for anything else left over.
    static EmailAddress extractOnlyAddress(const StringDsc& text);

protected:
    // Writes name, ":" and value (its CR LF line ends kept) as lines.
    void writeField(const StringDsc& name, const StringDsc& value);
    // Counts bytes the subclass keeps for this message; HeaderTooLongException
    // beyond maxKeptLength.
    void chargeKept(int64_t bytes);

    LineWriter& _next;

private:
    void consume(const StringDsc& text);
    void lineEnd();
    void appendBuffered(String& target, const StringDsc& text);
    void clearField();

    State _state;
    String _name;
    String _beforeColon;
    String _value;
    int64_t _kept;
};
