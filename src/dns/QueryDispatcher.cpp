/*
 * Holds the helpers the dispatchers share for ids, time, sending and waiting, and a dispatcher
 * that handles one query at a time. Its loop binds the socket, takes a query, starts it and then
 * alternates between waiting for a datagram and handling time-outs until the query reports that it
 * is finished. Sending goes back through the dispatcher, which sets the deadline the loop waits
 * for. On each way out, the query is reported finished to the resolver once.
 */
#include "dns/QueryDispatcher.h"

#include <poll.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>

#include "lang/Thread.h"

namespace dns {

uint16_t QueryDispatcher::randomId()
{
    uint16_t id;
    for (;;) {
        ssize_t n = getrandom(&id, sizeof id, 0);
        // Only a complete id is accepted; a short read or a signal leads to another try.
        if (n == static_cast<ssize_t>(sizeof id))
            return id;
        if (n < 0 && errno != EINTR)
            throw IOException(SSTR("Error reading random bytes (getrandom)"), static_cast<uint32_t>(errno));
    }
}

int64_t QueryDispatcher::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void QueryDispatcher::sendThrough(DatagramSocket& socket, ConcreteAsyncResolver& resolver, DnsPacket& packet)
{
    if (packet.getAddress().address == 0)
        throw NoNameServersException();
    try {
        socket.send(packet);
    } catch (const InterruptedIOException&) {
        throw InterruptedException(SSTR("InterruptedException"));
    } catch (const IOException& e) {
        String s("Error sending DNS query to ");
        s.append(packet.getAddress().toString());
        s.append(": ");
        s.append(e.toString());
        resolver.logError(s);
    }
}

bool QueryDispatcher::receiveErrorEndsRun(ConcreteAsyncResolver& resolver, const IOException& e, int& errors)
{
    if (e.getStatus() == 111) {
        resolver.logError(SSTR("Name server unreachable"));
        return false;
    }
    String s("Error receiving DNS response: ");
    s.append(e.toString());
    resolver.logError(s);
    // The old count is compared: the 51st error tests 50 > 50 and goes on, the 52nd tests 51 > 50
    // and ends the run. Status 111 returns earlier and is not counted.
    return errors++ > 50;
}

int QueryDispatcher::waitReadable(int socketFd, int wakeFd, int64_t timeoutMs)
{
    struct pollfd fds[2] = {{socketFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (waitReadable(fds, 2, timeoutMs) == 0)
        return 0;
    // Any event counts, errors included, so that the following receive can report them. Both
    // descriptors ready give 1 | 2 = 3.
    return (fds[0].revents ? 1 : 0) | (fds[1].revents ? 2 : 0);
}

int QueryDispatcher::waitReadable(pollfd* fds, size_t count, int64_t timeoutMs)
{
    // The deadline is fixed once, so repeated signals cannot stretch the wait. A negative
    // timeoutMs polls once without waiting.
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left < 0)
            left = 0;
        // poll takes an int, so one wait is capped at 1000000000 ms; a longer one returns 0 early,
        // and callers have to check their own deadline.
        int rc = ::poll(fds, count, static_cast<int>(left > 1000000000 ? 1000000000 : left));
        if (rc < 0) {
            if (errno == EINTR) {
                Thread::checkForIOInterruption();
                continue;
            }
            throw IOException(SSTR("poll"), static_cast<uint32_t>(errno));
        }
        Thread::checkForIOInterruption();
        return rc;
    }
}

// The simple dispatcher

SimpleQueryDispatcher::SimpleQueryDispatcher(Ptr<DatagramSocket> socket, Ptr<ConcreteAsyncResolver> resolver,
                                             int number)
    : _socket(socket), _resolver(resolver), _number(number), _current(nullptr), _timeoutSeconds(5), _deadline(0)
{
    _socket->setReceiveLimit(DnsPacket::ednsPayloadSize);
}

void SimpleQueryDispatcher::send(DnsPacket& packet)
{
    sendThrough(*_socket, *_resolver, packet);
    _deadline = _current->armTimeout(_timeoutSeconds, nowMs());
}

void SimpleQueryDispatcher::noteMismatch()
{
    _resolver->countMismatch();
}

// Tries again every second until a bind succeeds; only an exception such as an interruption breaks
// the loop.
void SimpleQueryDispatcher::bindSocket()
{
    for (;;) {
        try {
            _socket->bind(IpAddress(), 0);
            return;
        } catch (const InterruptedIOException&) {
            throw InterruptedException(SSTR("InterruptedException"));
        } catch (const IOException& e) {
            String s("Error binding socket: ");
            s.append(e.toString());
            _resolver->logError(s);
            Thread::sleep(1000);
        }
    }
}

void SimpleQueryDispatcher::run()
{
    int errors = 0;
    DnsPacket packet;
    for (;;) {
        // Binding comes before taking a query, so that a query is not held up while binding fails.
        bindSocket();
        Ptr<AsyncQuery> query = _resolver->getQueryToStart();
        try {
            query->setIds(_number, randomId());
            if (query->isTraced()) {
                String s("using socket ");
                s.append(_socket->getLocalAddress().toString());
                s.append(':');
                s.append(_socket->getLocalPort());
                query->traceText(s);
            }
            _timeoutSeconds = _resolver->getQueryTimeout();
            // Must be set before start, because send uses it to arm the time-out. It is a plain
            // pointer; the local query keeps the object alive.
            _current = query.get();
            bool finished = query->start(this);
            // Every wait runs to the deadline of the last transmission, so
            // stray datagrams cannot hold a query beyond its time-outs.
            while (!finished) {
                int64_t left = _deadline - nowMs();
                if (left <= 0) {
                    finished = query->handleTimeout();
                    continue;
                }
                // Nothing readable sends the loop back to the deadline check, which then handles
                // the time-out.
                if (!(waitReadable(_socket->getDescriptor(), -1, left) & 1))
                    continue;
                if (!_socket->receive(packet, 0))
                    continue;
                // A refused response is logged and leaves finished false, so the wait goes on to
                // the same deadline.
                try {
                    finished = query->handleResponse(packet);
                } catch (const DnsQuery::Exception& e) {
                    _resolver->logResponseError(e, packet);
                } catch (const DnsPacket::Exception& e) {
                    _resolver->logResponseError(e, packet);
                }
            }
        } catch (const InterruptedIOException& e) {
            query->abort(e);
            _resolver->signalQueryFinished(query);
            throw InterruptedException(SSTR("InterruptedException"));
        } catch (const IOException& e) {
            // Unlike in the pooled dispatcher, an I/O error costs the query in progress even when
            // the run goes on. The count carries over from query to query.
            bool ends = receiveErrorEndsRun(*_resolver, e, errors);
            query->abort(e);
            _resolver->signalQueryFinished(query);
            if (ends)
                throw;
            continue;
        } catch (const std::exception& e) {
            // Whatever ends the run, the query in progress is told and
            // given back.
            query->abort(e);
            _resolver->signalQueryFinished(query);
            throw;
        }
        _resolver->signalQueryFinished(query);
    }
}

}  // namespace dns
