/*
 * Passes DNS queries from the threads that ask to the dispatchers that send. A lookup wraps its
 * question in an AsyncQuery, and addQuery either attaches the notifier to an equal query or enters
 * the new one in both _pendingQueries and _joinableQueries. A dispatcher takes it with
 * getQueryToStart or tryGetQueryToStart, which counts it as active, and has to give the slot back
 * through signalQueryFinished. The object's monitor guards the queues, settings, server list and
 * counters, except for the atomic count of mismatches.
 */
#include "dns/ConcreteAsyncResolver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "lang/Format.h"

namespace dns {

// Until configure runs, the server list is empty and queries taken are given no servers here.
// eventfd returns -1 on failure, which is why the descriptor is tested before it is written or
// closed.
ConcreteAsyncResolver::ConcreteAsyncResolver(const Ptr<TraceSink>& trace)
    : _trace(trace), _nameServers(new NameServerList()), _nextServer(0), _activeQueries(0), _maxQueries(8192),
      _queryTimeout(5), _logErrors(true), _logMismatchedPackets(false), _errorsNotLogged(0), _mismatchedPackets(0),
      _wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

ConcreteAsyncResolver::~ConcreteAsyncResolver()
{
    if (_wakeFd >= 0)
        close(_wakeFd);
}

void ConcreteAsyncResolver::checkSettings(const List<IpAddrItem>& servers, int maxQueries, int timeoutSeconds)
{
    if (servers.IsEmpty())
        throw NoNameServersException();
    // A limit of 0 passes: lookups still queue, but none starts until a later configure raises the
    // limit.
    if (maxQueries < 0) {
        String s;
        Format(s, "Illegal max. number of queries (%d)", maxQueries);
        throw IllegalArgumentException(s);
    }
    if (timeoutSeconds <= 0) {
        String s;
        Format(s, "Illegal response timeout (%ds)", timeoutSeconds);
        throw IllegalArgumentException(s);
    }
}

void ConcreteAsyncResolver::configure(const List<IpAddrItem>& servers, int maxQueries, int timeoutSeconds,
                                      bool logErrors, bool logMismatchedPackets)
{
    checkSettings(servers, maxQueries, timeoutSeconds);
    // A fresh list replaces the old one instead of being edited in place, because queries already
    // started hold a pointer to the old list and an index that belongs to it.
    Ptr<NameServerList> list(new NameServerList());
    Monitor::Synchronizer sync(this);
    for (const IpAddrItem* item = servers.First(); item; item = servers.Next(item)) {
        // An address that stays configured keeps its NameServer object, and with it whatever state
        // that object has gathered.
        Ptr<NameServer> found;
        for (const Ptr<NameServer>& s : _nameServers->_servers) {
            if (s->_address == item->address) {
                found = s;
                break;
            }
        }
        if (!found)
            found = new NameServer(item->address, _trace);
        list->_servers.push_back(found);
    }
    _nameServers = list;
    // Restarting at 0 keeps the index inside the new list, which may be shorter.
    _nextServer = 0;
    // Switching logging off restarts the count, so logError reports the first error suppressed
    // after that.
    if (_logErrors && !logErrors)
        _errorsNotLogged = 0;
    bool raised = maxQueries > _maxQueries;
    _maxQueries = maxQueries;
    _queryTimeout = timeoutSeconds;
    _logErrors = logErrors;
    _logMismatchedPackets = logMismatchedPackets;
    // A higher limit can open several slots at once, so one notify would not be enough.
    if (raised)
        notifyAll();
}

void ConcreteAsyncResolver::lookupMx(const StringDsc& name, Ptr<TraceSink> trace,
                                     const Ptr<Notifier<DnsInfo>>& notifier)
{
    addQuery(new MxDnsQuery(name, trace), trace, notifier);
}

void ConcreteAsyncResolver::lookupA(const StringDsc& name, Ptr<TraceSink> trace,
                                    const Ptr<Notifier<DnsInfo>>& notifier)
{
    addQuery(new ADnsQuery(name, trace), trace, notifier);
}

void ConcreteAsyncResolver::lookup(int type, const StringDsc& name, Ptr<TraceSink> trace,
                                   const Ptr<Notifier<DnsInfo>>& notifier)
{
    // Record lists of any type; lookupA and lookupMx give the typed answers.
    addQuery(new GenericDnsQuery(type, name, trace), trace, notifier);
}

void ConcreteAsyncResolver::addQuery(DnsQuery* query, Ptr<TraceSink> trace, const Ptr<Notifier<DnsInfo>>& notifier)
{
    // The new query holds the notifier only once it is kept: a joined
    // notifier sits in the running query's list alone.
    Ptr<AsyncQuery> q(new AsyncQuery(query, nullptr, trace));
    {
        Monitor::Synchronizer sync(this);
        // The lookup goes by hashCode and equals, not by pointer. If the equal query refuses the
        // notifier, this lookup carries on as a query of its own.
        auto it = _joinableQueries.find(q);
        if (it != _joinableQueries.end() && it->second->tryNotifyWhenFinished(notifier)) {
            notify();
            return;
        }
        q->tryNotifyWhenFinished(notifier);
        _pendingQueries.push_back(q);
        // emplace leaves an equal key in place, so the entry that refused has to go first or later
        // lookups would keep meeting it.
        if (it != _joinableQueries.end())
            _joinableQueries.erase(it);
        _joinableQueries.emplace(q, q);
        notify();
    }
    // A dispatcher polling its socket is not in Monitor::wait and does not see notify; the
    // descriptor reaches it.
    if (_wakeFd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(_wakeFd, &one, sizeof one);
    }
}

void ConcreteAsyncResolver::drainWakeDescriptor()
{
    // One read returns the whole eventfd counter and resets it to 0, so a single wake-up may stand
    // for several added queries.
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(_wakeFd, &value, sizeof value);
}

// The caller must hold the monitor. The condition is tested again after each wait, since another
// dispatcher may have taken the query or the slot meanwhile.
Ptr<AsyncQuery> ConcreteAsyncResolver::getQueryToStartL(bool wait)
{
    while (_pendingQueries.empty() || _activeQueries >= _maxQueries) {
        if (!wait)
            return nullptr;
        Monitor::wait();
    }
    Ptr<AsyncQuery> q = _pendingQueries.front();
    _pendingQueries.pop_front();
    int n = _nameServers->size();
    // Successive queries start one server further on. With 3 servers _nextServer runs 0, 1, 2, 0
    // and the queries get index -1, 0, 1, -1, so the index can lie one before the first server.
    if (n > 0) {
        q->getQuery()._nameServers = _nameServers;
        q->getQuery()._serverIndex = _nextServer - 1;
        _nextServer = (_nextServer + 1) % n;
    }
    _activeQueries++;
    return q;
}

Ptr<AsyncQuery> ConcreteAsyncResolver::getQueryToStart()
{
    Monitor::Synchronizer sync(this);
    return getQueryToStartL(true);
}

Ptr<AsyncQuery> ConcreteAsyncResolver::tryGetQueryToStart()
{
    Monitor::Synchronizer sync(this);
    return getQueryToStartL(false);
}

void ConcreteAsyncResolver::signalQueryFinished(Ptr<AsyncQuery> query)
{
    Monitor::Synchronizer sync(this);
    OV_ASSERT(_activeQueries > 0);
    _activeQueries--;
    // The entry found may be a newer equal query that replaced this one in addQuery; comparing
    // pointers keeps that one joinable.
    auto it = _joinableQueries.find(query);
    if (it != _joinableQueries.end() && it->second.get() == query.get())
        _joinableQueries.erase(it);
    notify();
}

int ConcreteAsyncResolver::getQueryTimeout() const
{
    Monitor::Synchronizer sync(this);
    return _queryTimeout;
}

int ConcreteAsyncResolver::getMaxQueries() const
{
    Monitor::Synchronizer sync(this);
    return _maxQueries;
}

int ConcreteAsyncResolver::getCurrentQueryCount() const
{
    Monitor::Synchronizer sync(this);
    return _activeQueries + static_cast<int>(_pendingQueries.size());
}

int ConcreteAsyncResolver::getActiveQueryCount() const
{
    Monitor::Synchronizer sync(this);
    return _activeQueries;
}

void ConcreteAsyncResolver::logError(const StringDsc& text)
{
    String line;
    {
        Monitor::Synchronizer sync(this);
        if (_logErrors) {
            line = text;
        } else {
            // With logging off, errors 1, 500, 1000 and so on produce a line with the count and
            // the others return silently.
            int count = ++_errorsNotLogged;
            if (count != 1 && count % 500 != 0)
                return;
            line.append(count);
            line.append(" error(s) not logged (logging disabled)");
        }
    }
    // Written after the monitor is released, so a slow trace does not hold up lookups and
    // dispatchers.
    if (_trace)
        _trace->writeLines(line);
}

void ConcreteAsyncResolver::logResponseError(const std::exception& e, const DnsPacket& packet)
{
    if (dynamic_cast<const DnsQuery::ResponseMismatchException*>(&e)) {
        // Counted before the switch is read, so the total includes mismatches that are not logged.
        countMismatch();
        {
            Monitor::Synchronizer sync(this);
            if (!_logMismatchedPackets)
                return;
        }
        String s(e.what());
        s.append("; from ");
        s.append(packet.getAddress().toString());
        s.append('\n');
        s.append(packet.toString());
        // logError applies its own switch as well, so the full text appears only with both
        // switches on.
        logError(s);
        return;
    }
    String s("Error in response from ");
    s.append(packet.getAddress().toString());
    s.append(':');
    s.append(e.what());
    if (packet.getData().length > 0) {
        s.append('\n');
        s.append(packet.toString());
    }
    logError(s);
}

}  // namespace dns
