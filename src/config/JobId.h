// The syntax of job ids.
#pragma once

#include "lang/String.h"

class JobId {
public:
    // Every byte must be 0x21..0x7E except '"'; the empty text is allowed.
    // IllegalEmailArgumentException "Illegal character '<c>' (0x<HH>) in jobId".
    static void checkSyntax(const StringDsc& jobId);
    // The same rule without the exception.
    static bool isValid(const StringDsc& jobId);
};
