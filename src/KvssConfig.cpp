#include "KvssConfig.h"

#include <arpa/inet.h>

KvssConfig::KvssConfig()
    : host(IpAddress(htonl(0x7f000001u))), port(6575), timeout(600), authEntity(), authKey()
{
}

KvssConfig::~KvssConfig() = default;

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
