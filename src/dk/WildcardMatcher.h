// A pattern with at most one "*", which stands for any run of bytes.
#pragma once

#include "lang/String.h"

class WildcardMatcher {
public:
    // Case-sensitive; the empty pattern matches nothing. ParseException
    // "invalid pattern \"...\"" for a pattern with more than one "*".
    static bool matches(const CString& value, const CString& pattern);
};
