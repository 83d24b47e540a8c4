/*
 * Converts between raw bytes and text in which an escape character and two hex digits stand for a
 * byte. The encode overloads fill in defaults and end in the one with three parameters, which does
 * the work. decode copies the text between escapes unchanged and consults softLineBreak only in
 * mime mode.
 */
#include "net/QuotedPrintable.h"

#include "lang/StringParser.h"

namespace {

// The length of a soft line break after an "=" at position, counting from
// the byte after the "=": optional blanks and tabs, then CR LF, LF or the end
// of the text. -1 when there is none.
int32_t softLineBreak(const StringDsc& text, int32_t position)
{
    int32_t i = position;
    while (i < text.length && (text.pointer[i] == ' ' || text.pointer[i] == '\t'))
        ++i;
    // An "=" as the last byte gives 0, which decode also accepts as a break; hence -1 for none.
    if (i == text.length)
        return i - position;
    if (text.pointer[i] == '\n')
        return i + 1 - position;
    if (text.pointer[i] == '\r' && i + 1 < text.length && text.pointer[i + 1] == '\n')
        return i + 2 - position;
    return -1;
}

}  // namespace

String QuotedPrintable::encode(const StringDsc& text)
{
    static const CharSet asIs = CharSet()
                                    .addRange('a', 'z')
                                    .addRange('A', 'Z')
                                    .addRange('0', '9')
                                    .add(" !#$%()*+,-./:;?@_{|}~");
    return encode(text, asIs);
}

String QuotedPrintable::encode(const StringDsc& text, const CharSet& asIs)
{
    return encode(text, asIs, '=');
}

String QuotedPrintable::encode(const StringDsc& text, const CharSet& asIs, char escape)
{
    String encoded;
    // Start of the kept bytes not yet copied. In "a=b" with the default set, "a" is copied at i =
    // 1, "=3D" follows, run becomes 2 and the code after the loop adds "b".
    int32_t run = 0;
    for (int32_t i = 0; i < text.length; ++i) {
        unsigned char c = static_cast<unsigned char>(text.pointer[i]);
        if (asIs.contains(c))
            continue;
        if (i > run)
            encoded.append(StringDsc(text.pointer + run, i - run));
        encoded.append(escape).appendHexByte(c);
        run = i + 1;
    }
    if (text.length > run)
        encoded.append(StringDsc(text.pointer + run, text.length - run));
    return encoded;
}

String QuotedPrintable::decode(const StringDsc& text, int mode)
{
    String decoded;
    StringParser parser(text);
    while (!parser.atEnd()) {
        int32_t start = parser.getPosition();
        int32_t equals = text.indexOf('=', start);
        if (equals < 0) {
            decoded.append(parser.remaining());
            break;
        }
        decoded.append(StringDsc(text.pointer + start, equals - start));
        parser.setPosition(equals + 1);
        if (mode == mime) {
            // In "a= \r\nb" the "=" is at 1; softLineBreak counts 3 bytes from 2 on, so decoding
            // resumes at 5 with "b".
            int32_t skip = softLineBreak(text, equals + 1);
            if (skip >= 0) {
                parser.advance(skip);
                continue;
            }
        }
        decoded.append(static_cast<char>(parser.scanHexByte()));
    }
    return decoded;
}
