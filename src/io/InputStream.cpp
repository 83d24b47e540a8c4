/*
 * Skips input by reading it into a scratch buffer and dropping it, which needs no seekable source;
 * the result falls short of the count when the input ends early.
 */
#include "io/InputStream.h"

#include "lang/Exception.h"

int64_t InputStream::skip(int64_t count)
{
    if (count < 0)
        throw IllegalArgumentException(SSTR("Negative skip."));
    char scratch[256];
    int64_t skipped = 0;
    while (skipped < count) {
        // When the reads are filled, 600 bytes go in pieces of 256, 256 and 88.
        int64_t left = count - skipped;
        int piece = left < static_cast<int64_t>(sizeof scratch) ? static_cast<int>(left) : static_cast<int>(sizeof scratch);
        int n = read(scratch, piece);
        if (n < 0)
            break;
        skipped += n;
    }
    return skipped;
}
