#include "config/AddressListParser.h"

#include "lang/CharSet.h"

namespace {

constexpr CharSet foldingWhiteSpace(" \t\r\n");
constexpr CharSet stopChars(" \t\r\n<,(");
constexpr CharSet angleStopChars(" \t\r\n<>(");

[[noreturn]] void syntaxError(const char* reason)
{
    String message(SSTR("Illegal address syntax: "));
    message.append(reason);
    throw EmailAddressException(message);
}

// Steps over the character after a backslash.
void skipEscaped(StringParser& parser)
{
    if (parser.atEnd())
        syntaxError("dangling backslash");
    parser.advance();
}

// Skips one comment at the cursor; true when there was one.
bool skipComment(StringParser& parser)
{
    if (parser.current() == ')') {
        parser.advance();
        syntaxError("unbalanced ')'");
    }
    if (parser.atEnd() || parser.current() != '(')
        return false;
    parser.advance();
    int depth = 1;
    while (!parser.atEnd()) {
        char c = parser.current();
        parser.advance();
        if (c == '\\')
            skipEscaped(parser);
        else if (c == '(')
            ++depth;
        else if (c == ')' && --depth == 0)
            return true;
    }
    syntaxError("unbalanced '('");
}

void skipQuotedString(StringParser& parser)
{
    parser.advance();  // the opening quote
    while (!parser.atEnd()) {
        char c = parser.current();
        parser.advance();
        if (c == '\\')
            skipEscaped(parser);
        else if (c == '"')
            return;
    }
    syntaxError("unbalanced '\"'");
}

// Advances to the next byte of stops or the end; the run passed over.
StringDsc run(StringParser& parser, const CharSet& stops)
{
    const char* begin = parser.remainingPointer();
    int32_t start = parser.getPosition();
    while (!parser.atEnd() && !stops.contains(parser.current()))
        parser.advance();
    return StringDsc(begin, parser.getPosition() - start);
}

}  // namespace

AddressListParser::ExtractedAddress AddressListParser::extractAddress(StringParser& parser)
{
    parser.skip(foldingWhiteSpace);
    while (skipComment(parser))
        parser.skip(foldingWhiteSpace);
    if (parser.current() == '"' && !parser.atEnd())
        skipQuotedString(parser);

    String text;
    int32_t start = -1;  // none recorded yet
    int32_t end = -1;
    bool inAngle = false;
    bool done = false;
    while (!done) {
        parser.skip(foldingWhiteSpace);
        if (parser.atEnd())
            break;
        if (skipComment(parser))
            continue;
        char c = parser.current();
        if (!inAngle) {
            if (c == '<') {
                parser.advance();
                text = String();  // a display name
                start = parser.getPosition();
                end = start;
                inAngle = true;
            } else if (c == ',') {
                parser.advance();
                done = true;
            } else {
                int32_t runStart = parser.getPosition();
                text.append(run(parser, stopChars));
                if (start < 0)
                    start = runStart;
                end = parser.getPosition();
            }
        } else {
            if (c == '>') {
                parser.advance();
                done = true;
            } else if (c == '<') {
                parser.advance();
                syntaxError("nested '<'");
            } else {
                // The span starts at the address itself, so that blanks or
                // comments after "<" are not part of it.
                int32_t runStart = parser.getPosition();
                text.append(run(parser, angleStopChars));
                if (end == start)
                    start = runStart;
                end = parser.getPosition();
            }
        }
    }

    if (start < 0)
        start = parser.getPosition();
    if (end < start)
        end = start;
    ExtractedAddress result{start, end, EmailAddress(text)};
    if (result.address.getLocalPart().isEmpty())
        throw EmptyEmailAddressException();
    if (result.address.hasDomain())
        EmailAddress::checkValidDomain(result.address.getDomain());
    return result;
}

EmailAddress AddressListParser::extractAddress(const StringDsc& text)
{
    StringParser parser(text);
    return extractAddress(parser).address;
}

EmailAddress AddressListParser::extractOnlyAddress(const StringDsc& text)
{
    StringParser parser(text);
    EmailAddress address = extractAddress(parser).address;
    for (;;) {
        parser.skip(foldingWhiteSpace);
        if (parser.atEnd() || parser.current() != '(')
            break;
        // A comment here runs to its matching ")", without escapes; one
        // still open at the end is accepted.
        int depth = 0;
        while (!parser.atEnd()) {
            char c = parser.current();
            parser.advance();
            if (c == '(')
                ++depth;
            else if (c == ')' && --depth == 0)
                break;
        }
    }
    if (!parser.atEnd())
        throw EmailAddressException(SSTR("syntax error: too many addresses?"));
    return address;
}
