/*
 * Turns bytes into base64 characters, three bytes to four, however the input is split between
 * writes. write carries up to two leftover bytes in _held to the next call, append fills the line
 * buffer and passes on full lines, and flush pads what is left. Without the final flush the held
 * bytes and the last partial line would be lost.
 */
#include "net/Base64Encoder.h"

#include <utility>

#include "lang/Exception.h"

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Collects everything written, without line ends.
class AppendingLineWriter : public LineWriter {
public:
    void write(const StringDsc& text) override { _text.append(text); }
    void writeln(const StringDsc& text) override { _text.append(text); }

    String _text;
};

}  // namespace

void Base64Encoder::append(char c0, char c1, char c2, char c3)
{
    _pos[0] = c0;
    _pos[1] = c1;
    _pos[2] = c2;
    _pos[3] = c3;
    _pos += 4;
    // 76 is 19 groups of four, so the position meets the end exactly and a group never straddles
    // two lines.
    if (_pos == _line + sizeof(_line)) {
        _pos = _line;
        _out.writeln(StringDsc(_line, static_cast<int32_t>(sizeof(_line))));
    }
}

void Base64Encoder::encodeGroup(unsigned char b0, unsigned char b1, unsigned char b2)
{
    // The bytes of "Man", 77, 97 and 110, give the indexes 19, 22, 5 and 46, which is "TWFu".
    append(alphabet[b0 >> 2], alphabet[((b0 & 3) << 4) | (b1 >> 4)],
           alphabet[((b1 & 15) << 2) | (b2 >> 6)], alphabet[b2 & 63]);
}

void Base64Encoder::write(const StringDsc& data)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.pointer);
    const unsigned char* end = p + data.length;
    if (_remaining > 0) {
        while (_remaining < 2 && p < end)
            _held[_remaining++] = *p++;
        // Still fewer than three bytes in total: they stay held.
        if (p == end)
            return;
        _remaining = 0;
        encodeGroup(_held[0], _held[1], *p++);
    }
    for (; end - p >= 3; p += 3)
        encodeGroup(p[0], p[1], p[2]);
    while (p < end) {
        OV_ASSERT(_remaining < 2);
        _held[_remaining++] = *p++;
    }
}

void Base64Encoder::flush()
{
    // One held byte "A" (65) gives "QQ=="; the two bytes "AB" give "QUI=".
    if (_remaining == 1) {
        unsigned char b0 = _held[0];
        append(alphabet[b0 >> 2], alphabet[(b0 & 3) << 4], '=', '=');
    } else if (_remaining == 2) {
        unsigned char b0 = _held[0];
        unsigned char b1 = _held[1];
        append(alphabet[b0 >> 2], alphabet[((b0 & 3) << 4) | (b1 >> 4)], alphabet[(b1 & 15) << 2], '=');
    }
    _remaining = 0;
    // After an exactly full line the buffer is empty, and no blank line is written.
    if (_pos != _line) {
        int32_t length = static_cast<int32_t>(_pos - _line);
        _pos = _line;
        _out.writeln(StringDsc(_line, length));
    }
}

String Base64Encoder::encode(const StringDsc& text)
{
    AppendingLineWriter collected;
    Base64Encoder encoder(collected);
    encoder.write(text);
    encoder.flush();
    return std::move(collected._text);
}
