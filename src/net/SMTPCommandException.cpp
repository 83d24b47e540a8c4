/*
 * Builds the text of an error reply from code, message and the offending line in quotes, which
 * echoedLine first shortens for AUTH commands.
 */
#include "net/SMTPCommandException.h"

StringDsc SMTPCommandException::echoedLine(const StringDsc& line)
{
    // "AUTH", blanks, the mechanism word; the rest is an initial response.
    if (line.length < 5 || !line.startsWithIgnoreCase(SSTR("AUTH")) || (line[4] != ' ' && line[4] != '\t'))
        return line;
    int i = 4;
    while (i < line.length && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    while (i < line.length && line[i] != ' ' && line[i] != '\t')
        ++i;
    // For "AUTH PLAIN xyz" i stops at 10, leaving "AUTH PLAIN".
    return StringDsc(line.pointer, i);
}

String SMTPCommandException::reply(const StringDsc& joint, const StringDsc& line) const
{
    String text(_code);
    text.append(' ').append(getMessage()).append(joint).append(echoedLine(line)).append('"');
    return text;
}
