// Escaping of XML text and attribute values.
#pragma once

#include "lang/CharSet.h"
#include "lang/String.h"

class Xml {
public:
    Xml() = delete;

    // Control codes other than tab, line feed and carriage return.
    static const CharSet invalidChars;

    // Letters, digits, blank, tab, CR, LF and "-()+,./:=?;!*#@$_%" pass as
    // they are; '"', '&', '<' and '>' become entities, the invalid control
    // codes "%" and two hex digits, every other byte "&#xHH;".
    static String encode(const StringDsc& text);
};
