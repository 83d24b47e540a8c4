/*
 * Finds mail hosts asynchronously by running the blocking walk of MailhostResolver again and
 * again. MultiMailhostResolverQuery passes itself to the walk as its resolver: a lookup is served
 * from the answers kept so far, or starts a query and reports pending. Each answer that arrives is
 * stored under _monitor and the walk runs again from the start, until its status is no longer
 * pending and the notifier is told. MultiMailhostResolver starts these queries, gives them a
 * common host-list cache and caching resolver, and creates numbered dispatchers.
 */
#include "dns/MultiMailhostResolver.h"

#include "dns/MultiQueryDispatcher.h"
#include "lib/status.h"

// The query

String MultiMailhostResolverQuery::DnsQueryFailedException::toString() const
{
    return String("DNS query failed");
}

// The notification itself does not say which host it is for, so this object carries the name under
// which the answer is filed.
void MultiMailhostResolverQuery::SubqueryNotifier::notifySuccess(const Ptr<const dns::DnsInfo>& info)
{
    _query->notifySuccessA(_name, info);
}

void MultiMailhostResolverQuery::SubqueryNotifier::notifyFailure(const std::exception& e)
{
    _query->notifyFailureA(_name, e);
}

MultiMailhostResolverQuery::MultiMailhostResolverQuery(const StringDsc& name,
                                                       const Ptr<Notifier<MailhostList>>& notifier,
                                                       const Ptr<MailhostResolver::Config>& config,
                                                       const Ptr<MailhostResolver::HostListCache>& cache,
                                                       dns::AsyncResolver& resolver, const Ptr<TraceSink>& trace)
    : _name(name), _trace(trace), _notifier(notifier), _resolver(resolver), _building(false), _aInfos(new StringMap())
{
    // Throws for a null config, so such a query fails in its constructor and its notifier is not
    // called.
    _mailhostResolver.configure(config, cache);
}

MultiMailhostResolverQuery::~MultiMailhostResolverQuery() {}

void MultiMailhostResolverQuery::start()
{
    Monitor::Synchronizer sync(_monitor);
    tryToBuildAndNotifyL();
}

// The caller holds _monitor. For a domain with two exchangers of equal preference and no addresses
// in the MX answer, the walk runs four times: it waits for MX, then for both addresses, then for
// the second one, and then delivers the list.
void MultiMailhostResolverQuery::tryToBuildAndNotifyL()
{
    // A resolver may answer before its lookup call returns. The notification then enters the
    // monitor again on the same thread, stores its answer and stops here; the walk already running
    // picks the answer up.
    if (_building)
        return;
    _building = true;
    try {
        Ptr<MailhostList> list = _mailhostResolver.GetMailhosts(_name, *this);
        // Only a failed query becomes notifyFailure. A name error, a detected loop or a lack of
        // information is delivered through notifySuccess, with the status in the list.
        if (list->_status == MailhostList::StatusDnsQueryFailed) {
            failQueryL(DnsQueryFailedException());
        } else if (list->_status != MailhostList::StatusDnsQueryPending && _notifier) {
            // Cleared before the call: a notifier that throws is never told
            // a second time.
            Ptr<Notifier<MailhostList>> n = _notifier;
            _notifier = nullptr;
            try {
                n->notifySuccess(Ptr<const MailhostList>(list));
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception& e) {
        // An exception out of the walk ends the query; those of the notifier are caught further in
        // and do not come here.
        failQueryL(e);
    }
    _building = false;
}

// The caller holds _monitor. The first outcome wins: once the notifier has been cleared, later
// failures do nothing.
void MultiMailhostResolverQuery::failQueryL(const std::exception& e)
{
    if (!_notifier)
        return;
    Ptr<Notifier<MailhostList>> n = _notifier;
    _notifier = nullptr;
    try {
        n->notifyFailure(e);
    } catch (const std::exception&) {
    }
}

Ptr<const dns::DnsInfo> MultiMailhostResolverQuery::LookupMx(const StringDsc& name)
{
    // No name is needed as a key, because the walk asks for the MX records of one domain per
    // query.
    if (_mxInfo)
        return _mxInfo;
    _resolver.lookupMx(name, _trace, Ptr<Notifier<dns::DnsInfo>>(this));
    if (_mxInfo)
        return _mxInfo;
    // Also returned when the lookup failed within the call. The notifier has been told by then, so
    // the pending status merely ends this walk.
    return Ptr<const dns::DnsInfo>(new dns::DnsInfo(StatusDnsQueryPending));
}

Ptr<const dns::DnsInfo> MultiMailhostResolverQuery::LookupA(const StringDsc& name)
{
    Ptr<Object> known = _aInfos->get(name);
    if (known)
        return Ptr<const dns::DnsInfo>(static_cast<const dns::DnsInfo*>(known.get()));
    _resolver.lookupA(name, _trace, Ptr<Notifier<dns::DnsInfo>>(new SubqueryNotifier(this, name)));
    // Looked up again because the answer may have been stored during the call; without this the
    // pending entry below would replace it. An answer from another thread waits for _monitor until
    // the walk is over.
    known = _aInfos->get(name);
    if (known)
        return Ptr<const dns::DnsInfo>(static_cast<const dns::DnsInfo*>(known.get()));
    Ptr<dns::DnsInfo> pending(new dns::DnsInfo(StatusDnsQueryPending));
    // Marks the query as sent, so that the next walk finds this entry and does not ask for the
    // same host twice.
    _aInfos->put(name, Ptr<Object>(pending));
    return Ptr<const dns::DnsInfo>(pending);
}

Ptr<const dns::DnsInfo> MultiMailhostResolverQuery::lookup(int, const StringDsc&)
{
    // The walk asks through LookupMx and LookupA alone; this method is here for the interface.
    throw UnsupportedOperationException(SSTR("lookup(type,domain) unsupported"));
}

void MultiMailhostResolverQuery::notifySuccess(const Ptr<const dns::DnsInfo>& info)
{
    Monitor::Synchronizer sync(_monitor);
    _mxInfo = info;
    tryToBuildAndNotifyL();
}

// Without the MX answer there are no hosts to try, so this ends the query, unlike a failed address
// lookup.
void MultiMailhostResolverQuery::notifyFailure(const std::exception& e)
{
    Monitor::Synchronizer sync(_monitor);
    failQueryL(e);
}

void MultiMailhostResolverQuery::notifySuccessA(const StringDsc& name, const Ptr<const dns::DnsInfo>& info)
{
    Monitor::Synchronizer sync(_monitor);
    // Replaces the pending entry. The map holds non-const objects, hence the cast; LookupA gives
    // the info out as const again.
    _aInfos->put(name, Ptr<Object>(const_cast<dns::DnsInfo*>(info.get())));
    tryToBuildAndNotifyL();
}

// The failure is stored as a status and the walk decides what it means, since other hosts may
// still give a usable list.
void MultiMailhostResolverQuery::notifyFailureA(const StringDsc& name, const std::exception&)
{
    Monitor::Synchronizer sync(_monitor);
    try {
        _aInfos->put(name, Ptr<Object>(new dns::DnsInfo(StatusDnsQueryFailed)));
    } catch (const std::bad_alloc& e) {
        // Without an entry the host would stay pending and the notifier might wait forever, so the
        // whole query fails instead.
        failQueryL(e);
        return;
    }
    tryToBuildAndNotifyL();
}

// The front

MultiMailhostResolver::MultiMailhostResolver(const Ptr<TraceSink>& trace)
    : _asyncResolver(new dns::ConcreteAsyncResolver(trace)), _floorSemaphore(new Semaphore(1)),
      _cachingResolver(*_asyncResolver, trace), _hostListCache(new MailhostResolver::HostListCache()),
      _dispatcherCount(0)
{
}

MultiMailhostResolver::~MultiMailhostResolver() {}

void MultiMailhostResolver::lookupMx(const StringDsc& name, Ptr<TraceSink> trace,
                                     const Ptr<Notifier<dns::DnsInfo>>& notifier)
{
    // Goes through the same caching resolver that lookupMailhosts hands to its queries, so both
    // share what it keeps.
    _cachingResolver.lookupMx(name, trace, notifier);
}

void MultiMailhostResolver::lookupA(const StringDsc& name, Ptr<TraceSink> trace,
                                    const Ptr<Notifier<dns::DnsInfo>>& notifier)
{
    _cachingResolver.lookupA(name, trace, notifier);
}

void MultiMailhostResolver::lookup(int type, const StringDsc& name, Ptr<TraceSink> trace,
                                   const Ptr<Notifier<dns::DnsInfo>>& notifier)
{
    _cachingResolver.lookup(type, name, trace, notifier);
}

Ptr<DatagramSocket> MultiMailhostResolver::newSocket() const
{
    return Ptr<DatagramSocket>(new DatagramSocket());
}

Ptr<dns::QueryDispatcher> MultiMailhostResolver::newDispatcher(bool multi)
{
    int32_t n;
    {
        Monitor::Synchronizer sync(this);
        // Dispatchers are numbered from 0 in the order of the calls; the monitor keeps two of them
        // from getting the same number. The socket is opened after it is released.
        n = _dispatcherCount++;
    }
    Ptr<DatagramSocket> socket = newSocket();
    // The multi dispatchers share one semaphore, created with a count of 1; the simple ones do
    // without it.
    if (multi)
        return Ptr<dns::QueryDispatcher>(new dns::MultiQueryDispatcher(socket, _asyncResolver, _floorSemaphore, n));
    return Ptr<dns::QueryDispatcher>(new dns::SimpleQueryDispatcher(socket, _asyncResolver, n));
}

Ptr<MailhostResolver::Config> MultiMailhostResolver::getConfig() const
{
    Monitor::Synchronizer sync(this);
    return _config;
}

void MultiMailhostResolver::lookupMailhosts(const StringDsc& name, Ptr<Notifier<MailhostList>> notifier,
                                            Ptr<TraceSink> trace)
{
    Ptr<MailhostResolver::Config> config;
    Ptr<MailhostResolver::HostListCache> cache;
    {
        // Both pointers are taken together and the monitor is released before the query starts, as
        // start may call the notifier right away. The query keeps this config even if another one
        // is set later.
        Monitor::Synchronizer sync(this);
        config = _config;
        cache = _hostListCache;
    }
    Ptr<MultiMailhostResolverQuery> query(
        new MultiMailhostResolverQuery(name, notifier, config, cache, _cachingResolver, trace));
    // The local Ptr ends with this method. LookupMx passes the resolver a Ptr to the query itself,
    // which keeps the query alive for as long as the resolver holds it.
    query->start();
}
