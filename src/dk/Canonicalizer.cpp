/*
 * Turns header fields and body lines into the exact bytes that get hashed, in forms that differ in
 * how they treat white space, folding and line ends. Callers pass fields through writeHeader and
 * body text through write and writeln, then call signalEndOfBody once. Line ends are often held
 * back as a count or a flag and written when more text follows, which is how empty lines at the
 * end vanish. The bytes gather in the buffer of the base class, and drain passes them on to the
 * stream.
 */
#include "dk/Canonicalizer.h"

#include <cctype>
#include <cstring>

#include "io/LineSplitter.h"
#include "lang/Exception.h"

namespace {

const CString kCrLf = SSTR("\r\n");

inline bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Calls emit(run) for each run of characters that are not white space.
template <class Emit>
void forEachRun(const StringDsc& text, Emit emit)
{
    int i = 0;
    while (i < text.length) {
        while (i < text.length && isWhiteSpace(text.pointer[i]))
            ++i;
        int start = i;
        while (i < text.length && !isWhiteSpace(text.pointer[i]))
            ++i;
        if (i > start)
            emit(StringDsc(text.pointer + start, i - start));
    }
}

String lowerCase(const StringDsc& name)
{
    String lower(name);
    // tolower is undefined for negative values, so a byte above 127 has to go through unsigned
    // char first.
    for (int i = 0; i < lower.length; ++i)
        lower.wpointer()[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower.pointer[i])));
    return lower;
}

}  // namespace

void Canonicalizer::put(const StringDsc& text)
{
    // Text that does not fit pushes the buffered bytes out first, which keeps the order. With 2000
    // of the 2048 bytes used, a run of 100 drains the buffer and then starts it anew; a run of
    // 3000 drains it and goes straight to the stream.
    if (text.length > static_cast<int>(sizeof _buffer) - _used) {
        drain();
        if (text.length >= static_cast<int>(sizeof _buffer)) {
            _out.write(text);
            return;
        }
    }
    std::memcpy(_buffer + _used, text.pointer, static_cast<size_t>(text.length));
    _used += text.length;
}

void Canonicalizer::drain()
{
    if (_used > 0) {
        int used = _used;
        // Cleared before the write, so that the same bytes are not sent twice if the stream throws
        // and drain is called again.
        _used = 0;
        _out.write(StringDsc(_buffer, used));
    }
}

void Canonicalizer::writeLineEnds(int count)
{
    for (int i = 0; i < count; ++i)
        put(kCrLf);
}

// simple

void SimpleCanonicalizer::write(const StringDsc& text)
{
    if (text.isEmpty())
        return;
    // Line ends owed by earlier lines go out only now that more text follows: the lines "a", "",
    // "b" give "a", two CR LF and "b".
    writeLineEnds(_pendingLineEnds);
    _pendingLineEnds = 0;
    put(text);
    _lineEnded = false;
}

void SimpleCanonicalizer::writeln(const StringDsc& text)
{
    write(text);
    ++_pendingLineEnds;
    _lineEnded = true;
}

void SimpleCanonicalizer::writeHeader(const StringDsc& name, const StringDsc& separator, const StringDsc& value)
{
    LineSplitter lines(*this);
    lines.write(name);
    lines.write(separator);
    lines.write(SSTR(":"));
    lines.write(value);
    drain();
}

void SimpleCanonicalizer::signalEndOfBody()
{
    // With no text written _lineEnded is still false, so an empty body yields one CR LF. The lines
    // "a", "", "" leave three line ends pending, which shrink to one as well.
    if (!_lineEnded || _pendingLineEnds > 0) {
        put(kCrLf);
        _lineEnded = true;
    }
    _pendingLineEnds = 0;
    drain();
}

// nofws

void NofwsCanonicalizer::writeRuns(const StringDsc& text)
{
    bool first = true;
    forEachRun(text, [&](const StringDsc& run) {
        // Only a first run releases the pending line ends, so a line of nothing but blanks counts
        // as an empty one.
        if (first) {
            writeLineEnds(_pendingLineEnds);
            _pendingLineEnds = 0;
            first = false;
        }
        put(run);
        _lineEnded = false;
    });
}

void NofwsCanonicalizer::write(const StringDsc& text)
{
    writeRuns(text);
}

void NofwsCanonicalizer::writeln(const StringDsc& text)
{
    writeRuns(text);
    ++_pendingLineEnds;
    _lineEnded = true;
}

void NofwsCanonicalizer::writeHeader(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    writeRuns(name);
    writeRuns(SSTR(":"));
    writeRuns(value);
    // The line end of the field stays pending until the next field, body text or signalEndOfBody
    // writes it.
    ++_pendingLineEnds;
    _lineEnded = true;
    drain();
}

void NofwsCanonicalizer::signalEndOfBody()
{
    if (!_lineEnded || _pendingLineEnds > 0)
        put(kCrLf);
    _pendingLineEnds = 0;
    drain();
}

// nowsp

void NowspCanonicalizer::writeRuns(const StringDsc& text)
{
    if (_lineEndPending) {
        put(kCrLf);
        _lineEndPending = false;
    }
    forEachRun(text, [&](const StringDsc& run) { put(run); });
}

void NowspCanonicalizer::checkEndOfHeaders()
{
    if (!_inHeaders)
        return;
    // The end of the last field comes before the empty line. Once _inHeaders is false, further
    // calls do nothing.
    if (_lineEndPending) {
        put(kCrLf);
        _lineEndPending = false;
    }
    put(kCrLf);
    _inHeaders = false;
}

void NowspCanonicalizer::write(const StringDsc& text)
{
    checkEndOfHeaders();
    writeRuns(text);
}

void NowspCanonicalizer::writeln(const StringDsc& text)
{
    checkEndOfHeaders();
    writeRuns(text);
}

void NowspCanonicalizer::writeHeader(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    writeRuns(lowerCase(name));
    writeRuns(SSTR(":"));
    writeRuns(value);
    _lineEndPending = true;
    drain();
}

void NowspCanonicalizer::signalEndOfBody()
{
    checkEndOfHeaders();
    if (_lineEndPending) {
        put(kCrLf);
        _lineEndPending = false;
    }
    drain();
}

// relaxed

void RelaxedCanonicalizer::writeCompacted(const StringDsc& text)
{
    int i = 0;
    while (i < text.length) {
        if (isBlank(text.pointer[i])) {
            _blankPending = true;
            while (i < text.length && isBlank(text.pointer[i]))
                ++i;
            continue;
        }
        int start = i;
        while (i < text.length && !isBlank(text.pointer[i]))
            ++i;
        writeLineEnds(_pendingLineEnds);
        _pendingLineEnds = 0;
        // The blanks may have come in an earlier call: writing "a " and then " b" still gives "a
        // b". The space is held until text follows, so blanks at the end of a line never get out.
        if (_blankPending) {
            put(SSTR(" "));
            _blankPending = false;
        }
        _atLineStart = false;
        put(StringDsc(text.pointer + start, i - start));
    }
}

void RelaxedCanonicalizer::write(const StringDsc& text)
{
    if (!text.isEmpty())
        writeCompacted(text);
}

void RelaxedCanonicalizer::writeln(const StringDsc& text)
{
    writeCompacted(text);
    // No text on this line, or only blanks: it is counted, and written only if a later line has
    // text.
    if (_atLineStart)
        ++_pendingLineEnds;
    else
        put(kCrLf);
    _atLineStart = true;
    _blankPending = false;
}

void RelaxedCanonicalizer::writeHeader(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    put(lowerCase(name));
    put(SSTR(":"));
    int i = 0;
    while (i < value.length && isWhiteSpace(value.pointer[i]))
        ++i;
    _blankPending = false;
    // Each line of the folded value; CR, LF and CR LF are breaks.
    while (i < value.length) {
        int end = i;
        while (end < value.length && value.pointer[end] != '\r' && value.pointer[end] != '\n')
            ++end;
        // _blankPending lives on from one folded line to the next, so "a", CR LF, tab, "b" becomes
        // "a b".
        writeCompacted(StringDsc(value.pointer + i, end - i));
        if (end < value.length && value.pointer[end] == '\r' && end + 1 < value.length && value.pointer[end + 1] == '\n')
            ++end;
        i = end + 1;
    }
    // A value without its line end gets none here; a signature field is hashed that way.
    if (value.endsWith(kCrLf))
        put(kCrLf);
    _blankPending = false;
    drain();
}

void RelaxedCanonicalizer::signalEndOfBody()
{
    if (!_atLineStart)
        put(kCrLf);
    _atLineStart = true;
    _blankPending = false;
    _pendingLineEnds = 0;
    drain();
}

Canonicalizer* newCanonicalizer(DKIMOptions::CANON canon, OutputStream& out)
{
    switch (canon) {
    case DKIMOptions::SIMPLE:
        return new SimpleCanonicalizer(out);
    case DKIMOptions::NOWSP:
        return new NowspCanonicalizer(out);
    case DKIMOptions::RELAXED:
        return new RelaxedCanonicalizer(out);
    }
    String text(SSTR("Invalid canonicalization algorithm specified ("));
    text.append(static_cast<int>(canon)).append(')');
    throw IllegalArgumentException(text);
}
