// One SMTP listener: the local socket address and the source settings that
// apply to the connections it accepts.
#pragma once

#include "lang/String.h"
#include "net/IpAddress.h"
#include "util/Item.h"

class TcpListenerItem : public Item {
public:
    InetSocketAddress address;  // address 0 listens on every local address
    String source;              // source settings name; empty when none

    TcpListenerItem(const InetSocketAddress& address, const StringDsc& source) : Item(), address(address), source(source) {}
};
