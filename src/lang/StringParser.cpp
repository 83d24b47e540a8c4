/*
 * Moves one cursor, _position, over a borrowed text and turns what it passes into numbers,
 * intervals, sizes, tokens and bytes. On success a scan leaves the cursor on the first byte it did
 * not use, so calls can be chained and expectEnd can close the sequence. Bad input raises a
 * ParseException, and the cursor may have moved by then, so a caller that wants another try must
 * save and restore the position.
 */
#include "lang/StringParser.h"

#include <cstdint>

#include "lang/Exception.h"

namespace {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Declared noreturn because scanBoolean and the switch defaults rely on it: they have no value or
// factor to go on with.
[[noreturn]] void fail(const char* message) { throw ParseException(message); }

}  // namespace

// A comment stops before its end-of-line byte; the next round skips that byte if whiteSpace holds
// it, so a run of comment lines goes in one call.
void StringParser::skipCommentAndWhiteSpace(char commentChar) {
    while (_position < _length) {
        char c = _pointer[_position];
        if (whiteSpace.contains(c)) {
            ++_position;
        } else if (c == commentChar) {
            while (_position < _length && !endOfLine.contains(_pointer[_position]))
                ++_position;
        } else {
            break;
        }
    }
}

void StringParser::expectEnd() const {
    if (!atEnd())
        fail("trailing characters after value");
}

// On true the cursor stands on c, not behind it. In a\"b" a search for the quote passes the
// escaped one at index 2 and stops at index 4.
bool StringParser::skipUntilUnescaped(char c) {
    while (_position < _length) {
        char b = _pointer[_position];
        if (b == '\\') {
            if (_position + 1 >= _length)
                fail("dangling backslash");
            _position += 2;
        } else if (b == c) {
            return true;
        } else {
            ++_position;
        }
    }
    return false;
}

int64_t StringParser::scanInt64() {
    bool negative = skipChar('-');
    if (_position >= _length || !isDigit(_pointer[_position]))
        fail("number missing");
    // The magnitude may reach 2^63 for a negative value.
    const uint64_t limit = negative ? (uint64_t(1) << 63) : INT64_MAX;
    uint64_t value = 0;
    while (_position < _length && isDigit(_pointer[_position])) {
        unsigned digit = unsigned(_pointer[_position] - '0');
        // Tested before multiplying, so value cannot wrap. For a positive number and digit 8 the
        // bound is 9223372036854775799 / 10 = 922337203685477579, which refuses
        // 9223372036854775808; after a minus sign the same digits pass.
        if (value > (limit - digit) / 10)
            fail("number too large");
        value = value * 10 + digit;
        ++_position;
    }
    // Negating while still unsigned lets 2^63 come out as INT64_MIN without signed overflow.
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

int32_t StringParser::scanInt() {
    int64_t value = scanInt64();
    if (value < INT32_MIN || value > INT32_MAX)
        fail("number too large");
    return static_cast<int32_t>(value);
}

uint32_t StringParser::scanUnsigned() {
    if (skipChar('-'))
        fail("unsigned number expected");
    if (_position >= _length || !isDigit(_pointer[_position]))
        fail("number missing");
    uint64_t value = 0;
    while (_position < _length && isDigit(_pointer[_position])) {
        value = value * 10 + unsigned(_pointer[_position] - '0');
        // Checked after each digit: value was at most 2^32 - 1 before, so the step itself cannot
        // overflow 64 bits.
        if (value > UINT32_MAX)
            fail("number too large");
        ++_position;
    }
    return static_cast<uint32_t>(value);
}

// Matches only the front of the remaining text: "yesterday" gives true and leaves "terday", so a
// caller that minds must check what follows.
bool StringParser::scanBoolean() {
    static const struct {
        CString word;
        bool value;
    } words[] = {{SSTR("true"), true}, {SSTR("yes"), true}, {SSTR("false"), false}, {SSTR("no"), false}};
    StringDsc rest = remaining();
    for (const auto& w : words) {
        if (rest.startsWithIgnoreCase(w.word)) {
            _position += w.word.length;
            return w.value;
        }
    }
    fail("boolean value missing");
}

// Adds up pairs of number and unit; a last number without a unit counts as seconds. "1h30m" is
// 3600 + 1800 = 5400, "1h30" is 3630. White space ends the interval and is not consumed.
uint32_t StringParser::scanTimeInterval() {
    if (_position >= _length || whiteSpace.contains(_pointer[_position]))
        fail("time interval missing");
    uint64_t total = 0;
    uint64_t pending = 0;
    while (_position < _length) {
        char c = _pointer[_position];
        if (whiteSpace.contains(c))
            break;
        if (isDigit(c)) {
            pending = scanUnsigned();
            continue;
        }
        uint64_t factor;
        switch (c) {
        case 'w': case 'W': factor = 604800; break;
        case 'd': case 'D': factor = 86400; break;
        case 'h': case 'H': factor = 3600; break;
        case 'm': case 'M': factor = 60; break;
        case 's': case 'S': factor = 1; break;
        default: fail("unexpected character in time interval");
        }
        total += pending * factor;  // at most 2^32 * 604800: no 64-bit overflow
        pending = 0;
        if (total > UINT32_MAX)
            fail("time interval too large");
        ++_position;
    }
    total += pending;
    if (total > UINT32_MAX)
        fail("time interval too large");
    return static_cast<uint32_t>(total);
}

uint32_t StringParser::scanNeverOrTimeInterval() {
    if (remaining().startsWithIgnoreCase(SSTR("never"))) {
        _position += 5;
        return UINT32_MAX;
    }
    return scanTimeInterval();
}

// The unit letter is required: "4k" is 4096, while "4" alone fails. With a 32-bit number the G
// products stay below 2^62.
uint64_t StringParser::scanSize() {
    uint64_t n = scanUnsigned();
    if (_position >= _length)
        fail("invalid size multiplier");
    uint64_t factor;
    switch (_pointer[_position]) {
    case 'b': case 'B': factor = 1; break;
    case 'k': case 'K': factor = 1024; break;
    case 'm': case 'M': factor = 1048576; break;
    case 'g': case 'G': factor = 1073741824; break;
    case 't': case 'T':
        if (n > 1)
            fail("number beyond range");
        factor = 1099511627776ULL;
        break;
    default: fail("invalid size multiplier");
    }
    ++_position;
    return n * factor;
}

// Quotes count only at the start of the token; inside them stopChars lose their meaning and a
// doubled quote stands for one, so "a""b" gives a"b. Without quotes the token may be empty, and
// the stop byte is left unread.
String StringParser::scanToken(const CharSet& stopChars) {
    skip(whiteSpace);
    String result;
    if (_position < _length && _pointer[_position] == '"') {
        int32_t p = _position + 1;
        for (;;) {
            int32_t start = p;
            while (p < _length && _pointer[p] != '"')
                ++p;
            if (p >= _length) {
                _position = p;
                fail("unbalanced quotes");
            }
            result.append(StringDsc(_pointer + start, p - start));
            if (p + 1 < _length && _pointer[p + 1] == '"') {
                result.append('"');
                p += 2;
                continue;
            }
            _position = p + 1;
            return result;
        }
    }
    int32_t start = _position;
    while (_position < _length && !stopChars.contains(_pointer[_position]))
        ++_position;
    if (_position > start)
        result.append(StringDsc(_pointer + start, _position - start));
    return result;
}

// Returns the raw text, quotes and backslashes included; they only keep stop bytes from ending the
// scan. With a comma as stop, a","b,c gives a","b.
String StringParser::scanUntilBare(const CharSet& stop) {
    int32_t start = _position;
    bool quoted = false;
    while (_position < _length) {
        char c = _pointer[_position];
        if (quoted) {
            if (c == '"') {
                quoted = false;
                ++_position;
            } else if (c == '\\') {
                // A backslash as the last byte inside quotes moves one step, which keeps the
                // cursor in range; the check after the loop then fails.
                _position += (_position + 1 < _length) ? 2 : 1;
            } else {
                ++_position;
            }
        } else if (stop.contains(c)) {
            break;
        } else if (c == '"') {
            quoted = true;
            ++_position;
        } else if (c == '\\') {
            if (_position + 1 >= _length)
                fail("dangling backslash");
            _position += 2;
        } else {
            ++_position;
        }
    }
    if (quoted)
        fail("unbalanced quotes");
    String result;
    if (_position > start)
        result.append(StringDsc(_pointer + start, _position - start));
    return result;
}

String StringParser::scanUntilBare(char stop) {
    CharSet set;
    set.add(static_cast<unsigned char>(stop));
    return scanUntilBare(set);
}

unsigned char StringParser::scanHexByte() {
    if (_length - _position < 2)
        fail("Input too short for hex byte");
    // Nothing is consumed unless both digits are valid.
    int high = hexNibble(_pointer[_position]);
    int low = hexNibble(_pointer[_position + 1]);
    _position += 2;
    // "4F" gives 4 * 16 + 15 = 79.
    return static_cast<unsigned char>((high << 4) | low);
}

int StringParser::hexNibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    String message(SSTR("Illegal character '"));
    message.append(c).append(SSTR("' in hex byte"));
    throw ParseException(message);
}
