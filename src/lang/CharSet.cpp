/*
 * Looks up each byte of a text in a table of 256 flags; the two checks throw a ParseException at
 * the first offending byte. An empty text passes both.
 */
#include "lang/CharSet.h"

#include <cctype>

#include "lang/Exception.h"

namespace {

[[noreturn]] void invalidCharacter(unsigned char c, const StringDsc& context) {
    String message(SSTR("invalid character ("));
    // Only a printable byte is also shown as itself: "a" gives "('a', 0x61)", a tab just its hex
    // value.
    if (isprint(c)) {
        message.append('\'').append(static_cast<char>(c)).append(SSTR("', "));
    }
    message.append(SSTR("0x")).appendHexByte(c).append(')');
    if (context.length > 0) {
        // A context that brings its own leading blank gets no second one.
        if (context.pointer[0] != ' ')
            message.append(' ');
        message.append(context);
    }
    throw ParseException(message);
}

}  // namespace

bool CharSet::foundIn(const StringDsc& text) const {
    for (int32_t i = 0; i < text.length; ++i) {
        // Without the cast, bytes from 0x80 up could become negative indexes where char is signed.
        if (_flags[static_cast<unsigned char>(text.pointer[i])])
            return true;
    }
    return false;
}

void CharSet::checkContains(const StringDsc& text, const StringDsc& context) const {
    for (int32_t i = 0; i < text.length; ++i) {
        unsigned char c = static_cast<unsigned char>(text.pointer[i]);
        if (!_flags[c])
            invalidCharacter(c, context);
    }
}

void CharSet::checkDoesntContain(const StringDsc& text, const StringDsc& context) const {
    for (int32_t i = 0; i < text.length; ++i) {
        unsigned char c = static_cast<unsigned char>(text.pointer[i]);
        if (_flags[c])
            invalidCharacter(c, context);
    }
}
