// An InputStream over another stream (not owned) with exact-length reads.
#pragma once

#include "io/InputStream.h"

class DataInputStream : public InputStream {
public:
    explicit DataInputStream(InputStream& in) : _in(in) {}

    // A size of 0 returns 0 at once; a negative size throws
    // IllegalArgumentException "Negative read".
    int read(char* buffer, int size) override;

    // Exactly size bytes; EOFException (status StatusEndOfFile) when the
    // input ends first.
    void readFully(char* buffer, int size);
    // One byte; EOFException at the end.
    unsigned char readUnsignedByte();

private:
    InputStream& _in;
};
