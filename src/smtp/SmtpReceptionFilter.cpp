/*
 * Forwards a received message to the target writer, counts Received lines while the header lasts
 * and, once an own authserv-id is set, removes the Authentication-Results fields that carry it.
 * Text enters through write and writeln; headerPiece sends each piece of a header line where
 * _route says, and startLine chooses that route afresh for a new line. A field that may have to go
 * is collected in _line and _held until the next field, its size or the end of the header settles
 * it. endOfMessage has to follow the last piece, or a field still held would be lost.
 */
#include "smtp/SmtpReceptionFilter.h"

#include <utility>

#include "lang/Exception.h"

namespace {

// The colon belongs to the match, so a longer field name with the same beginning is not taken for
// this one.
const CString resultsName = SSTR("Authentication-Results:");

// The authserv-id of a field value: the first word after white space, line
// ends and comments. ended: a byte of the value follows and ends it.
StringDsc findAuthservId(const StringDsc& value, bool& ended)
{
    int i = 0;
    int depth = 0;
    // White space, line ends and comments before the name.
    while (i < value.length) {
        char c = value.pointer[i];
        // A backslash inside a comment hides the byte after it: "(a\) b) mx; x" gives "mx". As the
        // last byte it carries i past the end, which the clamp after the loop corrects.
        if (depth > 0 && c == '\\') {
            i += 2;
            continue;
        }
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (depth == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n')
            break;
        ++i;
    }
    if (i > value.length)
        i = value.length;
    int start = i;
    while (i < value.length) {
        char c = value.pointer[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '(')
            break;
        ++i;
    }
    ended = i < value.length;
    return value.substring(start, i);
}

// The value of a field: what follows the first colon.
StringDsc fieldValue(const StringDsc& field)
{
    return field.substring(field.indexOf(':') + 1);
}

}  // namespace

// _ownAuthservId is left as it is, so it stays in force for the next message until it is set
// again.
void SmtpReceptionFilter::reset()
{
    _scanState = 0;
    _inHeaders = true;
    _receivedCount = 0;
    _route = lineStart;
    _fieldRoute = lineStart;
    _line = StringDsc();
    _held.clear();
    _heldLength = 0;
}

String SmtpReceptionFilter::authservId(const StringDsc& value)
{
    bool ended;
    return String(findAuthservId(value, ended));
}

String SmtpReceptionFilter::heldField() const
{
    String field;
    for (const String& l : _held)
        field.append(l).append(SSTR("\r\n"));
    return field;
}

void SmtpReceptionFilter::endHeld(bool drop)
{
    if (!drop) {
        for (const String& l : _held)
            _target.writeln(l);
    }
    _held.clear();
    _heldLength = 0;
}

void SmtpReceptionFilter::releaseHeld()
{
    if (!_held.empty())
        endHeld(authservId(fieldValue(heldField())).equalsIgnoreCase(_ownAuthservId));
}

void SmtpReceptionFilter::decideEarly()
{
    String field = heldField();
    field.append(_line);
    bool ended;
    StringDsc id = findAuthservId(fieldValue(field), ended);
    // An id that has not ended could still grow into any name, so the field is dropped rather than
    // passed on unchecked.
    bool drop = !ended || id.equalsIgnoreCase(_ownAuthservId);
    endHeld(drop);
    if (!drop)
        pass(_line, false);
    _line = StringDsc();
    // Later continuation lines take this verdict in startLine; without it, the tail of a dropped
    // field would be attached to the field before it.
    _fieldRoute = drop ? dropping : passing;
    _route = _fieldRoute;
}

void SmtpReceptionFilter::pass(const StringDsc& text, bool ends)
{
    if (ends)
        _target.writeln(text);
    else if (!text.isEmpty())
        _target.write(text);
}

// Needed when the data ends inside the header: an unfinished line still in _line goes out without
// a line end.
void SmtpReceptionFilter::endOfMessage()
{
    releaseHeld();
    pass(_line, false);
    _line = StringDsc();
    _route = lineStart;
    _fieldRoute = lineStart;
}

void SmtpReceptionFilter::process(const StringDsc& piece)
{
    static const char word[] = "received";
    OV_ASSERT(_inHeaders);
    // The match resumes from _scanState, so "Rece" and "ived:" in two pieces count as one Received
    // line.
    for (int i = 0; i < piece.length && _scanState != 9; ++i) {
        char c = piece[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (_scanState >= 0 && _scanState < 8) {
            _scanState = c == word[_scanState] ? _scanState + 1 : 9;
        } else if (_scanState == 8) {
            if (piece[i] == ':' || piece[i] == ' ')
                ++_receivedCount;
            _scanState = 9;
        } else {
            OV_ASSERT(false);
        }
    }
}

void SmtpReceptionFilter::startLine(const StringDsc& piece)
{
    bool continuation = !piece.isEmpty() && (piece.pointer[0] == ' ' || piece.pointer[0] == '\t');
    if (continuation && _fieldRoute != lineStart) {
        _route = _fieldRoute;
        return;
    }
    if (continuation && !_held.empty()) {
        _route = gathering;
        return;
    }
    // The field before ends here.
    releaseHeld();
    _fieldRoute = lineStart;
    // A continuation reaching this point belongs to a field that was already passed on, so it
    // follows without being examined.
    _route = continuation ? passing : gathering;
}

void SmtpReceptionFilter::gather(const StringDsc& piece, bool ends)
{
    if (_held.empty() && _line.isEmpty() && !piece.startsWithIgnoreCase(resultsName) &&
        (ends || !resultsName.startsWithIgnoreCase(piece))) {
        // A line that cannot start the field passes on at once, uncopied.
        pass(piece, ends);
        _route = passing;
        return;
    }
    _line.append(piece);
    // "Auth" is kept because the name may still follow; when "or: x" arrives, "Author: x" can no
    // longer match and goes out whole.
    if (_held.empty() && !_line.startsWithIgnoreCase(resultsName)) {
        if (!ends && resultsName.startsWithIgnoreCase(_line))
            return;  // it may still become one
        // Any other line is passed on as it comes.
        pass(_line, ends);
        _line = StringDsc();
        _route = passing;
        return;
    }
    if (ends) {
        _heldLength += _line.length + 2;
        _held.push_back(std::move(_line));
    }
    if (_heldLength + _line.length > maxHeldLength)
        decideEarly();
}

void SmtpReceptionFilter::headerPiece(const StringDsc& piece, bool ends)
{
    if (_route == lineStart)
        startLine(piece);
    switch (_route) {
    case gathering:
        gather(piece, ends);
        break;
    case passing:
        pass(piece, ends);
        break;
    case dropping:
        break;
    case lineStart:
        OV_ASSERT(false);
    }
    if (ends)
        _route = lineStart;
}

void SmtpReceptionFilter::write(const StringDsc& piece)
{
    if (piece.isEmpty())
        return;
    if (_inHeaders) {
        process(piece);
        if (!_ownAuthservId.isEmpty()) {
            headerPiece(piece, false);
            return;
        }
    }
    _target.write(piece);
}

void SmtpReceptionFilter::writeln(const StringDsc& text)
{
    if (!_inHeaders) {
        _target.writeln(text);
        return;
    }
    process(text);
    // State 0 means that no byte of this line has come, as the first byte moves it to 1 or 9.
    // After write("x"), an empty writeln therefore ends a line and not the header.
    bool endOfHeaders = _scanState == 0 && text.isEmpty();
    if (endOfHeaders)
        _inHeaders = false;
    else
        _scanState = 0;
    if (_ownAuthservId.isEmpty()) {
        _target.writeln(text);
        return;
    }
    if (endOfHeaders) {
        // The last field has to go out before the blank line, or it would land in the body.
        releaseHeld();
        _target.writeln(text);
        return;
    }
    headerPiece(text, true);
}
