#include "xml/Xml.h"

namespace {

constexpr CharSet makeInvalidChars()
{
    CharSet set;
    set.addRange(0x00, 0x08).add(0x0B).add(0x0C).addRange(0x0E, 0x1F);
    return set;
}

}  // namespace

constinit const CharSet Xml::invalidChars = makeInvalidChars();

String Xml::encode(const StringDsc& text)
{
    static const CharSet asIsChars = CharSet()
                                         .addRange('a', 'z')
                                         .addRange('A', 'Z')
                                         .addRange('0', '9')
                                         .add(" \t\r\n-()+,./:=?;!*#@$_%");
    String encoded;
    int32_t run = 0;
    for (int32_t i = 0; i < text.length; ++i) {
        unsigned char c = static_cast<unsigned char>(text.pointer[i]);
        if (asIsChars.contains(c))
            continue;
        if (i > run)
            encoded.append(StringDsc(text.pointer + run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            encoded.append(SSTR("&quot;"));
            break;
        case '&':
            encoded.append(SSTR("&amp;"));
            break;
        case '<':
            encoded.append(SSTR("&lt;"));
            break;
        case '>':
            encoded.append(SSTR("&gt;"));
            break;
        default:
            if (invalidChars.contains(c))
                encoded.append('%').appendHexByte(c);
            else
                encoded.append(SSTR("&#x")).appendHexByte(c).append(';');
            break;
        }
    }
    if (text.length > run)
        encoded.append(StringDsc(text.pointer + run, text.length - run));
    return encoded;
}
