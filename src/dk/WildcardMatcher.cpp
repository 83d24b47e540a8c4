/*
 * Compares a value with a pattern by splitting the pattern at its star into a prefix and a suffix.
 */
#include "dk/WildcardMatcher.h"

#include "lang/Exception.h"

bool WildcardMatcher::matches(const CString& value, const CString& pattern)
{
    if (pattern.isEmpty())
        return false;
    int star = pattern.indexOf('*');
    if (star < 0)
        return value.equals(pattern);
    if (pattern.indexOf('*', star + 1) >= 0) {
        String text("invalid pattern \"");
        text.append(pattern);
        text.append('"');
        throw ParseException(text);
    }
    StringDsc prefix = pattern.substring(0, star);
    StringDsc suffix = pattern.substring(star + 1);
    // The length test keeps prefix and suffix from overlapping: "ab*ba" needs at least four bytes,
    // so "aba" fails.
    return value.length >= prefix.length + suffix.length && value.startsWith(prefix) && value.endsWith(suffix);
}
