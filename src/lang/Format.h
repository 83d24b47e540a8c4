// The system's printf: appends formatted text to a String. Besides the usual
// integer, character, string and floating-point conversions it knows %z (a
// StringDsc*), %Q (a StringDsc* between double quotes, String::appendQuoted),
// %q (a StringDsc* in quoted-printable form), %m and %M (a
// status by name and by text) and %P (a pointer in hexadecimal). Any other
// conversion letter throws IllegalArgumentException.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "lang/String.h"

void Format(String& text, const char* format, ...);
void Format(String& text, const char* format, va_list arguments);
// A literal 0 or NULL as the only argument would select the va_list form.
void Format(String& text, const char* format, std::nullptr_t) = delete;
