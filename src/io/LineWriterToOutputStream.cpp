/*
 * Passes text on unchanged and remembers whether the last output ended a line; writing an empty
 * text does not change that.
 */
#include "io/LineWriterToOutputStream.h"

void LineWriterToOutputStream::write(const StringDsc& text)
{
    _out.write(text);
    if (text.length > 0)
        _atBol = false;
}

void LineWriterToOutputStream::writeln(const StringDsc& text)
{
    _out.write(text);
    _out.write(_eol);
    _atBol = true;
}
