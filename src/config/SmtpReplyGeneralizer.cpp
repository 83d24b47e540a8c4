/*
 * Rewrites a reply in place, scanning outwards from its first "@" to find the word to replace.
 */
#include "config/SmtpReplyGeneralizer.h"

void SmtpReplyGeneralizer::replaceEmailAddress(String& text)
{
    int at = text.indexOf('@');
    if (at < 0)
        return;

    int start = 0;
    for (int i = at - 1; i >= 0; --i) {
        if (text.pointer[i] == ' ') {
            start = i + 1;
            break;
        }
    }

    int end = at + 1;
    while (end < text.length) {
        char c = text.pointer[end];
        if (c == ' ')
            break;
        // In "a@b..c" the scan stops at the first dot, so "..c" stays in the text.
        if (c == '.' && end + 1 < text.length && text.pointer[end + 1] == '.')
            break;
        ++end;
    }

    text.Replace(end - start, start, SSTR("...@..."));
}
