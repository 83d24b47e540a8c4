#include "config/AddressListParser.h"

#include "lang/CharSet.h"

namespace {

constexpr CharSet foldingWhiteSpace(" \t\r\n");
constexpr CharSet stopChars(" \t\r\n<,(:;");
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

// Appends the quoted string at the cursor as written: its quotes, every
// character and each quoted pair, leaving out only the CR LF of a folded
// line. False, with the cursor and text unchanged, when it never closes.
bool appendQuoted(StringParser& parser, String& text)
{
    StringDsc rest = parser.remaining();
    String quoted(SSTR("\""));
    for (int32_t i = 1; i < rest.length; ++i) {
        char c = rest[i];
        if (c == '\r' && i + 1 < rest.length && rest[i + 1] == '\n') {
            ++i;
            continue;
        }
        quoted.append(c);
        if (c == '\\' && i + 1 < rest.length) {
            quoted.append(rest[++i]);
        } else if (c == '"') {
            text.append(quoted);
            parser.advance(i + 1);
            return true;
        }
    }
    return false;
}

// Appends the run up to the next byte of stops or the end, a quoted string
// in it whole. A quote that never closes is an ordinary character; then
// unclosed is set.
void appendRun(StringParser& parser, const CharSet& stops, String& text, bool& unclosed)
{
    while (!parser.atEnd() && !stops.contains(parser.current())) {
        if (parser.current() == '"' && !unclosed) {
            if (appendQuoted(parser, text))
                continue;
            unclosed = true;
        }
        text.append(parser.current());
        parser.advance();
    }
}

// Whether the next character after blanks and comments continues a local
// part; the cursor stays where it was.
bool continuesLocalPart(StringParser& parser)
{
    int32_t position = parser.getPosition();
    parser.skip(foldingWhiteSpace);
    while (skipComment(parser))
        parser.skip(foldingWhiteSpace);
    bool continues = parser.current() == '@' || parser.current() == '.';
    parser.setPosition(position);
    return continues;
}

}  // namespace

AddressListParser::ExtractedAddress AddressListParser::extractAddress(StringParser& parser)
{
    parser.skip(foldingWhiteSpace);
    while (skipComment(parser))
        parser.skip(foldingWhiteSpace);
    // A leading quoted string is a display name unless an "@" or "." after
    // it makes it the start of a local part.
    if (parser.current() == '"' && !parser.atEnd()) {
        int32_t quote = parser.getPosition();
        skipQuotedString(parser);
        if (continuesLocalPart(parser))
            parser.setPosition(quote);
    }

    String text;
    int32_t start = -1;  // none recorded yet
    int32_t end = -1;
    bool inAngle = false;
    bool done = false;
    bool unclosed = false;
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
            } else if (c == ',' || c == ';') {
                // ";" ends a group and its last address
                parser.advance();
                done = true;
            } else if (c == ':' && text.indexOf('@') < 0 && text.indexOf('[') < 0) {
                // "name:" opens a group: the name is no address
                parser.advance();
                text = String();
                start = -1;
                end = -1;
            } else if (c == ':') {
                parser.advance();
                text.append(c);
                end = parser.getPosition();
            } else {
                int32_t runStart = parser.getPosition();
                appendRun(parser, stopChars, text, unclosed);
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
                appendRun(parser, angleStopChars, text, unclosed);
                if (end == start)
                    start = runStart;
                end = parser.getPosition();
            }
        }
    }

    // No later quote can close either: the rest of the text is inside the
    // open one.
    if (unclosed)
        parser.setPosition(parser.getLength());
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
