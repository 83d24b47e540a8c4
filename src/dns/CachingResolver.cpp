/*
 * Answers DNS lookups from memory where it can and stores what the resolver behind it returns. A
 * lookup tries the name-error cache, then the cache for its kind; on a miss it goes to _resolver
 * with a CachingNotifier, which gives the result to addToCache() and then to the caller's
 * notifier. Each ExpirationCache pairs _map, which holds the entries, with _queue, which orders
 * their keys by expiry for purging. The caches take no lock themselves: CachingResolver's monitor
 * guards them and is released before a notifier or _resolver is called.
 */
#include "dns/CachingResolver.h"

#include <new>

#include "io/PrefixingTraceSink.h"
#include "lang/StringKey.h"
#include "lib/status.h"

namespace dns {

// Cache

void Cache::put(const StringDsc& name, Ptr<const DnsInfo> info)
{
    // Such an entry would have expired on arrival. A positive minimum TTL would still give it a
    // lifetime, so then it is stored.
    if (info->GetTtl() == 0 && getMinTtl() <= 0)
        return;
    auto [it, inserted] = _map.try_emplace(lowerKey(name));
    Entry& e = it->second;
    e.info = info;
    // A live entry takes the new data but keeps its expiry. lookupMx() depends on this: it puts a
    // rotated answer back at each hit, and renewing the time there would keep a popular name
    // cached forever.
    if (inserted || e.expiry <= BinaryTime::now())
        e.expiry = noteFirstItemUse(name, info);
}

Ptr<const DnsInfo> Cache::get(const StringDsc& name)
{
    auto it = _map.find(lowerKey(name));
    // An expired entry counts as a miss but stays in _map until it is replaced, purged or cleared.
    if (it == _map.end() || it->second.expiry <= BinaryTime::now())
        return nullptr;
    Ptr<const DnsInfo> info = it->second.info;
    noteItemUse(name, info);
    return info;
}

void Cache::clearCache()
{
    _map.clear();
}

void Cache::clearCache(const StringDsc& name)
{
    _map.erase(lowerKey(name));
}

// ExpirationCache

BinaryTime ExpirationCache::noteFirstItemUse(const StringDsc& name, Ptr<const DnsInfo> info)
{
    uint32_t lifetime = info->GetTtl();
    uint32_t minTtl = static_cast<uint32_t>(getMinTtl());
    uint32_t maxTtl = static_cast<uint32_t>(getMaxTtl());
    // The maximum is applied last, so it wins if the two bounds conflict. With bounds of 60 and
    // 3600, a TTL of 30 becomes 60 and one of 86400 becomes 3600.
    if (lifetime < minTtl)
        lifetime = minTtl;
    if (lifetime > maxTtl)
        lifetime = maxTtl;
    BinaryTime expiry = BinaryTime::now();
    expiry += static_cast<int32_t>(lifetime);
    // Equal times keep their order of arrival.
    _queue.emplace(expiry.getValue(), lowerKey(name));
    return expiry;
}

void ExpirationCache::purgeDispensable()
{
    BinaryTime now = BinaryTime::now();
    while (!_queue.empty()) {
        auto first = _queue.begin();
        BinaryTime expiry(first->first);
        // The queue is sorted by expiry, so the first pair still in the future ends the work.
        if (expiry.compareTo(now) > 0)
            break;
        auto entry = _map.find(first->second);
        // A name renewed after it expired leaves its old pair in the queue. With pairs at 100 and
        // 400 for one name, a purge at 130 drops the first pair but keeps the entry, whose expiry
        // is 400.
        if (entry != _map.end() && entry->second.expiry == expiry)
            _map.erase(entry);
        _queue.erase(first);
    }
}

void ExpirationCache::clearCache()
{
    Cache::clearCache();
    _queue.clear();
}

void ExpirationCache::clearCache(const StringDsc& name)
{
    std::string key = lowerKey(name);
    for (auto it = _queue.begin(); it != _queue.end(); ++it) {
        // The queue is searched by name, so the cost grows with its length. If the name has two
        // pairs, only the earlier one goes; the other waits for purgeDispensable(), which compares
        // expiries before it touches the map.
        if (it->second == key) {
            _queue.erase(it);
            _map.erase(key);
            return;
        }
    }
}

BinaryTime ExpirationCache::expiryOf(const StringDsc& name) const
{
    auto it = _map.find(lowerKey(name));
    // A default BinaryTime stands for a name that is not in the map.
    return it == _map.end() ? BinaryTime() : it->second.expiry;
}

// CachingResolver

CachingResolver::CachingResolver(AsyncResolver& resolver, Ptr<TraceSink> trace)
    : _resolver(resolver), _trace(new PrefixingTraceSink(SSTR("Cache: "), trace)), _nameErrorCache(_trace),
      _aCache(_trace), _genericACache(_trace), _mxCache(_trace), _genericMxCache(_trace), _txtCache(_trace),
      _ptrCache(_trace)
{
}

CachingResolver::~CachingResolver() {}

// The list that purging, clearing and the TTL setters walk; i must lie within 0 and cacheCount -
// 1. A cache missing here would be skipped by all of them.
ExpirationCache* CachingResolver::all(int i)
{
    ExpirationCache* caches[cacheCount] = {&_nameErrorCache, &_aCache,         &_genericACache, &_mxCache,
                                           &_genericMxCache, &_txtCache,       &_ptrCache};
    return caches[i];
}

static void traceHit(const Ptr<TraceSink>& trace, const char* kind, const StringDsc& name, const DnsInfo& info)
{
    if (!trace)
        return;
    String s("cached for ");
    s.append(kind);
    s.append(' ');
    s.append(name);
    s.append(": ");
    s.append(info.toString());
    trace->writeLines(s);
}

void CachingResolver::lookupMx(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<DnsInfo>>& notifier)
{
    Ptr<const DnsInfo> hit;
    {
        Monitor::Synchronizer sync(this);
        // A name error means that the name does not exist for any record type, so it is tried
        // before the cache of the type.
        hit = _nameErrorCache.get(name);
        if (!hit) {
            hit = _mxCache.get(name);
            if (hit) {
                // Each hit hands out the next rotation of equal preferences.
                try {
                    // The rotated copy goes to this caller and back into the cache, so the next
                    // hit rotates on from it. If memory runs out, the answer in hand is still
                    // served.
                    Ptr<const DnsInfo> rotated = hit->cloneRotated();
                    hit = rotated;
                    _mxCache.put(name, rotated);
                } catch (const std::bad_alloc&) {
                }
            }
        }
    }
    // The hit was taken out under the monitor and is delivered after its release, so a slow
    // notifier does not hold up other lookups.
    if (hit) {
        traceHit(trace, "MX", name, *hit);
        notifier->notifySuccess(hit);
        return;
    }
    _resolver.lookupMx(name, trace, Ptr<Notifier<DnsInfo>>(new CachingNotifier(this, TypeMX, name, trace, notifier)));
}

void CachingResolver::lookupA(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<DnsInfo>>& notifier)
{
    Ptr<const DnsInfo> hit;
    {
        Monitor::Synchronizer sync(this);
        hit = _nameErrorCache.get(name);
        if (!hit)
            hit = _aCache.get(name);
    }
    if (hit) {
        traceHit(trace, "A", name, *hit);
        notifier->notifySuccess(hit);
        return;
    }
    _resolver.lookupA(name, trace, Ptr<Notifier<DnsInfo>>(new CachingNotifier(this, TypeA, name, trace, notifier)));
}

void CachingResolver::lookup(int type, const StringDsc& name, Ptr<TraceSink> trace,
                             const Ptr<Notifier<DnsInfo>>& notifier)
{
    ExpirationCache* cache;
    // Choosing the cache first rejects an unsupported type before any query goes out or the
    // notifier is involved.
    switch (type) {
    case TypeA: cache = &_genericACache; break;
    case TypePTR: cache = &_ptrCache; break;
    case TypeMX: cache = &_genericMxCache; break;
    case TypeTXT: cache = &_txtCache; break;
    default: {
        String s("Invalid query type ");
        s.append(type);
        throw IllegalArgumentException(s);
    }
    }
    Ptr<const DnsInfo> hit;
    {
        Monitor::Synchronizer sync(this);
        hit = _nameErrorCache.get(name);
        if (!hit)
            hit = cache->get(name);
    }
    if (hit) {
        traceHit(trace, typeName(type), name, *hit);
        notifier->notifySuccess(hit);
        return;
    }
    _resolver.lookup(type, name, trace, Ptr<Notifier<DnsInfo>>(new CachingNotifier(this, type, name, trace, notifier)));
}

void CachingResolver::addToCache(int type, const StringDsc& name, const Ptr<const DnsInfo>& info,
                                 const Ptr<TraceSink>&)
{
    Monitor::Synchronizer sync(this);
    // Stored without regard to type, so a name error found by an MX lookup also answers later A or
    // TXT lookups.
    if (info->GetStatus() == StatusDnsNameError) {
        _nameErrorCache.put(name, info);
        return;
    }
    // The class of the answer decides before its type does: MxDnsInfo goes where lookupMx() looks
    // and ADnsInfo where lookupA() looks, while the rest is sorted by type into the caches that
    // lookup() reads.
    if (const MxDnsInfo* mx = dynamic_cast<const MxDnsInfo*>(info.get())) {
        Ptr<MxDnsInfo> copy(new MxDnsInfo());
        // The TTL must come along, since put() works out the lifetime from the copy.
        if (mx->HasTtl())
            copy->SetTtl(mx->GetTtl());
        for (const MxDnsInfo::MxHost* h = mx->firstHost(); h; h = mx->nextHost(h))
            copy->addHost(h->_preference, h->_name);
        // The additional addresses serve only the answer they came with.
        _mxCache.put(name, Ptr<const DnsInfo>(copy));
        return;
    }
    if (dynamic_cast<const ADnsInfo*>(info.get())) {
        _aCache.put(name, info);
        return;
    }
    switch (type) {
    case TypeA: _genericACache.put(name, info); break;
    case TypePTR: _ptrCache.put(name, info); break;
    case TypeMX: _genericMxCache.put(name, info); break;
    case TypeTXT: _txtCache.put(name, info); break;
    default: {
        String s("unexpected query type ");
        s.append(type);
        throw RuntimeException(s);
    }
    }
}

void CachingResolver::purgeExpired()
{
    Monitor::Synchronizer sync(this);
    for (int i = 0; i < cacheCount; i++)
        all(i)->purgeDispensable();
}

void CachingResolver::clearCache()
{
    Monitor::Synchronizer sync(this);
    for (int i = 0; i < cacheCount; i++)
        all(i)->clearCache();
}

void CachingResolver::clearCache(const StringDsc& name)
{
    Monitor::Synchronizer sync(this);
    for (int i = 0; i < cacheCount; i++)
        all(i)->clearCache(name);
}

int CachingResolver::getCachedCount() const
{
    Monitor::Synchronizer sync(this);
    return _nameErrorCache.size() + _aCache.size() + _genericACache.size() + _mxCache.size() +
           _genericMxCache.size() + _txtCache.size() + _ptrCache.size();
}

// Counts for answers stored from now on; an expiry is fixed when the entry is stored and does not
// move with the bounds. The same holds for setMaxTtl().
void CachingResolver::setMinTtl(int seconds)
{
    Monitor::Synchronizer sync(this);
    for (int i = 0; i < cacheCount; i++)
        all(i)->setMinTtl(seconds);
}

void CachingResolver::setMaxTtl(int seconds)
{
    Monitor::Synchronizer sync(this);
    for (int i = 0; i < cacheCount; i++)
        all(i)->setMaxTtl(seconds);
}

// Kind 0 selects the name errors, and the A and MX types select the typed caches, not the generic
// ones. Other kinds give the same default time as a name that is not cached.
BinaryTime CachingResolver::expiryOf(int kind, const StringDsc& name) const
{
    Monitor::Synchronizer sync(this);
    switch (kind) {
    case 0: return _nameErrorCache.expiryOf(name);
    case TypeA: return _aCache.expiryOf(name);
    case TypeMX: return _mxCache.expiryOf(name);
    default: return BinaryTime();
    }
}

// CachingNotifier

void CachingResolver::CachingNotifier::notifySuccess(const Ptr<const DnsInfo>& info)
{
    // The caller is told whether or not the answer could be stored.
    try {
        _owner->addToCache(_type, _name, info, _trace);
    } catch (const std::exception&) {
    }
    // Taken out before the call, so a second outcome would tell nobody and the reference is
    // dropped when this method ends.
    Ptr<Notifier<DnsInfo>> n = _notifier;
    _notifier = nullptr;
    if (n)
        n->notifySuccess(info);
}

// A failure is passed on without being stored, so the next lookup of the name asks the resolver
// again.
void CachingResolver::CachingNotifier::notifyFailure(const std::exception& e)
{
    Ptr<Notifier<DnsInfo>> n = _notifier;
    _notifier = nullptr;
    if (n)
        n->notifyFailure(e);
}

}  // namespace dns
