#include "smtp/SmtpReceptionFilter.h"

#include "lang/Exception.h"

void SmtpReceptionFilter::reset()
{
    _scanState = 0;
    _inHeaders = true;
    _receivedCount = 0;
    _line = StringDsc();
    _held.clear();
}

String SmtpReceptionFilter::authservId(const StringDsc& value)
{
    int i = 0;
    int depth = 0;
    // White space, line ends and comments before the name.
    while (i < value.length) {
        char c = value.pointer[i];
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
    int start = i;
    while (i < value.length) {
        char c = value.pointer[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '(')
            break;
        ++i;
    }
    return String(value.substring(start, i));
}

void SmtpReceptionFilter::releaseHeld()
{
    if (_held.empty())
        return;
    String value;
    for (const String& l : _held)
        value.append(l).append(SSTR("\r\n"));
    value = value.substring(value.indexOf(':') + 1);
    bool drop = authservId(value).equalsIgnoreCase(_ownAuthservId);
    if (!drop) {
        for (const String& l : _held)
            _target.writeln(l);
    }
    _held.clear();
}

void SmtpReceptionFilter::headerLine(const StringDsc& line)
{
    bool continuation = !line.isEmpty() && (line.pointer[0] == ' ' || line.pointer[0] == '\t');
    if (continuation && !_held.empty()) {
        _held.push_back(String(line));
        return;
    }
    releaseHeld();
    if (!continuation && line.startsWithIgnoreCase(SSTR("Authentication-Results:"))) {
        _held.push_back(String(line));
        return;
    }
    _target.writeln(line);
}

void SmtpReceptionFilter::endOfMessage()
{
    releaseHeld();
    if (!_line.isEmpty()) {
        _target.write(_line);
        _line = StringDsc();
    }
}

void SmtpReceptionFilter::process(const StringDsc& piece)
{
    static const char word[] = "received";
    OV_ASSERT(_inHeaders);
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

void SmtpReceptionFilter::write(const StringDsc& piece)
{
    if (piece.isEmpty())
        return;
    if (_inHeaders) {
        process(piece);
        if (!_ownAuthservId.isEmpty()) {
            _line.append(piece);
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
    bool endOfHeaders = _scanState == 0 && text.isEmpty();
    if (endOfHeaders)
        _inHeaders = false;
    else
        _scanState = 0;
    if (_ownAuthservId.isEmpty()) {
        _target.writeln(text);
        return;
    }
    _line.append(text);
    String line(_line);
    _line = StringDsc();
    if (endOfHeaders && line.isEmpty()) {
        releaseHeld();
        _target.writeln(line);
        return;
    }
    headerLine(line);
}
