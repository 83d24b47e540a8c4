// Mail-host resolution without blocking: each lookup runs the mail-host
// walk over answers collected so far, starts asynchronous lookups for what
// is missing, and runs again as they arrive, until it can report the list.
#pragma once

#include "dns/CachingResolver.h"
#include "dns/ConcreteAsyncResolver.h"
#include "dns/MailhostResolver.h"
#include "dns/QueryDispatcher.h"
#include "lang/Semaphore.h"
#include "net/DatagramSocket.h"

// One mail-host lookup in progress.
class MultiMailhostResolverQuery : public Notifier<dns::DnsInfo>, private dns::SyncResolver {
public:
    class DnsQueryFailedException : public Exception {
    public:
        String toString() const override;
    };

    // The notifier of one address lookup of the walk.
    class SubqueryNotifier : public Notifier<dns::DnsInfo> {
    public:
        SubqueryNotifier(const Ptr<MultiMailhostResolverQuery>& query, const StringDsc& name)
            : _query(query), _name(name) {}
        void notifySuccess(const Ptr<const dns::DnsInfo>& info) override;
        void notifyFailure(const std::exception& e) override;

    private:
        Ptr<MultiMailhostResolverQuery> _query;
        String _name;
    };

    // IllegalArgumentException "null MailhostResolver::Config passed".
    MultiMailhostResolverQuery(const StringDsc& name, const Ptr<Notifier<MailhostList>>& notifier,
                               const Ptr<MailhostResolver::Config>& config,
                               const Ptr<MailhostResolver::HostListCache>& cache, dns::AsyncResolver& resolver,
                               const Ptr<TraceSink>& trace);
    ~MultiMailhostResolverQuery() override;

    void start();
    // The MX lookup's outcome.
    void notifySuccess(const Ptr<const dns::DnsInfo>& info) override;
    void notifyFailure(const std::exception& e) override;
    // An address lookup's outcome.
    void notifySuccessA(const StringDsc& name, const Ptr<const dns::DnsInfo>& info);
    void notifyFailureA(const StringDsc& name, const std::exception& e);

private:
    Ptr<const dns::DnsInfo> LookupA(const StringDsc& name) override;
    Ptr<const dns::DnsInfo> LookupMx(const StringDsc& name) override;
    Ptr<const dns::DnsInfo> lookup(int type, const StringDsc& name) override;
    void tryToBuildAndNotifyL();
    void failQueryL(const std::exception& e);

    Monitor _monitor;
    String _name;
    Ptr<TraceSink> _trace;
    Ptr<Notifier<MailhostList>> _notifier;
    MailhostResolver _mailhostResolver;
    dns::AsyncResolver& _resolver;
    bool _building;
    Ptr<const dns::DnsInfo> _mxInfo;
    Ptr<StringMap> _aInfos;
};

// Owns the asynchronous DNS stack of the process: the resolver core, the
// answer cache, the dispatchers' floor and the host-list cache.
class MultiMailhostResolver : public Monitor, public dns::AsyncResolver {
public:
    explicit MultiMailhostResolver(const Ptr<TraceSink>& trace);
    ~MultiMailhostResolver() override;

    void lookupMx(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<dns::DnsInfo>>& notifier) override;
    void lookupA(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<dns::DnsInfo>>& notifier) override;
    void lookup(int type, const StringDsc& name, Ptr<TraceSink> trace,
                const Ptr<Notifier<dns::DnsInfo>>& notifier) override;

    virtual Ptr<DatagramSocket> newSocket() const;
    Ptr<dns::QueryDispatcher> newDispatcher(bool multi);
    // The outcome reaches notifier exactly once, possibly before the call
    // returns. IllegalArgumentException before the first configuration.
    void lookupMailhosts(const StringDsc& name, Ptr<Notifier<MailhostList>> notifier, Ptr<TraceSink> trace);

    // Installs the mail-host settings of a configuration (caller holds the
    // monitor while it configures the layers below).
    void setConfig(const Ptr<MailhostResolver::Config>& config) { _config = config; }
    Ptr<MailhostResolver::Config> getConfig() const;

    dns::ConcreteAsyncResolver& asyncResolver() { return *_asyncResolver; }
    dns::CachingResolver& cachingResolver() { return _cachingResolver; }

private:
    Ptr<dns::ConcreteAsyncResolver> _asyncResolver;
    Ptr<Semaphore> _floorSemaphore;
    dns::CachingResolver _cachingResolver;
    Ptr<MailhostResolver::Config> _config;
    Ptr<MailhostResolver::HostListCache> _hostListCache;
    int32_t _dispatcherCount;
};
