/*
 * Carries one DNS question from its first transmission to a single outcome and passes that to the
 * waiting notifiers. start() sends to the first server; handleResponse() and handleTimeout() then
 * either end the query or send again. Success and failure both go through takeNotifiersL(), which
 * empties the list and sets _finished under the monitor, so each notifier is told once. Packets
 * are sent and notifiers told after this class has let go of the monitor. start() must come first,
 * since both handlers assert that _sender is set.
 */
#include "dns/AsyncQuery.h"

#include <algorithm>
#include <cctype>
#include <typeinfo>

#include "io/PrefixingTraceSink.h"
#include "lang/Format.h"

namespace dns {

String NoResponseException::toString() const
{
    return String("No response from name servers");
}

static Ptr<TraceSink> prefixed(const Ptr<TraceSink>& inner, const String& prefix)
{
    // A null sink stays null, so a query without a trace never builds a prefixing one.
    if (!inner)
        return nullptr;
    return Ptr<TraceSink>(new PrefixingTraceSink(prefix, inner));
}

AsyncQuery::AsyncQuery(DnsQuery* query, Ptr<Notifier<DnsInfo>> notifier, Ptr<TraceSink> trace)
    : _sender(nullptr), _timeouts(0), _firstSentMs(-1), _lastWait(false), _finished(false), _query(query),
      _callerTrace(trace)
{
    String prefix;
    // The number is not known before setIds(), so the first prefix shows "r?".
    Format(prefix, "(r?:%d) ", static_cast<int>(query->_id));
    _trace = prefixed(trace, prefix);
    if (notifier)
        _notifiers.push_back(notifier);
}

AsyncQuery::~AsyncQuery()
{
    delete _query;
}

bool AsyncQuery::tryNotifyWhenFinished(Ptr<Notifier<DnsInfo>> notifier)
{
    // The test and the joining share one hold of the monitor, so a notifier is either in the list
    // that takeNotifiersL() hands out or refused here, never added too late to be told.
    Monitor::Synchronizer sync(this);
    if (_finished)
        return false;
    if (notifier)
        _notifiers.push_back(notifier);
    return true;
}

void AsyncQuery::setIds(int number, uint16_t id)
{
    // handleResponse() compares a reply's id with _id, so the packet and _id must change together.
    _query->_queryPacket.SetId(id);
    _query->_id = id;
    Monitor::Synchronizer sync(this);
    if (_callerTrace) {
        String prefix;
        Format(prefix, "(r%d:%d) ", number, static_cast<int>(id));
        // Built from _callerTrace and not from _trace, or the prefixes would pile up.
        _trace = prefixed(_callerTrace, prefix);
    }
}

bool AsyncQuery::isFinished() const
{
    Monitor::Synchronizer sync(this);
    return _finished;
}

void AsyncQuery::traceText(const StringDsc& text)
{
    Ptr<TraceSink> t;
    {
        // The sink is copied under the monitor because setIds() may replace _trace, and written to
        // after the monitor is released.
        Monitor::Synchronizer sync(this);
        t = _trace;
    }
    if (t)
        t->write(text);
}

void AsyncQuery::traceException(const char* prefix, const std::exception& e)
{
    Ptr<TraceSink> t;
    {
        Monitor::Synchronizer sync(this);
        t = _trace;
    }
    if (t) {
        String s(prefix);
        s.append(e.what());
        t->write(s);
    }
}

void AsyncQuery::chooseNextServer()
{
    Ptr<NameServerList> servers = _query->_nameServers;
    if (!servers || servers->size() == 0)
        return;
    int n = servers->size();
    // Adding n keeps the result within 0 to n - 1 even for a negative index: with n = 3, index -1
    // gives 0, 0 gives 1 and 2 wraps to 0.
    _query->_serverIndex = ((_query->_serverIndex % n) + 1 + n) % n;
    IpAddress a = servers->_servers[static_cast<size_t>(_query->_serverIndex)]->_address;
    _query->_queryPacket.setAddress(a);
    _query->_queryPacket.setPort(53);
    // Servers asked earlier stay in the list, so a late answer from one of them still counts after
    // the query has moved on. Duplicates are kept out because the index wraps around.
    bool known = false;
    for (IpAddress s : _askedServers)
        known = known || s == a;
    if (!known)
        _askedServers.push_back(a);
}

bool AsyncQuery::fromServerAsked(const DnsPacket& response) const
{
    if (response.getPort() != 53)
        return false;
    for (IpAddress s : _askedServers) {
        if (s == response.getAddress())
            return true;
    }
    return false;
}

void AsyncQuery::sendPacket(DnsPacket& packet)
{
    {
        Monitor::Synchronizer sync(this);
        if (_trace) {
            String s("Sending out query to ");
            s.append(packet.getAddress().toString());
            _trace->write(s);
        }
    }
    _sender->send(packet);
}

bool AsyncQuery::sendQuery()
{
    try {
        sendPacket(_query->_queryPacket);
    } catch (const NoNameServersException& e) {
        abort(e);
        return true;
    } catch (const InterruptedException& e) {
        // The notifiers hear of the failure before the interrupt travels on to the caller.
        abort(e);
        throw;
    }
    // The send ran without the monitor, so the query may have been ended meanwhile; the flag is
    // read afresh.
    return isFinished();
}

bool AsyncQuery::start(DnsPacketSender* sender)
{
    {
        Monitor::Synchronizer sync(this);
        OV_ASSERT(_sender == nullptr);
        OV_ASSERT(!_finished);
        _sender = sender;
        _query->_trace = _trace;
        chooseNextServer();
        if (_trace) {
            String s("Starting new query for ");
            s.append(_query->questionToString());
            s.append(":\n");
            s.append(_query->_queryPacket.toString());
            _trace->writeLines(s);
        }
    }
    return sendQuery();
}

bool AsyncQuery::handleResponse(const DnsPacket& response)
{
    std::vector<Ptr<Notifier<DnsInfo>>> notifiers;
    Ptr<const DnsInfo> answer;
    // The monitor is held only inside the try block, so the handlers below run after its release
    // and may send or call notifiers.
    try {
        Monitor::Synchronizer sync(this);
        OV_ASSERT(_sender != nullptr);
        OV_ASSERT(!_finished);
        if (_trace) {
            String s("Response from ");
            s.append(response.getAddress().toString());
            s.append(":\n");
            s.append(response.toString());
            _trace->writeLines(s);
        }
        // Only the servers asked, from the DNS port, with this query's id
        // may answer; anything else is a stray or forged datagram.
        if (!fromServerAsked(response) || !response.HasFullHeader() || response.GetId() != _query->_id)
            throw DnsQuery::ResponseMismatchException();
        answer = _query->handleResponse(response);
        if (_trace) {
            String s("Query done, result: ");
            s.append(answer->toString());
            _trace->writeLines(s);
        }
        notifiers = takeNotifiersL();
    } catch (const DnsQuery::NonRecursiveResponseException& e) {
        traceException("Response ignored: ", e);
        return false;
    } catch (const DnsQuery::ResponseMismatchException& e) {
        if (!isTraced())
            throw;
        // A traced query logs the stray datagram, reports it to the sender and stays open for the
        // real answer.
        traceException("Response ignored: ", e);
        _sender->noteMismatch();
        return false;
    } catch (const DnsQuery::TruncatedResponseException& e) {
        traceException("Response ignored: ", e);
        // A truncated reply uses up a transmission, just as a time-out does, and the next server
        // is asked.
        return retransmitOrFail(false);
    } catch (const DnsQuery::EdnsRefusedException& e) {
        traceException("Response ignored: ", e);
        // Goes to the same server again and leaves _timeouts alone, so this refusal does not count
        // against maxTransmissions.
        return sendQuery();
    } catch (const DnsException& e) {
        abort(e);
        return true;
    }
    tellSuccess(notifiers, answer);
    return true;
}

bool AsyncQuery::retransmitOrFail(bool timeUp)
{
    {
        Monitor::Synchronizer sync(this);
        OV_ASSERT(_sender != nullptr);
        // The caller released the monitor before this call, so another thread may have finished
        // the query in between.
        if (_finished)
            return true;
        // _timeouts counts the transmissions that failed. The fourth failure makes it 4 and allows
        // a fifth transmission; the fifth makes it 5 and ends the query.
        if (++_timeouts >= maxTransmissions || timeUp) {
            NoResponseException e;
            // abort() calls the notifiers, which must not happen under the monitor held here.
            sync.release();
            abort(e);
            return true;
        }
        chooseNextServer();
    }
    return sendQuery();
}

bool AsyncQuery::handleTimeout()
{
    bool timeUp;
    {
        Monitor::Synchronizer sync(this);
        OV_ASSERT(_sender != nullptr);
        OV_ASSERT(!_finished);
        if (_trace) {
            String s;
            Format(s, "Processing timeout #%d", _timeouts + 1);
            _trace->write(s);
        }
        timeUp = _lastWait;
    }
    return retransmitOrFail(timeUp);
}

int64_t AsyncQuery::armTimeout(int timeoutSeconds, int64_t nowMs)
{
    Monitor::Synchronizer sync(this);
    if (_firstSentMs < 0)
        _firstSentMs = nowMs;
    int64_t end = _firstSentMs + static_cast<int64_t>(timeoutSeconds) * 1000;
    int64_t deadline = end;
    int transmission = _timeouts + 1;
    // With 10 seconds and a start at 0, the waits end at 1000, 3000 and 7000 ms; the fourth would
    // end at 15000, is cut to 10000 and so becomes the last. A fifth transmission, possible with a
    // longer limit, waits for the full remaining time instead of doubling again.
    if (transmission < maxTransmissions)
        deadline = std::min(end, nowMs + (static_cast<int64_t>(1000) << (transmission - 1)));
    _lastWait = deadline >= end;
    return deadline;
}

void AsyncQuery::abort(const std::exception& e)
{
    std::vector<Ptr<Notifier<DnsInfo>>> notifiers;
    {
        Monitor::Synchronizer sync(this);
        if (_trace) {
            String s("Query failed: ");
            s.append(e.what());
            _trace->write(s);
        }
        notifiers = takeNotifiersL();
    }
    tellFailure(notifiers, e);
}

std::vector<Ptr<Notifier<DnsInfo>>> AsyncQuery::takeNotifiersL()
{
    std::vector<Ptr<Notifier<DnsInfo>>> taken;
    // The swap leaves the member empty, so a later abort() finds nobody to tell.
    taken.swap(_notifiers);
    _finished = true;
    return taken;
}

template <class Tell>
void AsyncQuery::tellEach(std::vector<Ptr<Notifier<DnsInfo>>>& notifiers, Tell tell)
{
    for (auto& n : notifiers) {
        // Caught for each notifier separately, so one that fails does not keep the rest from being
        // told.
        try {
            tell(*n);
        } catch (const std::exception& e) {
            traceException("Notifier failed: ", e);
        }
        n = nullptr;
    }
}

void AsyncQuery::tellSuccess(std::vector<Ptr<Notifier<DnsInfo>>>& notifiers, const Ptr<const DnsInfo>& answer)
{
    tellEach(notifiers, [&](Notifier<DnsInfo>& n) { n.notifySuccess(answer); });
}

void AsyncQuery::tellFailure(std::vector<Ptr<Notifier<DnsInfo>>>& notifiers, const std::exception& e)
{
    tellEach(notifiers, [&](Notifier<DnsInfo>& n) { n.notifyFailure(e); });
}

static uint32_t lowerHash(const char* p, int length)
{
    uint32_t h = 0;
    // Letters are lowered so that names differing only in case hash alike, as equals() requires:
    // "Ab" and "AB" both give 97 * 5 + 98 = 583. The inner cast matters because tolower() is
    // undefined for negative values other than EOF.
    for (int i = 0; i < length; i++)
        h = h * 5 + static_cast<unsigned char>(tolower(static_cast<unsigned char>(p[i])));
    return h;
}

// Built from the same four properties that equals() compares; a property hashed here but ignored
// there would give equal queries different hashes.
uint32_t AsyncQuery::hashCode() const
{
    const char* kind = typeid(*_query).name();
    uint32_t h = lowerHash(kind, static_cast<int>(strlen(kind)));
    h ^= _query->_type;
    h ^= lowerHash(_query->_name.pointer, _query->_name.length);
    if (_callerTrace)
        h ^= _callerTrace->hashCode();
    return h;
}

bool AsyncQuery::equals(const Ptr<Object>& other) const
{
    const AsyncQuery* o = dynamic_cast<const AsyncQuery*>(other.get());
    if (!o)
        return false;
    // A query writes to one trace, so the same question with another trace object is a different
    // query. Id, servers and notifiers play no part.
    return typeid(*_query) == typeid(*o->_query) && _query->_type == o->_query->_type &&
           equalsIgnoreCase(_query->_name, o->_query->_name) && _callerTrace.get() == o->_callerTrace.get();
}

}  // namespace dns
