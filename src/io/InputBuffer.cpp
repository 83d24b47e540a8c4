/*
 * Serves lines and blocks straight out of storage that the owner provides. Bytes from _begin to
 * _read are consumed, those from _read to _write are unread, the room up to _end is free, and
 * _position is the stream offset of _read. Taking bytes moves _read and _position together, and
 * when more are needed bufferRead or bufferTryRead stores them at _write. setup has to come before
 * the first read, as there is no room to read into without it.
 */
#include "io/InputBuffer.h"

#include <cstring>

#include "lang/Exception.h"

int InputBuffer::bufferTryRead(char*, int)
{
    throw UnsupportedOperationException(SSTR("bufferTryRead not implemented"));
}

void InputBuffer::setup(char* storage, unsigned int size)
{
    _begin = storage;
    _read = storage;
    _write = storage;
    _end = storage + size;
}

void InputBuffer::reset(int64_t position)
{
    _read = _begin;
    _write = _begin;
    _position = position;
}

bool InputBuffer::rewindIfEmpty()
{
    OV_ASSERT_MSG(_begin <= _read && _read <= _write && _write <= _end,
                  "begin=0x%P read=0x%P write=0x%P end=0x%P", static_cast<void*>(_begin),
                  static_cast<void*>(_read), static_cast<void*>(_write), static_cast<void*>(_end));
    if (_read != _write)
        return false;
    // The next read can then use the whole storage, but trySeek can no longer go back to the
    // consumed bytes.
    _read = _begin;
    _write = _begin;
    return true;
}

int InputBuffer::getLine(char*& line, int max)
{
    return getLine(line, max, true);
}

int InputBuffer::tryGetLine(char*& line, int max)
{
    return getLine(line, max, false);
}

int InputBuffer::getLine(char*& line, int max, bool blocking)
{
    rewindIfEmpty();
    // Marks where the search goes on after a refill, so that bytes already searched are not
    // searched again.
    char* scan = _read;
    for (;;) {
        const void* lf = scan < _write ? std::memchr(scan, '\n', static_cast<size_t>(_write - scan)) : nullptr;
        if (lf) {
            int length = static_cast<int>(static_cast<const char*>(lf) + 1 - _read);
            // A line longer than max is cut, and its rest comes with the next call.
            if (length > max)
                length = max;
            line = _read;
            _read += length;
            _position += length;
            return length;
        }
        scan = _write;
        int buffered = static_cast<int>(_write - _read);
        if (buffered >= max) {
            line = _read;
            _read += max;
            _position += max;
            return max;
        }
        // Moves the unread bytes to the front to make room behind them. With storage of 100, _read
        // at 90 and 10 unread bytes, they go to 0 to 9 and 90 bytes become free; scan moves back
        // by the same 90.
        if (_read != _begin) {
            std::memmove(_begin, _read, static_cast<size_t>(buffered));
            scan -= _read - _begin;
            _read = _begin;
            _write = _begin + buffered;
        }
        if (_write == _end) {
            // A line longer than the storage arrives in storage-sized pieces.
            line = _read;
            _read = _write;
            _position += buffered;
            return buffered;
        }
        int space = static_cast<int>(_end - _write);
        int n = blocking ? bufferRead(_write, space) : bufferTryRead(_write, space);
        // Nothing is consumed: the partial line stays buffered and a later call continues it.
        if (!blocking && n == 0)
            return 0;
        if (n == -1) {
            // A last line without a line feed is still handed out; the end is reported by a call
            // that finds nothing buffered.
            if (buffered == 0)
                return -1;
            line = _read;
            _read = _write;
            _position += buffered;
            return buffered;
        }
        OV_ASSERT_MSG(n >= 1 && n <= space, "n=%d space=%d", n, space);
        _write += n;
    }
}

int InputBuffer::getBlock(char*& block, int max)
{
    if (max < 0)
        throw IllegalArgumentException(SSTR("negative maxLength"));
    if (max == 0)
        return 0;
    if (rewindIfEmpty()) {
        int space = static_cast<int>(_end - _begin);
        // Asks for as much as the storage holds, not just max; the surplus serves later calls.
        int n = bufferRead(_begin, space);
        if (n == -1)
            return -1;
        OV_ASSERT_MSG(n >= 1 && n <= space, "n=%d space=%d", n, space);
        _write += n;
    }
    int count = static_cast<int>(_write - _read);
    if (count > max)
        count = max;
    block = _read;
    _read += count;
    _position += count;
    return count;
}

int InputBuffer::read(char* destination, int max)
{
    char* block;
    int count = getBlock(block, max);
    // block is set only when the count is positive.
    if (count > 0)
        std::memcpy(destination, block, static_cast<size_t>(count));
    return count;
}

bool InputBuffer::trySeek(int64_t position)
{
    if (position < 0)
        throw IllegalArgumentException(SSTR("negative newOffset"));
    // With _position 500, 20 consumed bytes still stored and 30 unread, offsets 480 to 530 can be
    // reached; seeking to 490 puts _read at _begin + 10. Offset 530 is allowed and leaves nothing
    // unread.
    int64_t first = _position - (_read - _begin);
    int64_t last = _position + (_write - _read);
    if (position < first || position > last)
        return false;
    _read = _begin + (position - first);
    _position = position;
    return true;
}
