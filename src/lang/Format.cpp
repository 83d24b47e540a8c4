/*
 * Builds formatted text in one left-to-right pass: literal runs are appended as they stand, and
 * each directive is split into flag, width, precision, length and letter. Numeric letters are
 * turned back into a small C directive that convert() hands to snprintf, while the other letters
 * go to methods of String or helpers. Arguments are taken in the order of the directives, so the
 * caller must match their types exactly. A directive that is refused throws, and the text appended
 * before it stays in the String.
 */
#include "lang/Format.h"

#include <cstdint>
#include <cstdio>

#include "lang/Exception.h"
#include "lib/status.h"
#include "net/QuotedPrintable.h"

namespace {

// Moves f past the digits and returns their value, 0 when there are none. Digits stop counting
// once the value has nine of them, so it stays below 1000000000 and cannot overflow: "12345678901"
// gives 123456789, with the last two digits skipped.
int scanNumber(const char*& f) noexcept
{
    int value = 0;
    while (*f >= '0' && *f <= '9') {
        if (value < 100000000)
            value = value * 10 + (*f - '0');
        ++f;
    }
    return value;
}

// Runs one C library conversion straight into the buffer behind the text,
// after reserving room; grows once more if the conversion needs it.
template <typename T>
void convert(String& text, int room, const char* directive, T value)
{
    text.NeedMore(room);
    size_t available = static_cast<size_t>(text.allocSize - static_cast<uint64_t>(text.length));
    int written = snprintf(text.wpointer() + text.length, available, directive, value);
    if (written < 0)
        return;
    // snprintf returns the length it needed without the terminator, so a result equal to the space
    // available already means a cut text.
    if (static_cast<size_t>(written) >= available) {
        text.NeedMore(written);
        available = static_cast<size_t>(text.allocSize - static_cast<uint64_t>(text.length));
        written = snprintf(text.wpointer() + text.length, available, directive, value);
        if (written < 0)
            return;
    }
    // The length moves only after a complete conversion; a failed one leaves the text at its old
    // length.
    text.length += written;
}

[[noreturn]] void refuse(char letter)
{
    String message(SSTR("Format %"));
    message.append(letter);
    message.append(SSTR(" not supported"));
    throw IllegalArgumentException(message);
}

}  // namespace

void Format(String& text, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The other overload throws for unsupported letters, and va_end must run in this function on
    // that path too.
    try {
        Format(text, format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
}

void Format(String& text, const char* format, va_list arguments)
{
    const char* p = format;
    while (*p != '\0') {
        // p stays on the '%' while f scans ahead, so p to f is the whole directive. For "%-8.3lld"
        // the scan yields leftJustify, width 8, precision 3, is64 and the letter 'd'.
        const char* literal = p;
        while (*p != '\0' && *p != '%')
            ++p;
        if (p > literal)
            text.append(StringDsc(literal, static_cast<int32_t>(p - literal)));
        if (*p == '\0')
            break;

        // A directive: one flag, width, precision, length, letter.
        const char* f = p + 1;
        char c = *f;
        OV_ASSERT(c != '#');
        bool leftJustify = false;
        if (c == '-' || c == '+') {
            leftJustify = c == '-';
            ++f;
        }
        // A leading zero counts as part of the width: "%08x" has width 8, and the digits are
        // copied as written, so snprintf still sees the zero.
        const char* widthText = f;
        int width = scanNumber(f);
        const char* widthEnd = f;
        int precision = 0;
        const char* precisionText = f;
        if (*f == '.') {
            ++f;
            precision = scanNumber(f);
        }
        const char* precisionEnd = f;
        bool is64 = false;
        if (*f == 'l') {
            ++f;
            if (*f == 'l') {
                is64 = true;
                ++f;
            }
        }
        // A format that ends inside a directive gives a zero letter here, which ends in refuse(),
        // so p never moves beyond the terminator.
        char letter = *f++;

        switch (letter) {
        case '%':
            text.append('%');
            break;
        case 'd': case 'u': case 'x': case 'X': case 'o':
        case 'e': case 'f': case 'g': case 'E': case 'G': {
            char sprintfFormat[64];
            // The copy is never longer than the directive itself, so its length plus a terminator
            // is enough.
            OV_ASSERT((int)sizeof(sprintfFormat) >= (f - p) + 1);
            // The directive as written, less a single "l", which is ignored.
            char* out = sprintfFormat;
            for (const char* q = p; q < widthText; ++q)
                *out++ = *q;
            for (const char* q = widthText; q < widthEnd; ++q)
                *out++ = *q;
            for (const char* q = precisionText; q < precisionEnd; ++q)
                *out++ = *q;
            bool isFloat = letter == 'e' || letter == 'f' || letter == 'g' || letter == 'E' || letter == 'G';
            if (is64 && !isFloat) {
                *out++ = 'l';
                *out++ = 'l';
            }
            *out++ = letter;
            *out = '\0';
            if (isFloat) {
                // A first estimate: "%f" with 1e300 takes 308 characters, which the second pass in
                // convert() makes room for.
                int room = (width > precision ? width : precision) + 65;
                convert(text, room, sprintfFormat, va_arg(arguments, double));
            } else {
                // The largest 64-bit value has 22 octal digits. A precision such as "%.40d" can
                // need more and relies on the second pass.
                int room = width > 22 ? width : 22;
                if (is64)
                    convert(text, room, sprintfFormat, va_arg(arguments, long long));
                else
                    convert(text, room, sprintfFormat, va_arg(arguments, int));
            }
            break;
        }
        case 'c':
            // A char passed through "..." arrives as an int. Width and flag have no effect here.
            text.append(static_cast<char>(va_arg(arguments, int)));
            break;
        case 's': {
            const char* s = va_arg(arguments, const char*);
            // Left justification is passed on as a negative width. The precision is not used for
            // strings.
            text.appendPadded(StringDsc(s), leftJustify ? -width : width, ' ');
            break;
        }
        case 'z': {
            const StringDsc* s = va_arg(arguments, const StringDsc*);
            text.appendPadded(*s, leftJustify ? -width : width, ' ');
            break;
        }
        case 'Q':
            text.appendQuoted(*va_arg(arguments, const StringDsc*));
            break;
        case 'q':
            // Encoded apart: the source may describe the text itself.
            text.append(QuotedPrintable::encode(*va_arg(arguments, const StringDsc*)));
            break;
        case 'm':
            FormatStatus(text, va_arg(arguments, uint32_t), StatusName);
            break;
        case 'M':
            FormatStatus(text, va_arg(arguments, uint32_t), StatusText);
            break;
        case 'P':
            text.appendHex(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(arguments, void*))));
            break;
        case 'Z':
            throw IllegalArgumentException(SSTR("Format %Z no longer supported"));
        default:
            refuse(letter);
        }
        p = f;
    }
    text.SetLength(text.length);
}
