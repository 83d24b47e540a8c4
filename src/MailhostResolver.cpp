/*
 * Turns the text of a host list into a MailhostList. parseHostList cuts out the entries between
 * white space and separators, and addEntry splits the optional port off each. An error throws, so
 * the caller gets the complete list or none; blank text gives an empty list.
 */
#include "MailhostResolver.h"

#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

namespace {

constexpr CharSet hostStops(" \t\r\n,;");

void addEntry(MailhostList& list, const StringDsc& entry)
{
    // The port follows the last colon (an address literal holds none).
    int colon = -1;
    // For "mx.example.com:25" the colon is at 14, giving that host and port 25.
    for (int i = entry.length - 1; i >= 0; --i) {
        if (entry[i] == ':') {
            colon = i;
            break;
        }
    }
    if (colon < 0) {
        list.append(entry, 0);
        return;
    }
    StringDsc portText = entry.substring(colon + 1);
    uint32_t port = 0;
    // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
    // check.
    bool valid = portText.length > 0 && portText.length <= 5;
    for (int i = 0; valid && i < portText.length; ++i) {
        if (portText[i] < '0' || portText[i] > '9')
            valid = false;
        else
            port = port * 10 + static_cast<uint32_t>(portText[i] - '0');
    }
    // Port 0 is refused because 0 in the list means that no port was given. An entry such as
    // ":25", with no host, ends in the same error.
    if (!valid || port < 1 || port > 65535 || colon == 0) {
        String message(SSTR("Invalid port number: "));
        message.append(portText);
        throw ParseException(message);
    }
    list.append(entry.substring(0, colon), static_cast<int32_t>(port));
}

}  // namespace

Ptr<MailhostList> MailhostResolver::parseHostList(const StringDsc& text)
{
    Ptr<MailhostList> list(new MailhostList());
    StringParser parser(text);
    parser.skip(whiteSpace);
    if (parser.atEnd())
        return list;
    for (;;) {
        int32_t start = parser.getPosition();
        while (!parser.atEnd() && !hostStops.contains(parser.current()))
            parser.advance();
        StringDsc entry(text.pointer + start, parser.getPosition() - start);
        // Nothing was read before a stop character, as in ",a" or "a,,b".
        if (entry.isEmpty())
            throw ParseException(SSTR("Syntax error: invalid list continuation"));
        addEntry(*list, entry);
        parser.skip(whiteSpace);
        if (parser.atEnd())
            return list;
        char separator = parser.current();
        // Hosts separated by white space alone, as in "a b", are refused.
        if (separator != ',' && separator != ';')
            throw ParseException(SSTR("Syntax error: invalid list continuation"));
        parser.advance();
        parser.skip(whiteSpace);
        // A separator promises another entry, so "a," is an error and not a list of one.
        if (parser.atEnd())
            throw ParseException(separator == ';' ? SSTR("Syntax error: dangling ';'") : SSTR("Syntax error: dangling ','"));
    }
}
