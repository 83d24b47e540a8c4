/*
 * Reads the pieces of textual settings and commands from a StringParser: values, comma lists,
 * regular expressions and name=value arguments. The readers share the parser's cursor, so each
 * starts where the last one stopped and call order decides what is read. Bad syntax ends in a
 * ParseException, with the cursor left where the error was noticed. ShellUnescape stands apart and
 * edits a String in place.
 */
#include "util/ArgList.h"

#include "lang/Exception.h"

ArgList::Arg::~Arg() {}

namespace {

constexpr CharSet valueStops("# \t\r\n");
constexpr CharSet listItemStops(",# \t\r\n");
// '#' is no stop here, so a#b=1 gives the name a#b; a comment counts only after the name has
// ended.
constexpr CharSet nameStops("= \t\r\n");

// The raw text from the cursor up to the first stop byte (or the end).
String scanUntil(StringParser& parser, const CharSet& stops)
{
    const char* begin = parser.remainingPointer();
    while (!parser.atEnd() && !stops.contains(parser.current()))
        parser.advance();
    return String(StringDsc(begin, static_cast<int32_t>(parser.remainingPointer() - begin)));
}

// Adds only the opening quote; after must supply the closing one, as "=\"" does.
String quotedName(const char* before, const StringDsc& name, const char* after)
{
    String text(before);
    text.append('"').append(name).append(after);
    return text;
}

}  // namespace

String scanValue(StringParser& parser)
{
    if (parser.atEnd() || valueStops.contains(parser.current()))
        throw ParseException(SSTR("Value missing"));
    return parser.scanToken(valueStops);
}

// Rejoins the items with bare commas, so "a , b" becomes "a,b". Without a further comma the list
// ends, leaving the cursor on whatever follows.
String parseList(StringParser& parser)
{
    parser.skipCommentAndWhiteSpace('#');
    String result = scanUntil(parser, listItemStops);
    for (;;) {
        parser.skipCommentAndWhiteSpace('#');
        if (!parser.skipChar(','))
            return result;
        parser.skipCommentAndWhiteSpace('#');
        if (parser.atEnd())
            throw ParseException(SSTR("Dangling comma"));
        result.append(',').append(scanUntil(parser, listItemStops));
    }
}

String scanRegex(StringParser& parser)
{
    if (!parser.skipChar('/'))
        throw ParseException(SSTR("Regular expression missing"));
    int32_t start = parser.getPosition();
    if (!parser.skipUntilUnescaped('/'))
        throw ParseException(SSTR("End of regular expression missing"));
    int32_t length = parser.getPosition() - start;
    // The cursor stands on the closing slash, so the text lies length bytes back; its escapes stay
    // in.
    String regex(StringDsc(parser.remainingPointer() - length, length));
    parser.advance();
    return regex;
}

void addNamedArg(ArgList& args, StringParser& parser)
{
    String name = scanUntil(parser, nameStops);
    parser.skipCommentAndWhiteSpace('#');
    if (!parser.skipChar('='))
        throw ParseException(quotedName("'=' expected after ", name, "\""));
    parser.skipCommentAndWhiteSpace('#');
    String value = parser.scanToken(whiteSpace);
    args.append(name, value);
}

// A bare name is stored with an empty value, but "name=" with nothing after it throws.
void addOptionallyValuedArg(ArgList& args, StringParser& parser)
{
    String name = scanUntil(parser, nameStops);
    parser.skipCommentAndWhiteSpace('#');
    String value;
    if (parser.skipChar('=')) {
        parser.skipCommentAndWhiteSpace('#');
        value = parser.scanToken(whiteSpace);
        if (value.isEmpty())
            throw ParseException(quotedName("value expected after ", name, "=\""));
    }
    args.append(name, value);
}

void skipComma(StringParser& parser)
{
    parser.skip(spaceAndTab);
    if (!parser.skipChar(','))
        throw ParseException(SSTR("Syntax error: comma missing"));
}

// Unquoted, a backslash yields the next character; within quotes it does so only before a quote or
// backslash, so a\n becomes an but "a\n" keeps its backslash. A final backslash stays.
void ShellUnescape(String& text)
{
    char* p = text.wpointer();
    int32_t length = text.length;
    int32_t out = 0;
    bool quoted = false;
    for (int32_t i = 0; i < length; ++i) {
        char c = p[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && i + 1 < length) {
            char n = p[i + 1];
            if (!quoted || n == '"' || n == '\\') {
                // out never passes i, so writing cannot overtake unread text.
                p[out++] = n;
                ++i;
            } else {
                p[out++] = c;
            }
        } else {
            p[out++] = c;
        }
    }
    if (out != length)
        text.SetLength(out);
}
