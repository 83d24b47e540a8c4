// Byte sources: InputStream and its resettable form.
#pragma once

#include <cstdint>

class InputStream {
public:
    InputStream() = default;
    InputStream(const InputStream&) = default;
    InputStream& operator=(const InputStream&) = default;
    virtual ~InputStream() = default;

    // The number of bytes stored (at least 1 for a positive size), or -1 at
    // the end of the input. Blocks until a byte or the end is there.
    virtual int read(char* buffer, int size) = 0;
    // Reads and discards up to count bytes in pieces of at most 256; returns
    // the number skipped. A negative count throws IllegalArgumentException.
    virtual int64_t skip(int64_t count);
};

class ResettableInputStream : public InputStream {
public:
    int read(char* buffer, int size) override = 0;
    // Remembers the current position.
    virtual void mark(int readLimit) = 0;
    // Returns to the marked position.
    virtual void reset() = 0;
    // The offset of the next byte to be read.
    virtual int64_t getPosition() const = 0;
};
