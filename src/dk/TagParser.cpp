/*
 * Walks a tag list once from front to back, cutting out names and values as it goes. scanNextTag()
 * moves _position past one tag per call, so a caller loops until it returns false. The static
 * helpers share no state with that walk: scanNextColonSep() splits a value through the caller's
 * own StringParser, and the others filter or check plain text.
 */
#include "dk/TagParser.h"

#include "lang/Exception.h"

void TagParser::skipWhiteSpace()
{
    while (_position < _text.length && isWhiteSpace(_text.pointer[_position]))
        ++_position;
}

bool TagParser::scanNextTag(Tag& tag)
{
    skipWhiteSpace();
    if (_position >= _text.length)
        return false;
    int32_t start = _position;
    while (_position < _text.length && !isWhiteSpace(_text.pointer[_position]) && _text.pointer[_position] != '=')
        ++_position;
    tag.name = _text.substring(start, _position);
    skipWhiteSpace();
    if (_position >= _text.length || _text.pointer[_position] != '=') {
        String text("Parse error: no '=' found after tag \"");
        text.append(tag.name);
        text.append('"');
        throw ParseException(text);
    }
    ++_position;
    skipWhiteSpace();
    tag.valueStart = _position;
    int32_t valueEnd = _position;  // after the last run
    // White space inside a value stays; valueEnd trails the last byte that is not white space. In
    // "v=1 ; a=b" the value is "1", from 2 to 3, while _position stops at 4, which becomes
    // tag.valueEnd.
    while (_position < _text.length && _text.pointer[_position] != ';') {
        if (!isWhiteSpace(_text.pointer[_position]))
            valueEnd = _position + 1;
        ++_position;
    }
    tag.value = _text.substring(tag.valueStart, valueEnd);
    tag.valueEnd = valueEnd == tag.valueStart ? tag.valueStart : _position;
    if (_position < _text.length)
        ++_position;  // the semicolon
    return true;
}

String TagParser::scanNextColonSep(StringParser& parser)
{
    auto skip = [&parser] {
        while (!parser.atEnd() && isWhiteSpace(parser.current()))
            parser.advance();
    };
    skip();
    int32_t start = parser.getPosition();
    while (!parser.atEnd() && !isWhiteSpace(parser.current()) && parser.current() != ':')
        parser.advance();
    // The parser already stands past the item, so its start is found by stepping back over its
    // length.
    String item(StringDsc(parser.remainingPointer() - (parser.getPosition() - start), parser.getPosition() - start));
    skip();
    if (parser.skipChar(':')) {
        skip();
        if (parser.atEnd())
            throw ParseException(SSTR("Parse error: dangling ':' in tag"));
    }
    return item;
}

String TagParser::deleteFws(const StringDsc& text)
{
    String out;
    for (int i = 0; i < text.length; i++) {
        if (!isWhiteSpace(text.pointer[i]))
            out.append(text.pointer[i]);
    }
    return out;
}

// Labels of letters, digits, "-" and "_", 1 to 63 bytes each, 253 in all.
bool TagParser::isValidKeyName(const StringDsc& name)
{
    if (name.isEmpty() || name.length > 253)
        return false;
    int label = 0;
    for (int i = 0; i < name.length; i++) {
        char c = name.pointer[i];
        if (c == '.') {
            // Catches a leading dot and two dots in a row; a trailing dot fails at the final
            // return.
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // The count rises only for an allowed byte, and the 64th in a label fails.
        if (!ok || ++label > 63)
            return false;
    }
    return label > 0;
}
