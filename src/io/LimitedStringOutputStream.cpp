/*
 * Appends what is written to a String up to a limit; before setLimit is called the limit is -1 and
 * everything is kept.
 */
#include "io/LimitedStringOutputStream.h"

#include "lang/Exception.h"

void LimitedStringOutputStream::setLimit(int limit)
{
    if (limit < 0)
        throw IllegalArgumentException(SSTR("Negative limit passed to LimitedStringOutputStream"));
    if (_text.length > limit)
        _text.SetLength(limit);
    _text.NeedMore(limit - _text.length);
    _limit = limit;
}

void LimitedStringOutputStream::write(const StringDsc& data)
{
    if (_limit < 0) {
        _text.append(data);
        return;
    }
    // With a limit of 10 and 7 bytes kept, a write of 5 bytes is cut to 3.
    int room = _limit - _text.length;
    if (room <= 0)
        return;
    _text.append(data.length <= room ? data : data.substring(0, room));
}
