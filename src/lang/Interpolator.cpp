/*
 * Expands variables in a single scan that collects its output in a separate String, so values from
 * getVariable() are not scanned again.
 */
#include "lang/Interpolator.h"

#include <utility>

#include "lang/CharSet.h"
#include "lang/String.h"

namespace {

constexpr CharSet wordChars = CharSet().addRange('a', 'z').addRange('A', 'Z').addRange('0', '9').add('_');

}  // namespace

void Interpolator::interpolate(String& text) {
    const char* p = text.pointer;
    const int32_t n = text.length;
    String result;
    int32_t i = 0;
    while (i < n) {
        int32_t dollar = text.indexOf('$', i);
        int32_t runEnd = dollar < 0 ? n : dollar;
        if (runEnd > i)
            result.append(StringDsc(p + i, runEnd - i));
        if (dollar < 0)
            break;
        i = dollar + 1;
        if (i < n && p[i] == '$') {
            result.append('$');
            ++i;
        } else if (i < n && p[i] == '{') {
            // Without a closing brace the rest of the text is the name: "${ab" asks for "ab".
            int32_t close = text.indexOf('}', i + 1);
            int32_t end = close < 0 ? n : close;
            result.append(getVariable(StringDsc(p + i + 1, end - i - 1)));
            i = close < 0 ? n : close + 1;
        } else {
            // The name may be empty: "$-" asks for "" and keeps the "-".
            int32_t end = i;
            while (end < n && wordChars.contains(p[end]))
                ++end;
            result.append(getVariable(StringDsc(p + i, end - i)));
            i = end;
        }
    }
    // p points into the old text, which must stay untouched until here.
    text = std::move(result);
}
