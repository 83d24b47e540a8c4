#pragma once

#include <cstdint>

#include "lang/CharSet.h"
#include "lang/String.h"

// A cursor over a text (not owned; it must outlive the parser) with the
// scanning operations of every parser. Malformed input raises ParseException.
class StringParser {
public:
    explicit StringParser(const StringDsc& text) : _pointer(text.pointer), _length(text.length), _position(0) {}

    bool atEnd() const { return _position >= _length; }
    // ParseException "trailing characters after value" unless at the end.
    void expectEnd() const;
    // The byte at the position; NUL at the end.
    char current() const { return _position < _length ? _pointer[_position] : '\0'; }
    int32_t getPosition() const { return _position; }
    void setPosition(int32_t position) {  // clamped to 0..length
        _position = position < 0 ? 0 : (position > _length ? _length : position);
    }
    int32_t getLength() const { return _length; }
    int32_t remainingLength() const { return _length - _position; }
    const char* remainingPointer() const { return _pointer + _position; }
    StringDsc remaining() const { return StringDsc(_pointer + _position, _length - _position); }
    void advance(int32_t n = 1) {
        if (n > _length - _position)
            n = _length - _position;
        if (n > 0)
            _position += n;
    }

    void skipCommentAndWhiteSpace(char commentChar);
    // Skips any bytes of the set; stops at the first other byte or the end.
    void skip(const CharSet& set) {
        while (_position < _length && set.contains(_pointer[_position]))
            ++_position;
    }
    bool skipChar(char c) {
        if (_position < _length && _pointer[_position] == c) {
            ++_position;
            return true;
        }
        return false;
    }
    bool skipUntilUnescaped(char c);

    int64_t scanInt64();
    int32_t scanInt();
    uint32_t scanUnsigned();
    bool scanBoolean();
    uint32_t scanTimeInterval();
    uint32_t scanNeverOrTimeInterval();  // 4294967295 for "never"
    uint64_t scanSize();
    String scanToken(const CharSet& stopChars);
    String scanUntilBare(const CharSet& stop);
    String scanUntilBare(char stop);
    unsigned char scanHexByte();
    static int hexNibble(char c);

private:
    const char* _pointer;
    int32_t _length;
    int32_t _position;
};
