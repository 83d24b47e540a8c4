// The MD5 message digest (RFC 1321).
#pragma once

#include <cstdint>

#include "lang/String.h"

// A plain value; one thread at a time.
class Md5 {
public:
    // Starts a digest.
    Md5() noexcept { start(); }

    // (Re)starts with the initial state.
    void start() noexcept;

    void update(const unsigned char* data, unsigned length) noexcept;

    // Finishes and returns the 16 digest bytes. The context is zeroed
    // afterwards, not restarted: call start() before using it again.
    String final();
    // The same, into a caller's buffer.
    void final(unsigned char digest[16]) noexcept;

    // The compression of one 64-byte block into state.
    static void transform(uint32_t state[4], const unsigned char block[64]) noexcept;

private:
    uint32_t _state[4];
    uint32_t _count[2];   // message length in bits, low word first
    unsigned char _buffer[64];
};
