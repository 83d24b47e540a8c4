#include "config/KvssConfig.h"

#include <arpa/inet.h>

#include <cstdint>

#include "lang/Exception.h"
#include "lang/StringParser.h"

KvssConfig::KvssConfig()
    : host(IpAddress(htonl(0x7f000001u))), port(6575), timeout(600), authEntity(), authKey()
{
}

KvssConfig::~KvssConfig() = default;

void KvssConfig::set(const CString& name, const CString& value)
{
    if (name.equalsIgnoreCase("host")) {
        host.set(IpAddress(value));
    } else if (name.equalsIgnoreCase("port")) {
        StringParser parser(value);
        uint32_t n = parser.scanUnsigned();
        parser.expectEnd();
        // Stored before the range check; a refused line fails the load.
        port.set(static_cast<int>(n));
        if (n < 1 || n > 65535)
            throw ConfigurationException(SSTR("Invalid port number"));
    } else if (name.equalsIgnoreCase("timeout")) {
        StringParser parser(value);
        uint32_t seconds = parser.scanTimeInterval();
        if (seconds > INT32_MAX)
            throw ParseException(SSTR("time interval too large"));
        timeout.set(static_cast<int>(seconds));
    } else if (name.equalsIgnoreCase("auth-entity")) {
        authEntity.set(String(value));
    } else if (name.equalsIgnoreCase("auth-key")) {
        authKey.set(String(value));
    } else {
        String message(SSTR("Unknown kvss directive \""));
        message.append(name).append('"');
        throw ParseException(message);
    }
}

void KvssConfig::inheritFrom(Ptr<const KvssConfig> parent)
{
    if (!parent)
        return;
    host.inheritFrom(parent->host);
    port.inheritFrom(parent->port);
    timeout.inheritFrom(parent->timeout);
    authEntity.inheritFrom(parent->authEntity);
    authKey.inheritFrom(parent->authKey);
}
