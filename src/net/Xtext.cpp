/*
 * Checks and produces the xtext form of SMTP parameters. checkSyntax throws at the first bad
 * character, while encode escapes what may not stand as it is.
 */
#include "net/Xtext.h"

#include "lang/CharSet.h"
#include "net/IllegalEmailArgumentException.h"
#include "net/QuotedPrintable.h"

namespace {

constexpr CharSet hexDigits("0123456789abcdefABCDEF");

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
        // As signed values, bytes from 0x80 up are negative, so the one comparison with '!' also
        // rejects them: 0xE9 is -23.
        signed char c = static_cast<signed char>(text.pointer[i]);
        if (c < '!' || c == 0x7F || c == '=')
            invalidCharacter(static_cast<char>(c), SSTR(" in xtext"));
        if (c != '+')
            continue;
        // For "a+4", i is 1 and 3 - 1 - 1 leaves one character, so this throws before the loop
        // reads past the end.
        if (text.length - i - 1 < 2)
            throw IllegalEmailArgumentException(SSTR("Hexchar (+XX) too short in xtext"));
        for (int32_t k = i + 1; k <= i + 2; ++k) {
            if (!hexDigits.contains(text.pointer[k]))
                invalidCharacter(text.pointer[k], SSTR(" in hexchar"));
        }
    }
}

String Xtext::encode(const StringDsc& text)
{
    // The printable ASCII characters from "!" to "~" except "+" and "=".
    static constexpr CharSet asIs = CharSet().addRange('!', '*').addRange(',', '<').addRange('>', '~');
    return QuotedPrintable::encode(text, asIs, '+');
}
