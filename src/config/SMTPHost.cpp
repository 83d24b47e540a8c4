/*
 * Holds a host with a checked port and renders it as text, toString building on addressText.
 */
#include "config/SMTPHost.h"

#include "lang/Exception.h"

SMTPHost::SMTPHost(const StringDsc& hostName_, IpAddress address_, int port_)
    : hostName(hostName_), address(address_), port(port_)
{
    if (port_ < 0 || port_ > 65535)
        throw IllegalArgumentException(SSTR("TCP port out of range"));
}

SMTPHost::~SMTPHost() {}

String SMTPHost::addressText() const
{
    String text = address.toString();
    if (port != 0 && port != 25)
        text.append(':').append(port);
    return text;
}

String SMTPHost::toString() const
{
    if (hostName.isEmpty())
        return addressText();
    // A host named mx reads "mx (address:2525)" on port 2525 and "mx (address)" on port 25.
    String text(hostName);
    text.append(SSTR(" (")).append(addressText()).append(')');
    return text;
}
