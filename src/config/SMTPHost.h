// One end of an SMTP connection: a local source address with the host name
// that goes with it, or a remote peer.
#pragma once

#include "lang/String.h"
#include "net/IpAddress.h"
#include "util/Item.h"

class SMTPHost {
public:
    String hostName;    // the host name that goes with the address
    IpAddress address;  // the address
    int port;           // the TCP port, 0 to 65535; 0 when none was given

    // Empty host name, address 0 (any), port 0.
    SMTPHost() noexcept : port(0) {}
    // IllegalArgumentException "TCP port out of range" for a port outside
    // 0 to 65535.
    SMTPHost(const StringDsc& hostName, IpAddress address, int port = 0);
    SMTPHost(const SMTPHost&) = default;
    SMTPHost& operator=(const SMTPHost&) = default;
    virtual ~SMTPHost();

    // The address, with ":" and the port unless the port is 0 or 25.
    String addressText() const;
    // The address text; with a host name, the name, a blank and the
    // address text in parentheses.
    String toString() const;
};

// An SMTPHost in a list of source hosts (the global smtp-source-host list,
// the source hosts of a virtual MTA).
class SMTPHostItem : public SMTPHost, public Item {
public:
    explicit SMTPHostItem(const SMTPHost& host) : SMTPHost(host), Item() {}
};
