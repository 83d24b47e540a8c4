// The bottom of the asynchronous DNS client: turns lookups into queries,
// joins equal lookups, queues them for the dispatchers within the limit of
// queries in flight, owns the name servers and logs resolver errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "dns/AsyncQuery.h"
#include "dns/DnsInfo.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "net/LocalAddresses.h"

namespace dns {

class ConcreteAsyncResolver : public Object, public AsyncResolver {
public:
    explicit ConcreteAsyncResolver(const Ptr<TraceSink>& trace);
    ~ConcreteAsyncResolver() override;

    // NoNameServersException for an empty list; IllegalArgumentException for
    // a negative limit or a time-out below 1 second.
    static void checkSettings(const List<IpAddrItem>& servers, int maxQueries, int timeoutSeconds);
    // The same check first: a refused configure changes nothing.
    void configure(const List<IpAddrItem>& servers, int maxQueries, int timeoutSeconds, bool logErrors,
                   bool logMismatchedPackets);

    void lookupMx(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<DnsInfo>>& notifier) override;
    void lookupA(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<DnsInfo>>& notifier) override;
    void lookup(int type, const StringDsc& name, Ptr<TraceSink> trace,
                const Ptr<Notifier<DnsInfo>>& notifier) override;
    // Takes ownership of query.
    void addQuery(DnsQuery* query, Ptr<TraceSink> trace, const Ptr<Notifier<DnsInfo>>& notifier);

    // The next query a dispatcher may start; waits until there is one.
    Ptr<AsyncQuery> getQueryToStart();
    // The same without waiting: null when none may start now.
    Ptr<AsyncQuery> tryGetQueryToStart();
    // Once for every query taken, after it finished.
    void signalQueryFinished(Ptr<AsyncQuery> query);

    int getQueryTimeout() const;
    int getMaxQueries() const;
    // Active plus pending queries.
    int getCurrentQueryCount() const;
    int getActiveQueryCount() const;
    // Datagrams refused because their source, id or question did not match.
    uint64_t getMismatchedPackets() const { return _mismatchedPackets.load(std::memory_order_relaxed); }
    void countMismatch() { _mismatchedPackets.fetch_add(1, std::memory_order_relaxed); }

    void logError(const StringDsc& text);
    void logResponseError(const std::exception& e, const DnsPacket& packet);

    // Signalled (readable) whenever a query is added; dispatchers that wait
    // on their socket poll it too, so a new query starts at once.
    int getWakeDescriptor() const { return _wakeFd; }
    void drainWakeDescriptor();

private:
    Ptr<AsyncQuery> getQueryToStartL(bool wait);

    struct QueryHash {
        size_t operator()(const Ptr<AsyncQuery>& q) const { return q->hashCode(); }
    };
    struct QueryEqual {
        bool operator()(const Ptr<AsyncQuery>& a, const Ptr<AsyncQuery>& b) const
        {
            return a->equals(Ptr<Object>(b));
        }
    };

    Ptr<TraceSink> _trace;
    Ptr<NameServerList> _nameServers;
    int _nextServer;
    int _activeQueries;
    std::deque<Ptr<AsyncQuery>> _pendingQueries;
    std::unordered_map<Ptr<AsyncQuery>, Ptr<AsyncQuery>, QueryHash, QueryEqual> _joinableQueries;
    int _maxQueries;
    int _queryTimeout;
    bool _logErrors;
    bool _logMismatchedPackets;
    int _errorsNotLogged;
    std::atomic<uint64_t> _mismatchedPackets;
    int _wakeFd;
};

}  // namespace dns
