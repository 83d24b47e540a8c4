// The network side of the asynchronous DNS client: dispatchers take queries
// from the resolver core, send them over their own UDP socket, feed them
// responses and time-outs, and report them finished.
#pragma once

#include <poll.h>

#include <cstdint>

#include "dns/AsyncQuery.h"
#include "dns/ConcreteAsyncResolver.h"
#include "dns/DnsPacket.h"
#include "dns/NameServer.h"
#include "lang/Object.h"
#include "net/DatagramSocket.h"

namespace dns {

class QueryDispatcher : public Object {
public:
    virtual void run() = 0;
    // The sockets it may hold open at once.
    virtual int socketCount() const { return 1; }

    // A query id from the kernel's cryptographic random source.
    static uint16_t randomId();
    // Milliseconds of a monotonic clock.
    static int64_t nowMs();

protected:
    // Sends packet through socket; a send failure other than an interruption
    // is logged and otherwise ignored (the query's time-out retransmits).
    static void sendThrough(DatagramSocket& socket, ConcreteAsyncResolver& resolver, DnsPacket& packet);
    // Logs a receive error; true when it ends the run (the 52nd counted).
    static bool receiveErrorEndsRun(ConcreteAsyncResolver& resolver, const IOException& e, int& errors);
    // Waits up to timeoutMs for the socket, or also for the wake-up
    // descriptor when it is not negative. Returns bit 1 for the socket, bit 2
    // for the wake-up descriptor, 0 on time-out. InterruptedIOException for
    // an interrupted thread.
    static int waitReadable(int socketFd, int wakeFd, int64_t timeoutMs);
    // Waits up to timeoutMs for any of the descriptors (negative ones are
    // passed over) and returns how many are ready, their revents set.
    static int waitReadable(pollfd* fds, size_t count, int64_t timeoutMs);
};

// One query at a time, a fresh socket and a fresh random id for each.
class SimpleQueryDispatcher : public QueryDispatcher, private DnsPacketSender {
public:
    SimpleQueryDispatcher(Ptr<DatagramSocket> socket, Ptr<ConcreteAsyncResolver> resolver, int number);
    void run() override;

private:
    void send(DnsPacket& packet) override;
    void noteMismatch() override;
    void bindSocket();

    Ptr<DatagramSocket> _socket;
    Ptr<ConcreteAsyncResolver> _resolver;
    int _number;
    AsyncQuery* _current;   // the query in progress
    int _timeoutSeconds;
    int64_t _deadline;   // of the last transmission, monotonic milliseconds
};

}  // namespace dns
