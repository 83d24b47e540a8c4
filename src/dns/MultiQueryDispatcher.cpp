/*
 * Runs many DNS queries over a pool of UDP sockets from one event loop. Each pass takes waiting
 * answers first, then starts queries while ids, buffer room and the limit on fresh queries allow,
 * and only then handles the earliest time-out or sleeps in poll. A query is registered under its
 * id and port before it starts, each send renews its timer, and removal undoes both. A semaphore
 * shared by the dispatchers decides which one takes new queries; its holder lets go with its last
 * id and goes on serving the queries it still has.
 */
#include "dns/MultiQueryDispatcher.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "lang/Thread.h"

namespace dns {

MultiQueryDispatcher::MultiQueryDispatcher(const Ptr<DatagramSocket>& socket,
                                           const Ptr<ConcreteAsyncResolver>& resolver, const Ptr<Semaphore>& floor,
                                           int number)
    : _resolver(resolver), _ports(portPoolSize), _current(0), _bufferBytes(0), _floorSemaphore(floor), _number(number),
      _haveFloor(false), _started(0), _capacity(0), _fresh(0)
{
    socket->setReceiveLimit(DnsPacket::ednsPayloadSize);
    _ports[0]._socket = socket;
}

MultiQueryDispatcher::~MultiQueryDispatcher() {}

void MultiQueryDispatcher::waitForMyTurn()
{
    OV_ASSERT(!_haveFloor);
    _floorSemaphore->acquire();
    _haveFloor = true;
}

void MultiQueryDispatcher::releaseFloor()
{
    // A full run comes here twice, with the last id and again at its end; the flag keeps the
    // semaphore from getting a release without an acquire.
    if (_haveFloor) {
        _floorSemaphore->release();
        _haveFloor = false;
    }
}

// A random permutation of all 65536 ids: unpredictable, and unique within a
// run, so a late response never meets a later query of the same id.
void MultiQueryDispatcher::shuffleIds()
{
    _ids.resize(idsPerRun);
    for (int i = 0; i < idsPerRun; i++)
        _ids[static_cast<size_t>(i)] = static_cast<uint16_t>(i);
    std::vector<uint32_t> random(idsPerRun);
    size_t got = 0;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(random.data());
    size_t total = random.size() * sizeof(uint32_t);
    // getrandom may deliver fewer than the 262144 bytes asked for, so the loop goes on behind
    // those it already has.
    while (got < total) {
        ssize_t n = getrandom(bytes + got, total - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw IOException(SSTR("Error reading random bytes (getrandom)"), static_cast<uint32_t>(errno));
        }
        got += static_cast<size_t>(n);
    }
    // Position i swaps with one of 0 to i, itself included: at i = 3 a random 10 gives 10 % 4 = 2.
    for (int i = idsPerRun - 1; i > 0; i--) {
        size_t j = static_cast<size_t>(random[static_cast<size_t>(i)] % static_cast<uint32_t>(i + 1));
        std::swap(_ids[static_cast<size_t>(i)], _ids[j]);
    }
}

void MultiQueryDispatcher::run()
{
    // Stands outside the try block, since a wait that fails leaves no floor to give back. Once the
    // floor is held, a failed set-up must release it or the other dispatchers stay blocked.
    waitForMyTurn();
    try {
        // Nothing is in flight between runs: every port starts anew.
        for (size_t k = 1; k < _ports.size(); k++)
            _ports[k] = Port();
        _ports[0]._started = _ports[0]._inFlight = 0;
        _ports[0]._socket->bind(IpAddress(), 0);
        sizeReceiveBuffer();
        shuffleIds();
    } catch (const std::exception&) {
        releaseFloor();
        throw;
    }
    _current = 0;
    _readable.clear();
    _started = 0;
    int errors = 0;
    DnsPacket packet;
    for (;;) {
        try {
            Thread::checkForInterruption();
            size_t port;
            // Answers go before new queries, because finished queries free places and emptied
            // sockets keep their buffers from overflowing.
            if (receiveWaiting(packet, port)) {
                processResponse(packet, port);
                continue;
            }
            tryToStartMoreQueries();
            // No timers means no query in flight, which the callee asserts. It returns false once
            // the ids are used up, and the drained run can end.
            if (_timeouts.empty()) {
                if (!waitForNewQueryAndStartIt()) {
                    releaseFloor();
                    return;
                }
                continue;
            }
            auto earliest = _timeouts.begin();
            int64_t left = earliest->first - nowMs();
            if (left <= 0) {
                processTimeout(_queries[earliest->second]._query);
                continue;
            }
            if (left > static_cast<int64_t>(maxWait) * 1000)
                left = static_cast<int64_t>(maxWait) * 1000;
            // The floor holder also wakes when a new query arrives that it
            // may start.
            bool mayStart = _haveFloor && mayStartAnother() && roomForMore();
            if (waitForPorts(mayStart ? _resolver->getWakeDescriptor() : -1, left))
                _resolver->drainWakeDescriptor();
        } catch (const InterruptedIOException& e) {
            cleanupFromLoop(e);
            throw InterruptedException(SSTR("InterruptedException"));
        } catch (const IOException& e) {
            // An error that does not end the run leaves the queries in flight to be answered or
            // timed out. The count covers the whole run; good answers do not reset it.
            if (receiveErrorEndsRun(*_resolver, e, errors)) {
                cleanupFromLoop(e);
                throw;
            }
        } catch (const std::exception& e) {
            // Also on a runtime error: every query in flight is told and given
            // back, and the floor comes free.
            cleanupFromLoop(e);
            throw;
        }
    }
}

// Answers arrive in bursts while the dispatcher is busy sending; the buffer
// holds every answer to the queries in flight, and no more queries go out
// than it holds.
void MultiQueryDispatcher::sizeReceiveBuffer()
{
    // With 1000 queries allowed, 1000 * 2048 = 2048000 bytes are asked for; if 425984 are granted,
    // the capacity is 208. It is at least 1, so that a query can always start.
    int answers = std::min(std::max(_resolver->getMaxQueries(), 1), maxBufferedAnswers);
    _bufferBytes = answers * answerBudget;
    int granted = _ports[0]._socket->setReceiveBuffer(_bufferBytes);
    _capacity = static_cast<size_t>(std::max(granted / answerBudget, 1));
}

// Every socket's buffer holds the answers of all queries in flight, so
// sharing them among the sockets drops none.
bool MultiQueryDispatcher::renewPort(size_t k)
{
    // The socket is set up completely before it replaces the old one, so a failure leaves the port
    // unchanged.
    Ptr<DatagramSocket> socket(new DatagramSocket());
    try {
        socket->setReceiveLimit(DnsPacket::ednsPayloadSize);
        socket->bind(IpAddress(), 0);
        socket->setReceiveBuffer(_bufferBytes);
    } catch (const IOException& e) {
        String s("Error binding socket: ");
        s.append(e.toString());
        _resolver->logError(s);
        return false;
    }
    _ports[k]._socket = socket;
    _ports[k]._started = 0;
    return true;
}

size_t MultiQueryDispatcher::choosePort()
{
    if (_ports[_current]._started < queriesPerPort)
        return _current;
    // The search starts at random and wraps round: from 30 it tries 30, 31, 0, 1. A port with
    // queries in flight keeps its socket, because their answers arrive only there.
    size_t first = randomId() % _ports.size();
    for (size_t i = 0; i < _ports.size(); i++) {
        size_t k = (first + i) % _ports.size();
        if (_ports[k]._inFlight == 0 && renewPort(k))
            return _current = k;
    }
    // Every port has queries in flight: they carry more, the first port
    // found open taking the next.
    for (size_t i = 0;; i++) {
        // This loop ends because port 0 has had a socket since construction and run never clears
        // it.
        size_t k = (first + i) % _ports.size();
        if (_ports[k]._socket)
            return _current = k;
    }
}

bool MultiQueryDispatcher::receiveWaiting(DnsPacket& packet, size_t& port)
{
    for (bool polled = false;; polled = true) {
        while (!_readable.empty()) {
            size_t k = _readable.back();
            _readable.pop_back();
            if (_ports[k]._socket->receive(packet, 0)) {
                // The port stays listed until a receive finds it empty, so one poll serves a whole
                // burst. Only then are the ports polled once more, without waiting.
                _readable.push_back(k);
                port = k;
                return true;
            }
        }
        if (polled)
            return false;
        waitForPorts(-1, 0);
        if (_readable.empty())
            return false;
    }
}

bool MultiQueryDispatcher::waitForPorts(int wakeFd, int64_t timeoutMs)
{
    _pollFds.clear();
    for (const Port& p : _ports)
        _pollFds.push_back({p._socket ? p._socket->getDescriptor() : -1, POLLIN, 0});
    _pollFds.push_back({wakeFd, POLLIN, 0});
    if (waitReadable(_pollFds.data(), _pollFds.size(), timeoutMs) == 0)
        return false;
    // Entry k of the poll list belongs to port k. On a time-out the function has already returned,
    // with the old list untouched.
    _readable.clear();
    for (size_t k = 0; k < _ports.size(); k++)
        if (_pollFds[k].revents)
            _readable.push_back(k);
    return _pollFds.back().revents != 0;
}

void MultiQueryDispatcher::tryToStartMoreQueries()
{
    while (mayStartAnother() && roomForMore()) {
        Ptr<AsyncQuery> q = _resolver->tryGetQueryToStart();
        if (!q)
            return;
        startQuery(q);
    }
}

bool MultiQueryDispatcher::waitForNewQueryAndStartIt()
{
    OV_ASSERT(_queries.size() == 0);
    if (!mayStartAnother())
        return false;
    Ptr<AsyncQuery> q = _resolver->getQueryToStart();
    startQuery(q);
    return true;
}

void MultiQueryDispatcher::startQuery(const Ptr<AsyncQuery>& query)
{
    // The index stays in range because callers check mayStartAnother first.
    uint16_t id = _ids[static_cast<size_t>(_started)];
    size_t port;
    try {
        port = choosePort();
        query->setIds(_number, id);
    } catch (const std::exception& e) {
        // The query is not registered yet, so removeQuery would fail its assertion; it is reported
        // finished directly.
        query->abort(e);
        _resolver->signalQueryFinished(query);
        throw;
    }
    // The entry must exist before start, since send looks the query up by the packet's id.
    auto inserted = _queries.emplace(id, ActiveQuery());
    OV_ASSERT_MSG(inserted.second, "id=%d, size=%d", static_cast<int>(id), static_cast<int>(_queries.size()));
    inserted.first->second._query = query;
    inserted.first->second._port = port;
    _ports[port]._started++;
    _ports[port]._inFlight++;
    _fresh++;
    if (++_started == idsPerRun)
        releaseFloor();
    try {
        if (query->start(this))
            removeQuery(query);
    } catch (const InterruptedException&) {
        // The query stays registered here, and cleanupFromLoop aborts it together with the others.
        throw;
    } catch (const std::exception& e) {
        // A query that fails to start is told, never lost.
        query->abort(e);
        removeQuery(query);
    }
}

void MultiQueryDispatcher::send(DnsPacket& packet)
{
    if (packet.getAddress().address == 0)
        throw NoNameServersException();
    auto it = _queries.find(packet.GetId());
    OV_ASSERT(it != _queries.end());
    ActiveQuery& aq = it->second;
    sendThrough(*_ports[aq._port]._socket, *_resolver, packet);
    // A retransmission replaces the earlier timer; two timers for one id would leave one behind
    // when the query is removed.
    if (aq._armed)
        _timeouts.erase(aq._timer);
    int64_t deadline = aq._query->armTimeout(_resolver->getQueryTimeout(), nowMs());
    aq._timer = _timeouts.emplace(deadline, it->first);
    aq._armed = true;
}

void MultiQueryDispatcher::noteMismatch()
{
    _resolver->countMismatch();
}

void MultiQueryDispatcher::processResponse(const DnsPacket& packet, size_t port)
{
    try {
        uint16_t id = packet.GetId();
        auto it = _queries.find(id);
        // The id alone is not enough: an answer with id 7 on port 5 is refused when query 7 left
        // from port 3, and the query keeps waiting.
        if (it == _queries.end() || it->second._port != port)
            throw DnsQuery::ResponseMismatchException();
        Ptr<AsyncQuery> q = it->second._query;
        if (q->handleResponse(packet))
            removeQuery(q);
    } catch (const DnsQuery::Exception& e) {
        _resolver->logResponseError(e, packet);
    } catch (const DnsPacket::Exception& e) {
        _resolver->logResponseError(e, packet);
    }
}

// Takes its own reference, because the caller passes the one inside the table entry that
// removeQuery erases.
void MultiQueryDispatcher::processTimeout(Ptr<AsyncQuery> query)
{
    ActiveQuery& aq = _queries.at(query->getId());
    // The first time-out frees one of the 128 fresh places, though the query still counts against
    // the capacity while it is retried.
    if (aq._fresh) {
        aq._fresh = false;
        _fresh--;
    }
    if (query->handleTimeout())
        removeQuery(query);
}

// Callers must hold their own reference, since query is used after its entry is gone. The timer
// goes first because its iterator lives in that entry.
void MultiQueryDispatcher::removeQuery(const Ptr<AsyncQuery>& query)
{
    auto it = _queries.find(query->getId());
    OV_ASSERT(it != _queries.end());
    if (it->second._armed)
        _timeouts.erase(it->second._timer);
    if (it->second._fresh)
        _fresh--;
    _ports[it->second._port]._inFlight--;
    _queries.erase(it);
    _resolver->signalQueryFinished(query);
}

void MultiQueryDispatcher::cleanupFromLoop(const std::exception& e)
{
    // The queries are copied out and the tables emptied before any abort, so the dispatcher is
    // already consistent when outside code runs.
    std::vector<Ptr<AsyncQuery>> queries;
    for (auto& entry : _queries)
        queries.push_back(entry.second._query);
    _timeouts.clear();
    _queries.clear();
    _fresh = 0;
    for (Port& p : _ports)
        p._inFlight = 0;
    for (const Ptr<AsyncQuery>& q : queries) {
        q->abort(e);
        _resolver->signalQueryFinished(q);
    }
    releaseFloor();
}

}  // namespace dns
