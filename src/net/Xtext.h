// The xtext encoding of SMTP parameters: "+" and two hex digits for the
// blank, control codes, bytes from 0x7F up, "+" and "=".
#pragma once

#include "lang/String.h"

class Xtext {
public:
    Xtext() = delete;

    // Returns when text is valid xtext; otherwise throws
    // IllegalEmailArgumentException.
    static void checkSyntax(const StringDsc& text);
    static String encode(const StringDsc& text);
};
