/*
 * Folds ASCII letters by hand, so the current locale cannot change a key.
 */
#include "lang/StringKey.h"

std::string lowerKey(const StringDsc& text)
{
    std::string key(text.pointer, static_cast<size_t>(text.length));
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}
