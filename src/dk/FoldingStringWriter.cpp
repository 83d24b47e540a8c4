/*
 * Appends text at once but holds the continuation back until more text arrives, so a value never
 * ends in a dangling continuation and an empty line gets none.
 */
#include "dk/FoldingStringWriter.h"

FoldingStringWriter::FoldingStringWriter(String& target, const char* continuation, const char* lineEnd)
    : _target(target), _continuation(continuation), _lineEnd(lineEnd), _lineEnded(false)
{
}

void FoldingStringWriter::write(const StringDsc& text)
{
    if (text.isEmpty())
        return;
    if (_lineEnded) {
        _target.append(_continuation);
        _lineEnded = false;
    }
    _target.append(text);
}

void FoldingStringWriter::writeln(const StringDsc& text)
{
    write(text);
    _target.append(_lineEnd);
    _lineEnded = true;
}
