/*
 * Appends to _text; writeln goes through write, so both check for LF.
 */
#include "io/StringLineWriter.h"

#include "lang/Exception.h"

void StringLineWriter::write(const StringDsc& text)
{
    OV_ASSERT(text.indexOf('\n') == -1);
    _text.append(text);
}

void StringLineWriter::writeln(const StringDsc& text)
{
    write(text);
    _text.append(_eol);
}
