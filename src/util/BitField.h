// A fixed set of N bits in 32-bit words, bit n in word n / 32 at position
// n % 32 (least significant first); all clear when built.
#pragma once

#include <cstdint>

#include "lang/Exception.h"
#include "lang/String.h"

template <int N>
class BitField {
public:
    static constexpr int words = (N + 31) / 32;

    BitField() : _bits{} {}

    bool operator[](int n) const
    {
        check(n);
        return (_bits[n / 32] >> (n % 32)) & 1u;
    }
    void set(int n, bool value = true)
    {
        check(n);
        if (value)
            _bits[n / 32] |= 1u << (n % 32);
        else
            _bits[n / 32] &= ~(1u << (n % 32));
    }
    void clear(int n) { set(n, false); }

    // The first index at or after start whose bit is set (clear); -1 when
    // there is none or start is beyond the last bit.
    int FindSet(int start) const { return find(start, false); }
    int FindCleared(int start) const { return find(start, true); }
    // The first index whose bit is set here and clear in other; -1 if none.
    int FindSetNotIn(const BitField& other) const
    {
        for (int w = 0; w < words; ++w) {
            uint32_t word = _bits[w] & ~other._bits[w];
            if (word != 0) {
                int n = w * 32 + __builtin_ctz(word);
                return n < N ? n : -1;
            }
        }
        return -1;
    }

    // Set bits as comma-separated single indexes and first-last runs.
    String ToString() const
    {
        String s;
        int n = FindSet(0);
        while (n >= 0) {
            int end = FindCleared(n);
            int last = end < 0 ? N - 1 : end - 1;
            if (s.length > 0)
                s.append(',');
            s.append(n);
            if (last > n)
                s.append('-').append(last);
            n = end < 0 ? -1 : FindSet(end);
        }
        return s;
    }

private:
    void check(int n) const
    {
        OV_ASSERT_MSG(n >= 0 && n < N, "this=0x%P, n=%d, N=%d", static_cast<const void*>(this), n, N);
    }

    int find(int start, bool cleared) const
    {
        OV_ASSERT_MSG(start >= 0, "this=0x%P, start=%d", static_cast<const void*>(this), start);
        if (start >= N)
            return -1;
        int w = start / 32;
        uint32_t word = cleared ? ~_bits[w] : _bits[w];
        word &= ~0u << (start % 32);
        for (;;) {
            if (word != 0) {
                int n = w * 32 + __builtin_ctz(word);
                return n < N ? n : -1;
            }
            if (++w >= words)
                return -1;
            word = cleared ? ~_bits[w] : _bits[w];
        }
    }

    uint32_t _bits[words];
};
