/*
 * Escapes text byte by byte: runs of plain characters are copied in one piece, and each byte
 * between them is replaced by an entity, a percent form or a hexadecimal reference.
 */
#include "xml/Xml.h"

namespace {

constexpr CharSet makeInvalidChars()
{
    CharSet set;
    set.addRange(0x00, 0x08).add(0x0B).add(0x0C).addRange(0x0E, 0x1F);
    return set;
}

// The entity of a character that has a name, null for the others.
const char* entityOf(unsigned char c) noexcept
{
    switch (c) {
    case '"':
        return "&quot;";
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    default:
        return nullptr;
    }
}

}  // namespace

// Built at compile time, so static initialisers elsewhere can use the set at any moment.
constinit const CharSet Xml::invalidChars = makeInvalidChars();

String Xml::encode(const StringDsc& text)
{
    static const CharSet asIsChars = CharSet()
                                         .addRange('a', 'z')
                                         .addRange('A', 'Z')
                                         .addRange('0', '9')
                                         .add(" \t\r\n-()+,./:=?;!*#@$_%");
    String encoded;
    // Start of the plain bytes not yet copied. For "a<b", i = 1 appends "a" and "&lt;" and sets
    // run to 2; the "b" is appended after the loop.
    int32_t run = 0;
    for (int32_t i = 0; i < text.length; ++i) {
        // Without the cast, bytes from 0x80 up could be negative. A two-byte UTF-8 character
        // becomes two references.
        unsigned char c = static_cast<unsigned char>(text.pointer[i]);
        if (asIsChars.contains(c))
            continue;
        if (i > run)
            encoded.append(StringDsc(text.pointer + run, i - run));
        run = i + 1;
        if (const char* entity = entityOf(c))
            encoded.append(entity);
        else if (invalidChars.contains(c))
            encoded.append('%').appendHexByte(c);
        else
            encoded.append(SSTR("&#x")).appendHexByte(c).append(';');
    }
    if (text.length > run)
        encoded.append(StringDsc(text.pointer + run, text.length - run));
    return encoded;
}
