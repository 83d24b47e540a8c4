/*
 * Splits the message into lines and notes the values, counts and positions of the address fields
 * as they pass. At the end of the header block it picks one field by precedence and extracts its
 * only address. Asking for either result ends the input and fixes the answer.
 */
#include "dk/PRAExtractor.h"

#include "lang/CharSet.h"
#include "lang/Exception.h"

namespace {

// Anything besides folding white space.
bool hasContent(const StringDsc& value)
{
    for (int i = 0; i < value.length; ++i) {
        if (!whiteSpace.contains(value[i]))
            return true;
    }
    return false;
}

}  // namespace

PRAExtractor::PRAExtractor() : _splitter(_filter), _done(false) {}

void PRAExtractor::write(const StringDsc& data)
{
    if (_done)
        throw IllegalStateException(SSTR("write invoked after getPRA"));
    // The choice is made at the end of the header section; the body is not
    // read.
    if (!_filter.headersEnded)
        _splitter.write(data);
}

String PRAExtractor::getPRA()
{
    finish();
    return _filter.pra;
}

String PRAExtractor::getHeader()
{
    finish();
    return _filter.header;
}

void PRAExtractor::finish()
{
    if (_done)
        return;
    _done = true;
    // Flush comes first, so that an unterminated last line reaches the filter before signalEof
    // closes the header block.
    _splitter.flush();
    _filter.signalEof();
}

void PRAExtractor::Filter::filter(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    // Positions start at 1, which leaves 0 to mean "not seen".
    ++_fields;
    if (name.equalsIgnoreCase(SSTR("From"))) {
        ++_fromCount;
        _from = value;
    } else if (name.equalsIgnoreCase(SSTR("Sender"))) {
        ++_senderCount;
        _sender = value;
    } else if (name.equalsIgnoreCase(SSTR("Resent-From"))) {
        // The first Resent-From with content counts; blank and later ones are ignored.
        if (hasContent(value) && _resentFromPosition == 0) {
            _resentFrom = value;
            _resentFromPosition = _fields;
        }
    } else if (name.equalsIgnoreCase(SSTR("Resent-Sender"))) {
        if (hasContent(value) && _resentSenderPosition == 0) {
            _resentSender = value;
            _resentSenderPosition = _fields;
        }
    } else if (name.equalsIgnoreCase(SSTR("Received")) || name.equalsIgnoreCase(SSTR("Return-Path"))) {
        // Notes the first trace field below a Resent-From, which marks the end of that resending
        // block.
        if (_resentFromPosition != 0 && _tracePosition == 0)
            _tracePosition = _fields;
    }
}

bool PRAExtractor::Filter::dropOversizedField(const StringDsc& name)
{
    if (name.equalsIgnoreCase(SSTR("From")) || name.equalsIgnoreCase(SSTR("Sender")) ||
        name.equalsIgnoreCase(SSTR("Resent-From")) || name.equalsIgnoreCase(SSTR("Resent-Sender")))
        return false;
    // Passing an empty value keeps the numbering right and still lets a long Received set the
    // trace position.
    filter(name, StringDsc(), StringDsc());
    return true;
}

void PRAExtractor::Filter::endOfHeaders()
{
    headersEnded = true;
    const String* chosen = nullptr;
    const char* name = nullptr;
    // With Resent-From at 1, Received at 2 and Resent-Sender at 3, the Resent-Sender belongs to an
    // older resending, so Resent-From wins. Without a Received between them, Resent-Sender wins.
    if (_resentFromPosition < _tracePosition && _tracePosition < _resentSenderPosition && !_resentFrom.isEmpty()) {
        chosen = &_resentFrom;
        name = "Resent-From";
    } else if (_resentSenderPosition != 0) {
        chosen = &_resentSender;
        name = "Resent-Sender";
    } else if (_resentFromPosition != 0) {
        chosen = &_resentFrom;
        name = "Resent-From";
    } else if (_senderCount > 0) {
        // Several Sender fields are ambiguous: nothing is chosen, and From is not tried instead.
        if (_senderCount == 1) {
            chosen = &_sender;
            name = "Sender";
        }
    } else if (_fromCount == 1) {
        chosen = &_from;
        name = "From";
    }
    if (!chosen)
        return;
    try {
        pra = extractOnlyAddress(*chosen).toString();
        header = name;
    } catch (const EmailAddressException&) {
        // A field without exactly one usable address gives no result; the next candidate is not
        // tried.
        pra = String();
        header = String();
    }
}
