/*
 * Strips one leading dot from a line with a state kept between calls, so the line may arrive in
 * pieces.
 */
#include "spool/DotUnescapingLineWriter.h"

#include "lang/Exception.h"

void DotUnescapingLineWriter::write(const StringDsc& text)
{
    OV_ASSERT(_state != AtEndOfData);
    if (text.isEmpty())
        return;
    StringDsc rest = text;
    if (_state == AtLineStart && rest[0] == '.') {
        _state = AfterDot;
        rest = StringDsc(rest.pointer + 1, rest.length - 1);
        if (rest.isEmpty())
            return;
    }
    _target.write(rest);
    _state = InLine;
}

void DotUnescapingLineWriter::writeln(const StringDsc& text)
{
    OV_ASSERT(_state != AtEndOfData);
    write(text);
    // Still AfterDot means the line was a single dot, so its line end is withheld too.
    if (_state == AfterDot) {
        _state = AtEndOfData;
        return;
    }
    _target.writeln(StringDsc());
    _state = AtLineStart;
}
