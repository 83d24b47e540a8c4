// The streaming RFC 822 header parser in front of another line writer.
#pragma once

#include <cstdint>

#include "config/AddressListParser.h"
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
    // The HeaderTooLongException of a field beyond maxFieldLength.
    static HeaderTooLongException fieldTooLong();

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

    // The address-list parser of header values, as AddressListParser.
    using ExtractedAddress = AddressListParser::ExtractedAddress;
    static ExtractedAddress extractAddress(StringParser& parser) { return AddressListParser::extractAddress(parser); }
    static EmailAddress extractAddress(const StringDsc& text) { return AddressListParser::extractAddress(text); }
    static EmailAddress extractOnlyAddress(const StringDsc& text) { return AddressListParser::extractOnlyAddress(text); }

protected:
    // Writes name, ":" and value (its CR LF line ends kept) as lines.
    void writeField(const StringDsc& name, const StringDsc& value);
    // Counts bytes the subclass keeps for this message; HeaderTooLongException
    // beyond maxKeptLength.
    void chargeKept(int64_t bytes);
    // Asked when the value of a selected field grows beyond maxFieldLength:
    // true drops the field (filter() is not called for it) and reading goes
    // on; false, the default, raises HeaderTooLongException.
    virtual bool dropOversizedField(const StringDsc& name);

    LineWriter& _next;

private:
    void consume(const StringDsc& text);
    void lineEnd();
    void appendBuffered(String& target, const StringDsc& text);
    void clearField();
    void filterField();

    State _state;
    String _name;
    String _beforeColon;
    String _value;
    bool _dropping;
    int64_t _kept;
};
