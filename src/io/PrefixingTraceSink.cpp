/*
 * Puts the prefix before the text and after each LF: "a\nb" with prefix "> " becomes "> a\n> b".
 */
#include "io/PrefixingTraceSink.h"

void PrefixingTraceSink::writeLines(const StringDsc& text)
{
    String result(_prefix);
    int start = 0;
    int lf;
    while ((lf = text.indexOf('\n', start)) >= 0) {
        result.append(text.substring(start, lf + 1));
        result.append(_prefix);
        start = lf + 1;
    }
    result.append(text.substring(start));
    _target->writeLines(result);
}
