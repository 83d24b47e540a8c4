// Many queries in flight on one UDP socket, told apart by their ids. The
// dispatchers share a floor: only its holder takes new queries. After 65536
// queries a dispatcher gives the floor up, drains and ends its run.
#pragma once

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

    MultiQueryDispatcher(const Ptr<DatagramSocket>& socket, const Ptr<ConcreteAsyncResolver>& resolver,
                         const Ptr<Semaphore>& floor, int number);
    ~MultiQueryDispatcher() override;

    void run() override;

    // For tests: queries in flight and whether the floor is held.
    size_t inFlight() const { return _queries.size(); }
    bool hasFloor() const { return _haveFloor; }

private:
    struct ActiveQuery {
        Ptr<AsyncQuery> _query;
        std::multimap<int64_t, uint16_t>::iterator _timer;
        bool _armed = false;
        bool _fresh = true;   // first transmission, not yet timed out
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
    void startQuery(const Ptr<AsyncQuery>& query);
    void tryToStartMoreQueries();
    bool waitForNewQueryAndStartIt();
    void processResponse(const DnsPacket& packet);
    void processTimeout(Ptr<AsyncQuery> query);
    void removeQuery(const Ptr<AsyncQuery>& query);
    void cleanupFromLoop(const std::exception& e);
    void shuffleIds();

    Ptr<ConcreteAsyncResolver> _resolver;
    Ptr<DatagramSocket> _socket;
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
