/*
 * Collects small writes in the owner's storage and hands larger runs to bufferWrite. Blocks may
 * bypass the storage, while lines are always copied through it. Copying advances _write and
 * _position together, so _position minus the buffered count is the offset of the first stored
 * byte; undoing a failed call and seeking back both rest on that.
 */
#include "io/OutputBuffer.h"

#include <cstring>

#include "lang/Exception.h"

void OutputBuffer::write(const StringDsc& block)
{
    const char* data = block.pointer;
    int length = block.length;
    OV_ASSERT_MSG(_begin <= _write && _write <= _end, "begin=0x%P write=0x%P end=0x%P",
                  static_cast<void*>(_begin), static_cast<void*>(_write), static_cast<void*>(_end));
    OV_ASSERT_MSG(length == 0 || data + length <= _begin || data >= _end, "data=0x%P begin=0x%P end=0x%P",
                  static_cast<const void*>(data), static_cast<void*>(_begin), static_cast<void*>(_end));
    int64_t start = _position;
    try {
        int space = static_cast<int>(_end - _write);
        // Tops up a partly filled storage before writing it out. With 10 bytes of storage, 4
        // buffered and a block of 25, 6 bytes complete the storage and the other 19 go out
        // directly; of a block of 13, the last 7 stay buffered.
        if (length > space && _write != _begin) {
            std::memcpy(_write, data, static_cast<size_t>(space));
            _write = _end;
            _position += space;
            bufferWrite(_begin, static_cast<int>(_end - _begin));
            _write = _begin;
            data += space;
            length -= space;
        }
        if (length > _end - _write) {
            bufferWrite(data, length);
            _position += length;
            return;
        }
        copyIn(data, length);
    } catch (...) {
        takeBack(start);
        throw;
    }
}

void OutputBuffer::writeWhole(const StringDsc& block)
{
    // Once the storage is empty, write sends a block larger than it directly and copies any other
    // in one chunk, so the block is never split.
    if (block.length > _end - _write && _write != _begin)
        flush();
    write(block);
}

void OutputBuffer::takeBack(int64_t start)
{
    // Bytes handed to bufferWrite stay counted; since the storage is only
    // appended to between write-outs, those of this call still in it are
    // the last ones.
    int64_t counted = _position - start;
    // For example, 4 bytes are buffered in a storage of 10 and a line of 20 arrives: 6 bytes leave
    // with the first write-out, 10 more are stored and the second write-out throws. Then counted
    // is 16 and stored is 10, so 10 are dropped and the position stays 6 past start.
    int64_t stored = _write - _begin;
    int64_t drop = counted < stored ? counted : stored;
    _write -= drop;
    _position -= drop;
}

void OutputBuffer::copyIn(const char* data, int length)
{
    while (length > 0) {
        int chunk = static_cast<int>(_end - _write);
        if (chunk > length)
            chunk = length;
        std::memcpy(_write, data, static_cast<size_t>(chunk));
        _write += chunk;
        _position += chunk;
        data += chunk;
        length -= chunk;
        if (_write == _end) {
            bufferWrite(_begin, static_cast<int>(_end - _begin));
            _write = _begin;
        }
    }
}

void OutputBuffer::putLine(const StringDsc& line, const char* eol, int eolLength)
{
    OV_ASSERT_MSG(line.length == 0 || line.pointer + line.length <= _begin || line.pointer >= _end,
                  "data=0x%P begin=0x%P end=0x%P", static_cast<const void*>(line.pointer),
                  static_cast<void*>(_begin), static_cast<void*>(_end));
    int64_t start = _position;
    try {
        copyIn(line.pointer, line.length);
        copyIn(eol, eolLength);
    } catch (...) {
        takeBack(start);
        throw;
    }
}

void OutputBuffer::putLfLine(const StringDsc& line)
{
    putLine(line, "\n", 1);
}

void OutputBuffer::putCrlfLine(const StringDsc& line)
{
    putLine(line, "\r\n", 2);
}

void OutputBuffer::flush()
{
    if (_write == _begin)
        return;
    // _write is reset only after bufferWrite returns, so a throw leaves the bytes buffered and
    // counted.
    bufferWrite(_begin, static_cast<int>(_write - _begin));
    _write = _begin;
}

bool OutputBuffer::trySeekBackDiscarding(int64_t position)
{
    if (position < 0)
        throw IllegalArgumentException(SSTR("negative newOffset"));
    if (position > _position) {
        String text("attempted to seek \"back\" to ");
        text.append(static_cast<long long>(position)).append(" from ").append(static_cast<long long>(_position));
        throw IllegalArgumentException(text);
    }
    // At position 100 with 30 bytes buffered, 70 is the lowest position accepted and empties the
    // storage; 69 returns false.
    int64_t buffered = _write - _begin;
    if (position < _position - buffered)
        return false;
    _write -= _position - position;
    _position = position;
    return true;
}
