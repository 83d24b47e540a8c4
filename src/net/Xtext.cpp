#include "net/Xtext.h"

#include "net/IllegalEmailArgumentException.h"

namespace {

bool isHexDigit(char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

[[noreturn]] void invalidCharacter(char c, const StringDsc& where)
{
    String message(SSTR("Invalid character 0x"));
    message.appendHexByte(static_cast<unsigned char>(c)).append(where);
    throw IllegalEmailArgumentException(message);
}

}  // namespace

void Xtext::checkSyntax(const StringDsc& text)
{
    for (int32_t i = 0; i < text.length; ++i) {
        signed char c = static_cast<signed char>(text.pointer[i]);
        if (c < '!' || c == 0x7F || c == '=')
            invalidCharacter(static_cast<char>(c), SSTR(" in xtext"));
        if (c != '+')
            continue;
        if (text.length - i - 1 < 2)
            throw IllegalEmailArgumentException(SSTR("Hexchar (+XX) too short in xtext"));
        for (int32_t k = i + 1; k <= i + 2; ++k) {
            if (!isHexDigit(text.pointer[k]))
                invalidCharacter(text.pointer[k], SSTR(" in hexchar"));
        }
    }
}

String Xtext::encode(const StringDsc& text)
{
    String encoded;
    int32_t run = 0;
    for (int32_t i = 0; i < text.length; ++i) {
        signed char c = static_cast<signed char>(text.pointer[i]);
        if (!(c < '!' || c == 0x7F || c == '+' || c == '='))
            continue;
        if (i > run)
            encoded.append(StringDsc(text.pointer + run, i - run));
        encoded.append('+').appendHexByte(static_cast<unsigned char>(c));
        run = i + 1;
    }
    if (text.length > run)
        encoded.append(StringDsc(text.pointer + run, text.length - run));
    return encoded;
}
