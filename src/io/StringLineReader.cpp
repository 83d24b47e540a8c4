/*
 * Searches the stored text for LF from _pos, and drops one CR before the line's end.
 */
#include "io/StringLineReader.h"

bool StringLineReader::readLine(String& line)
{
    if (_pos >= _text.length)
        return false;
    int lf = _text.indexOf('\n', _pos);
    int end = lf < 0 ? _text.length : lf;
    int lineEnd = end;
    if (lineEnd > _pos && _text.pointer[lineEnd - 1] == '\r')
        lineEnd--;
    line = _text.substring(_pos, lineEnd);
    // Passes the length by one after an unterminated last line; the first test covers that.
    _pos = end + 1;
    return true;
}
