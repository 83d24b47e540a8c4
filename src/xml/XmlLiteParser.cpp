/*
 * Parses XML in pieces by switching between two states, text and tag. parse gathers bytes in
 * _pending up to the character that ends the state, '<' or '>', passes the run on as an event and
 * changes state. Text and attribute values are decoded in place, and processTag cuts a tag into
 * strings inside its own buffer. The attribute pointers therefore hold only during the
 * beginElement call, since the buffer is reused for the next run.
 */
#include "xml/XmlLiteParser.h"

#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

namespace {

const unsigned maxAttributes = 8;

constexpr CharSet hexDigits("0123456789abcdefABCDEF");

[[noreturn]] void literalError(const char* what, const char* text, unsigned length)
{
    String message(what);
    message.append('"').append(StringDsc(text, static_cast<int32_t>(length))).append('"');
    throw ParseException(message);
}

// The value of a "&#x" reference whose digits are ref[3] .. ref[3 + digits - 1].
char hexReference(const char* ref, unsigned digits)
{
    // At most two digits come here, so the value fits a byte: "&#x4A;" gives 4 * 16 + 10 = 74,
    // 'J'.
    int value = 0;
    for (unsigned i = 0; i < digits; ++i) {
        char c = ref[3 + i];
        if (!hexDigits.contains(c))
            literalError("Malformed hex literal ", ref, 4);
        value = value * 16 + StringParser::hexNibble(c);
    }
    return static_cast<char>(value);
}

bool isHexPrefix(const char* ref) noexcept
{
    return ref[1] == '#' && ref[2] == 'x';
}

// The character of the reference ref (from "&", size characters before ";").
char decodeReference(const char* ref, unsigned size)
{
    // The size counts the "&" but not the ";", so "&lt;" arrives as 3 and "&amp;" as 4. Choosing
    // by size first keeps every index below within the reference.
    switch (size) {
    case 3:
        if (ref[1] == 'l' && ref[2] == 't')
            return '<';
        if (ref[1] == 'g' && ref[2] == 't')
            return '>';
        break;
    case 4:
        if (ref[1] == 'a' && ref[2] == 'm' && ref[3] == 'p')
            return '&';
        if (isHexPrefix(ref))
            return hexReference(ref, 1);
        break;
    case 5:
        if (ref[1] == 'q' && ref[2] == 'u' && ref[3] == 'o' && ref[4] == 't')
            return '"';
        if (ref[1] == 'a' && ref[2] == 'p' && ref[3] == 'o' && ref[4] == 's')
            return '\'';
        if (isHexPrefix(ref))
            return hexReference(ref, 2);
        break;
    default:
        break;
    }
    // Does not return, so no result is needed here. The extra byte takes the ";" into the message.
    literalError("Unknown literal ", ref, size + 1);
}

}  // namespace

void XmlLiteParser::decodeXmlInPlace(char* buffer, unsigned& length)
{
    // Writing never overtakes reading, because a reference of four or more bytes shrinks to one.
    // In "a&lt;b", '<' goes to index 1, reading resumes at 5, 'b' goes to index 2 and the length
    // becomes 3.
    unsigned in = 0;
    unsigned out = 0;
    while (in < length) {
        char c = buffer[in];
        if (c != '&') {
            buffer[out++] = c;
            ++in;
            continue;
        }
        unsigned end = in + 1;
        while (end < length && buffer[end] != ';')
            ++end;
        // parse decodes text only when its '<' has arrived, so a reference cut between two chunks
        // is whole again by now.
        if (end >= length)
            literalError("Unfinished literal ", buffer + in, length - in);
        buffer[out++] = decodeReference(buffer + in, end - in);
        in = end + 1;
    }
    length = out;
}

void XmlLiteParser::parse(const StringDsc& chunk)
{
    int32_t pos = 0;
    while (pos < chunk.length) {
        char stop = _inTag ? '>' : '<';
        int32_t found = chunk.indexOf(stop, pos);
        if (found < 0) {
            // The run stays in _pending and the state in _inTag until the next call. Text after
            // the last tag thus gives no event unless another '<' follows.
            _pending.append(chunk.substring(pos));
            checkPending();
            return;
        }
        _pending.append(StringDsc(chunk.pointer + pos, found - pos));
        // The limit counts raw bytes, before references shrink, and holds also for a run that ends
        // within this chunk.
        checkPending();
        pos = found + 1;
        if (!_inTag) {
            unsigned length = static_cast<unsigned>(_pending.length);
            decodeXmlInPlace(_pending.wpointer(), length);
            _pending.SetLength(static_cast<int>(length));
            _processor.handleData(_pending);
            _pending.SetLength(0);
            _inTag = true;
        } else {
            processTag(_pending.wpointer(), static_cast<unsigned>(_pending.length));
            _pending.SetLength(0);
            _inTag = false;
        }
    }
}

void XmlLiteParser::checkPending() const
{
    if (_maxPending >= 0 && _pending.length > _maxPending)
        throw ParseException(_inTag ? SSTR("Tag too long") : SSTR("Text too long"));
}

void XmlLiteParser::processTag(char* tag, unsigned length)
{
    if (length == 0)
        throw ParseException(SSTR("Empty tag"));
    if (tag[0] == '/') {
        if (length == 1)
            throw ParseException(SSTR("Empty end tag"));
        _processor.endElement(CString(tag + 1, static_cast<int32_t>(length - 1)));
        return;
    }

    unsigned nameLength = 0;
    while (nameLength < length && tag[nameLength] != ' ' && tag[nameLength] != '/')
        ++nameLength;
    // Must be read before the NUL below overwrites the slash: "br/" gives the name "br" and closes
    // true.
    bool closes = nameLength < length && tag[nameLength] == '/';
    if (nameLength < length)
        tag[nameLength] = '\0';
    const CString name(tag, static_cast<int32_t>(nameLength));

    // Eight pairs take 16 pointers, and the null that ends the list takes the 17th.
    const char* attributes[2 * maxAttributes + 1];
    unsigned count = 0;
    // Skips the separator that became a NUL. For a tag that is only a name this is length + 1, so
    // the loop must test pos before reading.
    unsigned pos = nameLength + 1;
    for (;;) {
        while (pos < length && tag[pos] == ' ')
            ++pos;
        if (pos >= length)
            break;
        if (tag[pos] == '/') {
            closes = true;
            break;
        }
        if (count == maxAttributes)
            break;
        unsigned equals = pos;
        while (equals < length && tag[equals] != '=')
            ++equals;
        // No room is left for a value, so the scan ends and the element goes out with the pairs
        // found so far.
        if (equals + 1 >= length)
            break;
        if (tag[equals + 1] != '"') {
            // An unquoted value runs into the next attribute name.
            pos = equals + 1;
            continue;
        }
        unsigned valueStart = equals + 2;
        unsigned quote = valueStart;
        while (quote < length && tag[quote] != '"')
            ++quote;
        if (quote >= length)
            break;
        tag[equals] = '\0';
        unsigned valueLength = quote - valueStart;
        decodeXmlInPlace(tag + valueStart, valueLength);
        // Decoding never lengthens a value, so this NUL lands on the closing quote at the latest:
        // "a&amp;b" shrinks from 7 bytes to 3.
        tag[valueStart + valueLength] = '\0';
        attributes[2 * count] = tag + pos;
        attributes[2 * count + 1] = tag + valueStart;
        ++count;
        pos = quote + 1;
    }
    attributes[2 * count] = nullptr;

    _processor.beginElement(name, attributes);
    // A tag such as "<br/>" gives both events, so processors need not know the short form.
    if (closes)
        _processor.endElement(name);
}
