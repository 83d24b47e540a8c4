/*
 * Computes MD5 over data given in pieces of any size. update keeps the length in bits, gathers
 * bytes in _buffer and passes full 64-byte blocks to transform, which mixes them into _state.
 * final sends the padding and the length through update as well, then writes out the state and
 * clears the object.
 */
#include "crypto/Md5.h"

#include <cstring>

namespace {

// n must be 1 to 31, since a shift by 32 is undefined; the shifts table stays within 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// F takes bits of y where x is set and of z elsewhere; G does the same with z choosing between x
// and y.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-step shift amounts of the four rounds.
constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

void encodeLittleEndian(unsigned char* out, const uint32_t* in, unsigned words)
{
    for (unsigned i = 0; i < words; i++) {
        out[4 * i] = static_cast<unsigned char>(in[i]);
        out[4 * i + 1] = static_cast<unsigned char>(in[i] >> 8);
        out[4 * i + 2] = static_cast<unsigned char>(in[i] >> 16);
        out[4 * i + 3] = static_cast<unsigned char>(in[i] >> 24);
    }
}

}  // namespace

void Md5::start() noexcept
{
    _state[0] = 0x67452301;
    _state[1] = 0xefcdab89;
    _state[2] = 0x98badcfe;
    _state[3] = 0x10325476;
    _count[0] = 0;
    _count[1] = 0;
    memset(_buffer, 0, sizeof _buffer);
}

void Md5::transform(uint32_t state[4], const unsigned char block[64]) noexcept
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        // Built byte by byte, low byte first, so the host's byte order doesn't matter: 01 02 03 04
        // gives 0x04030201.
        x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(block[4 * i + 2]) << 16) | (static_cast<uint32_t>(block[4 * i + 3]) << 24);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int k;
        // Each round uses all 16 words once, in its own order: step 16 takes word 81 % 16 = 1,
        // step 17 word 86 % 16 = 6.
        switch (i / 16) {
        case 0:
            f = F(b, c, d);
            k = i;
            break;
        case 1:
            f = G(b, c, d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = H(b, c, d);
            k = (3 * i + 5) % 16;
            break;
        default:
            f = I(b, c, d);
            k = (7 * i) % 16;
            break;
        }
        uint32_t next = b + rotl(a + f + x[k] + sines[i], shifts[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    memset(x, 0, sizeof x);
}

void Md5::update(const unsigned char* data, unsigned length) noexcept
{
    unsigned index = (_count[0] >> 3) & 0x3F;
    uint32_t bits = static_cast<uint32_t>(length) << 3;
    _count[0] += bits;
    // A sum smaller than what was added has wrapped, so one is carried into the high word.
    if (_count[0] < bits)
        _count[1]++;
    // These are the top three bits lost by the shift above: 0x20000000 bytes give bits = 0 and add
    // 1 here.
    _count[1] += static_cast<uint32_t>(length) >> 29;

    unsigned partLength = 64 - index;
    unsigned i = 0;
    if (length >= partLength) {
        memcpy(&_buffer[index], data, partLength);
        transform(_state, _buffer);
        // With an empty buffer and 130 bytes, the first 64 go through _buffer, the next 64
        // directly from data, and the last 2 are kept below.
        for (i = partLength; i + 63 < length; i += 64)
            transform(_state, &data[i]);
        index = 0;
    }
    if (length > i)
        memcpy(&_buffer[index], &data[i], length - i);
}

void Md5::final(unsigned char digest[16]) noexcept
{
    static const unsigned char padding[64] = {0x80};
    unsigned char bits[8];
    // The length must be saved before the padding goes in, because update counts the padding too.
    encodeLittleEndian(bits, _count, 2);
    unsigned index = (_count[0] >> 3) & 0x3F;
    // Pads to 56 bytes modulo 64, leaving 8 for the length: index 10 takes 46 bytes, index 60
    // takes 60 and runs into another block. At least one byte is added.
    unsigned padLength = index < 56 ? 56 - index : 120 - index;
    update(padding, padLength);
    update(bits, 8);

    encodeLittleEndian(digest, _state, 4);
    memset(_state, 0, sizeof _state);
    memset(_count, 0, sizeof _count);
    memset(_buffer, 0, sizeof _buffer);
}

String Md5::final()
{
    unsigned char digest[16];
    final(digest);
    return String(StringDsc(reinterpret_cast<const char*>(digest), 16));
}
