/*
 * Adds exact-length reads to a stream that may return fewer bytes than asked: readFully repeats
 * read until the count is met, and a negative result becomes EOFException.
 */
#include "io/DataInputStream.h"

#include "lang/Exception.h"
#include "lib/status.h"

int DataInputStream::read(char* buffer, int size)
{
    if (size == 0)
        return 0;
    if (size < 0)
        throw IllegalArgumentException(SSTR("Negative read"));
    return _in.read(buffer, size);
}

void DataInputStream::readFully(char* buffer, int size)
{
    while (size > 0) {
        int n = read(buffer, size);
        if (n < 0)
            throw EOFException(StatusEndOfFile);
        // A result of 0 would keep the loop from advancing, and one above size would move past the
        // buffer's end.
        if (n == 0 || n > size)
            AssertionError::raise("`n > 0 && n <= size' false", "src/io/DataInputStream", 133);
        buffer += n;
        size -= n;
    }
}

unsigned char DataInputStream::readUnsignedByte()
{
    char c;
    int n = read(&c, 1);
    if (n < 0)
        throw EOFException(StatusEndOfFile);
    if (n != 1)
        AssertionError::raise("`n == 1' false", "src/io/DataInputStream", 133);
    return static_cast<unsigned char>(c);
}
