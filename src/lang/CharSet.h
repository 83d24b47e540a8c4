#pragma once

#include "lang/String.h"

// A constant set of byte values. Built from a NUL-terminated text of its
// members; constexpr so that sets at namespace scope need no run-time start-up.
class CharSet {
public:
    constexpr CharSet() : _flags{} {}
    constexpr explicit CharSet(const char* members) : _flags{} { add(members); }

    constexpr bool contains(unsigned char c) const { return _flags[c]; }
    constexpr bool contains(char c) const { return _flags[static_cast<unsigned char>(c)]; }
    constexpr bool operator[](unsigned char c) const { return _flags[c]; }

    // For sets that are filled once before use (also with the NUL byte).
    constexpr CharSet& add(unsigned char c) { _flags[c] = true; return *this; }
    constexpr CharSet& add(const char* members) {
        for (; *members; ++members)
            _flags[static_cast<unsigned char>(*members)] = true;
        return *this;
    }
    constexpr CharSet& addRange(unsigned char first, unsigned char last) {
        for (unsigned c = first; c <= last; ++c)
            _flags[c] = true;
        return *this;
    }

    // True when any byte of text is a member.
    bool foundIn(const StringDsc& text) const;
    // ParseException "invalid character (...)" [+ " " + context] for the first
    // byte that is not a member / that is a member.
    void checkContains(const StringDsc& text, const StringDsc& context = StringDsc()) const;
    void checkDoesntContain(const StringDsc& text, const StringDsc& context = StringDsc()) const;

private:
    bool _flags[256];
};

inline constexpr CharSet spaceAndTab(" \t");
inline constexpr CharSet endOfLine("\r\n");
inline constexpr CharSet whiteSpace(" \t\r\n");
// The control bytes 0x00-0x1F and DEL.
inline constexpr CharSet controlChars = CharSet().addRange(0x00, 0x1F).addRange(0x7F, 0x7F);
