/*
 * Feeds all data through one zlib stream and hands the output on in pieces of up to 2048 bytes.
 * Writing and flushing share compress and differ in the mode: a write lets zlib hold data back, a
 * flush ends the stream and resets the compressor for the next one. The tail of the data may reach
 * the target only at a flush, so one is needed before destruction.
 */
#include "io/DeflateOutputStream.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "lang/Exception.h"
#include "lang/Format.h"

DeflateOutputStream::DeflateOutputStream(OutputStream& out, int level, int flags) : _out(out), _level(level) {
    // Null allocator fields select zlib's own allocator, and a null msg lets the error paths test
    // it.
    memset(&_zstream, 0, sizeof _zstream);
    int result = deflateInit2(&_zstream, _level, Z_DEFLATED, (flags & RAW) ? -15 : 15, 8, Z_DEFAULT_STRATEGY);
    switch (result) {
    case Z_OK:
        return;
    case Z_STREAM_ERROR:
        throw IllegalArgumentException(_zstream.msg ? StringDsc(_zstream.msg) : StringDsc(SSTR("Bad zlib argument")));
    case Z_MEM_ERROR:
        throw std::bad_alloc();
    case Z_ERRNO:
        throw RuntimeException::withStatus(SSTR("zlib initialization failed"), static_cast<uint32_t>(errno));
    default:
        fail("initialization", result);
    }
}

DeflateOutputStream::~DeflateOutputStream() { deflateEnd(&_zstream); }

void DeflateOutputStream::fail(const char* operation, int result) {
    String text;
    Format(text, "zlib %s failed (%d)", operation, result);
    if (_zstream.msg)
        text.append(SSTR(": ")).append(_zstream.msg);
    throw RuntimeException(text);
}

void DeflateOutputStream::compress(const StringDsc& data, int mode) {
    char buffer[2048];
    _zstream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.pointer));
    _zstream.avail_in = static_cast<uInt>(data.length);
    for (;;) {
        _zstream.next_out = reinterpret_cast<Bytef*>(buffer);
        _zstream.avail_out = sizeof buffer;
        int result = deflate(&_zstream, mode);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            fail("deflate", result);
        int produced = static_cast<int>(sizeof buffer - _zstream.avail_out);
        if (produced > 0)
            _out.write(StringDsc(buffer, produced));
        // After Z_OK more output may be waiting. Z_BUF_ERROR means no progress is possible,
        // Z_STREAM_END that finishing is done: 5000 final bytes leave as 2048, 2048 and 904.
        if (result != Z_OK)
            break;
    }
    // The input belongs to the caller and need not outlive this call.
    _zstream.next_in = nullptr;
    _zstream.avail_in = 0;
}

void DeflateOutputStream::write(const StringDsc& data) { compress(data, Z_NO_FLUSH); }

void DeflateOutputStream::flush() {
    // deflateReset zeroes total_in, so a second flush in a row adds no empty stream.
    if (_zstream.total_in == 0)
        return;
    compress(StringDsc(), Z_FINISH);
    int result = deflateReset(&_zstream);
    if (result != Z_OK)
        fail("deflate", result);
    _out.flush();
}
