// Many queries in flight over a pool of UDP sockets, told apart by their ids
// and the socket each left from. A socket carries a small group of queries;
// once they are done it makes way for a new one on a port the system draws
// at random. The dispatchers share a floor: only its holder takes new
// queries. After 65536 queries a dispatcher gives the floor up, drains and
// ends its run.
#pragma once

#include <poll.h>

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "dns/QueryDispatcher.h"
#include "lang/Semaphore.h"

namespace dns {

class MultiQueryDispatcher : public QueryDispatcher, private DnsPacketSender {
public:
    static constexpr int maxWait = 900;          // seconds, longest single wait
    static constexpr int idsPerRun = 65536;
    // Receive buffer, as the system counts it, per answer in flight; and
    // the most queries the buffer is sized for.
    static constexpr int answerBudget = 2048;
    static constexpr int maxBufferedAnswers = 16384;
    // Queries sent once and neither answered nor timed out, at most: new
    // queries go out as answers come back, so that a burst does not
    // overflow the name server's buffer either.
    static constexpr size_t maxFresh = 128;
    // Sockets open at most, and the queries one socket carries before a new
    // one is drawn; only while every socket has queries in flight do they
    // carry more.
    static constexpr int portPoolSize = 32;
    static constexpr int queriesPerPort = 8;

    MultiQueryDispatcher(const Ptr<DatagramSocket>& socket, const Ptr<ConcreteAsyncResolver>& resolver,
                         const Ptr<Semaphore>& floor, int number);
    ~MultiQueryDispatcher() override;

    void run() override;
    int socketCount() const override { return portPoolSize; }

    // For tests: queries in flight and whether the floor is held.
    size_t inFlight() const { return _queries.size(); }
    bool hasFloor() const { return _haveFloor; }

private:
    struct ActiveQuery {
        Ptr<AsyncQuery> _query;
        std::multimap<int64_t, uint16_t>::iterator _timer;
        bool _armed = false;
        bool _fresh = true;   // first transmission, not yet timed out
        size_t _port = 0;     // the socket it is sent from and answered on
    };
    struct Port {
        Ptr<DatagramSocket> _socket;   // null until first opened
        int _started = 0;
        int _inFlight = 0;
    };

    void send(DnsPacket& packet) override;
    void noteMismatch() override;

    void waitForMyTurn();
    void releaseFloor();
    bool mayStartAnother() const { return _started < idsPerRun; }
    // Sizes the receive buffer for the queries allowed in flight; the
    // capacity is what the granted buffer holds.
    void sizeReceiveBuffer();
    bool roomForMore() const { return _queries.size() < _capacity && _fresh < maxFresh; }
    // The port of the next query: the current one until it has carried its
    // group, then a new one in place of a port without queries in flight.
    size_t choosePort();
    // A new socket for port k; false (logged) when none could be bound.
    bool renewPort(size_t k);
    // A datagram that is waiting on any port, without waiting for one.
    bool receiveWaiting(DnsPacket& packet, size_t& port);
    // Waits up to timeoutMs for the ports, and for wakeFd when it is not
    // negative; true when wakeFd is readable.
    bool waitForPorts(int wakeFd, int64_t timeoutMs);
    void startQuery(const Ptr<AsyncQuery>& query);
    void tryToStartMoreQueries();
    bool waitForNewQueryAndStartIt();
    void processResponse(const DnsPacket& packet, size_t port);
    void processTimeout(Ptr<AsyncQuery> query);
    void removeQuery(const Ptr<AsyncQuery>& query);
    void cleanupFromLoop(const std::exception& e);
    void shuffleIds();

    Ptr<ConcreteAsyncResolver> _resolver;
    std::vector<Port> _ports;                     // the first is bound anew at the start of each run
    size_t _current;
    std::vector<size_t> _readable;                // ports a wait found readable, not yet emptied
    std::vector<pollfd> _pollFds;
    int _bufferBytes;                             // the receive buffer asked for each socket
    Ptr<Semaphore> _floorSemaphore;
    int _number;
    bool _haveFloor;
    std::unordered_map<uint16_t, ActiveQuery> _queries;
    std::multimap<int64_t, uint16_t> _timeouts;   // deadline (ms) -> id, armed order within equal times
    int _started;
    size_t _capacity;                             // queries in flight the receive buffer holds
    size_t _fresh;                                // queries in their first wait
    std::vector<uint16_t> _ids;                   // this run's random order of all ids
};

}  // namespace dns
