// An output stream that compresses what it is given with deflate and writes
// the compressed bytes to another stream.
#pragma once

#include <zlib.h>

#include "io/OutputStream.h"
#include "lang/String.h"

class DeflateOutputStream : public OutputStream {
public:
    static constexpr int RAW = 1;  // raw deflate data, no zlib header or checksum

    // level 0 to 9 or -1 for the default. out is not owned and never closed.
    DeflateOutputStream(OutputStream& out, int level, int flags);
    // Releases the compressor; does not finish the stream.
    ~DeflateOutputStream() override;

    DeflateOutputStream(const DeflateOutputStream&) = delete;
    DeflateOutputStream& operator=(const DeflateOutputStream&) = delete;

    // Compresses data; output is written to out as it is produced.
    void write(const StringDsc& data) override;
    // When anything was written since the last flush: finishes the stream,
    // starts a new independent one and flushes out. Otherwise does nothing.
    void flush() override;

private:
    void compress(const StringDsc& data, int mode);
    [[noreturn]] void fail(const char* operation, int result);

    OutputStream& _out;
    int _level;
    z_stream _zstream;
};
