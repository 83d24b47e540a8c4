/*
 * Passes each write and flush to the added streams in turn; they are held as plain pointers and
 * must stay alive, and one that throws keeps the later ones from being reached.
 */
#include "io/ForkOutputStream.h"

#include "lang/Exception.h"

void ForkOutputStream::add(OutputStream& out)
{
    if (_count == 3)
        throw IllegalStateException(SSTR("Too many OutputStream forks"));
    _streams[_count++] = &out;
}

void ForkOutputStream::write(const StringDsc& data)
{
    for (int i = 0; i < _count; ++i)
        _streams[i]->write(data);
}

void ForkOutputStream::flush()
{
    for (int i = 0; i < _count; ++i)
        _streams[i]->flush();
}
