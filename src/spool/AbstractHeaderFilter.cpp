/*
 * Runs header text through a state machine whose state survives between calls, so a field may
 * arrive split at any byte. Text within a line goes through consume(), a line end through
 * lineEnd() and the end of the message through signalEof(). A name is buffered until its colon
 * decides whether the field is gathered or passed on; a gathered field is delivered once the next
 * line's first byte, a blank line or the end shows that no continuation follows. After
 * signalEof(), reset() must come before more text.
 */
#include "spool/AbstractHeaderFilter.h"

#include "io/LineSplitter.h"
#include "lang/CharSet.h"
#include "lang/Format.h"

namespace {

constexpr CharSet nameEnd(": \t");

}  // namespace

AbstractHeaderFilter::AbstractHeaderFilter(LineWriter& next) : _next(next), _state(atStart), _dropping(false), _kept(0)
{
}

void AbstractHeaderFilter::reset()
{
    _state = atStart;
    clearField();
    _kept = 0;
}

// Answers for the text written in, not for the next writer: while a name or a selected value is
// only buffered, the line already counts as begun.
bool AbstractHeaderFilter::isAtBol() const
{
    switch (_state) {
    case atStart:
    case filteredLineStart:
    case passedLineStart:
    case bodyLineStart:
    case ended:
        return true;
    default:
        return false;
    }
}

void AbstractHeaderFilter::clearField()
{
    _name.SetLength(0);
    _beforeColon.SetLength(0);
    _value.SetLength(0);
    _dropping = false;
}

HeaderTooLongException AbstractHeaderFilter::fieldTooLong()
{
    String message;
    Format(message, "header field longer than %d bytes", maxFieldLength);
    return HeaderTooLongException(message);
}

bool AbstractHeaderFilter::dropOversizedField(const StringDsc&)
{
    return false;
}

void AbstractHeaderFilter::filterField()
{
    // A dropped field has had its value emptied, so it must not reach filter(); the clearField()
    // that follows ends the dropping for the next field.
    if (!_dropping)
        filter(_name, _beforeColon, _value);
}

void AbstractHeaderFilter::appendBuffered(String& target, const StringDsc& text)
{
    if (_dropping)
        return;
    // Summed in 64 bits so that four int lengths cannot overflow. A total of exactly 1048576 still
    // fits: after the name "To" and no white space, the value may reach 1048574 bytes, its CR LFs
    // included.
    if (static_cast<int64_t>(_name.length) + _beforeColon.length + _value.length + text.length > maxFieldLength) {
        // Only a value can be dropped; an oversized name or white space raises the exception,
        // since before the colon it is not yet known whether the field is selected.
        if (&target == &_value && dropOversizedField(_name)) {
            _dropping = true;
            _value.SetLength(0);
            return;
        }
        throw fieldTooLong();
    }
    target.append(text);
}

void AbstractHeaderFilter::chargeKept(int64_t bytes)
{
    _kept += bytes;
    if (_kept > maxKeptLength) {
        String message;
        Format(message, "header fields kept longer than %d bytes", static_cast<int>(maxKeptLength));
        throw HeaderTooLongException(message);
    }
}

void AbstractHeaderFilter::writeField(const StringDsc& name, const StringDsc& value)
{
    LineSplitter splitter(_next);
    splitter.write(name);
    splitter.write(SSTR(":"));
    splitter.write(value);
}

void AbstractHeaderFilter::write(const StringDsc& text)
{
    // An empty write must leave the state alone: after a body line end it would turn bodyLineStart
    // into inBody, and isAtBol() would then deny the line start.
    if (text.length == 0)
        return;
    if (_state == inBody || _state == bodyLineStart) {
        _next.write(text);
        _state = inBody;
        return;
    }
    consume(text);
}

void AbstractHeaderFilter::writeln(const StringDsc& text)
{
    if (_state == inBody || _state == bodyLineStart) {
        _next.writeln(text);
        _state = bodyLineStart;
        return;
    }
    if (text.length > 0)
        consume(text);
    lineEnd();
}

void AbstractHeaderFilter::consume(const StringDsc& text)
{
    int i = 0;
    const int n = text.length;
    while (i < n) {
        switch (_state) {
        case atStart:
            _state = inName;
            break;
        case inName: {
            int j = i;
            while (j < n && !nameEnd.contains(text[j]))
                ++j;
            appendBuffered(_name, text.substring(i, j));
            i = j;
            if (i < n)
                _state = afterName;
            break;
        }
        case afterName: {
            int j = i;
            while (j < n && spaceAndTab.contains(text[j]))
                ++j;
            appendBuffered(_beforeColon, text.substring(i, j));
            i = j;
            if (i == n)
                break;
            if (_name.length > 0 && text[i] == ':') {
                ++i;
                if (shouldFilter(_name)) {
                    _state = inFilteredValue;
                } else {
                    _next.write(_name);
                    if (_beforeColon.length > 0)
                        _next.write(_beforeColon);
                    _next.write(SSTR(":"));
                    _state = inPassedValue;
                }
            } else {
                // Not a header field: the header section ends before it.
                endOfHeaders();
                // With "Hello world", the name "Hello" and the space are already buffered when "w"
                // rules out a field, so the three pieces go out in order after the inserted blank
                // line.
                _next.writeln(StringDsc());
                if (_name.length > 0)
                    _next.write(_name);
                if (_beforeColon.length > 0)
                    _next.write(_beforeColon);
                _next.write(text.substring(i));
                clearField();
                i = n;
                _state = inBody;
            }
            break;
        }
        case inFilteredValue:
            appendBuffered(_value, text.substring(i));
            i = n;
            break;
        case filteredLineStart:
            if (spaceAndTab.contains(text[i])) {
                // The white space is not consumed here, so it stays in the value: "a" continued by
                // " b" is gathered as "a", CR LF, " b".
                _state = inFilteredValue;
            } else {
                filterField();
                clearField();
                _state = inName;
            }
            break;
        case inPassedValue:
            _next.write(text.substring(i));
            i = n;
            break;
        case passedLineStart:
            if (spaceAndTab.contains(text[i])) {
                _state = inPassedValue;
            } else {
                clearField();
                _state = inName;
            }
            break;
        case inBody:
        case bodyLineStart:
            _next.write(text.substring(i));
            i = n;
            _state = inBody;
            break;
        default:
            AssertionError::raise("false", __FILE__, __LINE__, "state=%d", static_cast<int>(_state));
        }
    }
}

void AbstractHeaderFilter::lineEnd()
{
    switch (_state) {
    case inName:
    case afterName:
        // A line with no colon: the header section ends before it.
        endOfHeaders();
        _next.writeln(StringDsc());
        // A line of white space alone also gets here, with an empty name: it becomes the first
        // body line and is not taken for the blank line.
        _next.write(_name);
        _next.writeln(_beforeColon);
        clearField();
        _state = bodyLineStart;
        break;
    case inFilteredValue:
        appendBuffered(_value, SSTR("\r\n"));
        _state = filteredLineStart;
        break;
    case filteredLineStart:
        // The last gathered field is handed over before endOfHeaders(), so the subclass has seen
        // it by then.
        filterField();
        [[fallthrough]];
    case passedLineStart:
        clearField();
        [[fallthrough]];
    case atStart:
        // The blank line that ends the header section.
        endOfHeaders();
        _next.writeln(StringDsc());
        _state = bodyLineStart;
        break;
    case inPassedValue:
        _next.writeln(StringDsc());
        _state = passedLineStart;
        break;
    case inBody:
        _next.writeln(StringDsc());
        _state = bodyLineStart;
        break;
    default:
        AssertionError::raise("false", __FILE__, __LINE__, "state=%d", static_cast<int>(_state));
    }
}

void AbstractHeaderFilter::signalEof()
{
    // A last line without its line end ends as if it had one, without the
    // blank line that would follow.
    switch (_state) {
    case inName:
    case afterName:
    case inFilteredValue:
    case inPassedValue:
    case inBody:
        lineEnd();
        break;
    default:
        break;
    }
    // The state is examined again because lineEnd() may have changed it: "Subject: x" without a
    // line end is now a complete field and is delivered here, while a line with no colon has
    // already run endOfHeaders() and moved to bodyLineStart, so it does not run twice.
    switch (_state) {
    case filteredLineStart:
        filterField();
        [[fallthrough]];
    case atStart:
    case passedLineStart:
        endOfHeaders();
        break;
    default:
        break;
    }
    clearField();
    _state = ended;
}
