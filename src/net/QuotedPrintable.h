// The "=" plus two hex digits escaping of bytes.
#pragma once

#include "lang/CharSet.h"
#include "lang/String.h"

class QuotedPrintable {
public:
    QuotedPrintable() = delete;

    // Modes of decode.
    enum DecodeMode {
        // Every "=" must be followed by two hex digits (signature fields).
        strict = 0,
        // As strict, but an "=" at a line end is a soft line break and is
        // dropped together with the line end (MIME parts).
        mime = 1,
    };

    // Letters, digits, the blank and "!#$%()*+,-./:;?@_{|}~" are kept; every
    // other byte becomes "=" and two upper-case hex digits. No line length
    // limit, no soft line breaks.
    static String encode(const StringDsc& text);
    static String encode(const StringDsc& text, const CharSet& asIs);
    // As above with another escape character in place of "=" (xtext's "+").
    static String encode(const StringDsc& text, const CharSet& asIs, char escape);

    // Replaces each "=HH" by its byte; a broken escape throws the
    // ParseException of StringParser::scanHexByte.
    static String decode(const StringDsc& text, int mode);
};
