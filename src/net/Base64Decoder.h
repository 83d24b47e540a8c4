// Strict one-shot base64 decoding.
#pragma once

#include "lang/String.h"

class Base64Decoder {
public:
    Base64Decoder() = delete;

    // Only the 64 alphabet characters and "=" are accepted (ParseException
    // "... in base64 data"; no blanks, no line ends); "=" may stand only at
    // the end, once or twice (IllegalArgumentException).
    static String decode(const StringDsc& text);
};
