/*
 * Keeps a host's name, address and port; ports outside 0 to 65535 are refused, 0 is accepted.
 */
#include "SMTPHost.h"

#include "lang/Exception.h"

SMTPHost::SMTPHost(const StringDsc& hostName_, IpAddress address_, int port_)
    : hostName(hostName_), address(address_), port(port_)
{
    if (port_ < 0 || port_ > 65535)
        throw IllegalArgumentException(SSTR("TCP port out of range"));
}

SMTPHost::~SMTPHost() {}
