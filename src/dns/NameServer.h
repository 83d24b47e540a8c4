// A configured name server, the exception for a query or configuration
// without one, and the interface through which a started query sends.
#pragma once

#include <vector>

#include "dns/DnsPacket.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "net/IpAddress.h"

class NameServer : public Object {
public:
    NameServer(IpAddress address, Ptr<TraceSink> trace) : _address(address), _trace(trace), _unusableResponses(0) {}

    // Counts one unusable (non-recursive) response; warns at every 25th.
    void noteUnusableResponse();
    int getUnusableResponses() const;

    const IpAddress _address;
    const Ptr<TraceSink> _trace;

private:
    int _unusableResponses;
};

// The name servers of one configuration, never changed after it is built.
class NameServerList : public Object {
public:
    std::vector<Ptr<NameServer>> _servers;
    int size() const { return static_cast<int>(_servers.size()); }
};

namespace dns {

class NoNameServersException : public DnsException {
public:
    String toString() const override;
};

class DnsPacketSender {
public:
    virtual ~DnsPacketSender() {}
    // Sends to the packet's destination; NoNameServersException for
    // address 0, InterruptedException when the thread is interrupted.
    virtual void send(DnsPacket& packet) = 0;
    // A datagram was refused for this sender's query (foreign source, id or
    // question); counts it.
    virtual void noteMismatch() {}
};

}  // namespace dns
