// The answer cache in front of the resolver core: seven expiring stores by
// question kind, answered on the caller's thread, filled as answers arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "dns/DnsInfo.h"
#include "io/TraceSink.h"
#include "lang/Monitor.h"
#include "util/BinaryTime.h"

namespace dns {

// Answers by name (without regard to letter case) within TTL bounds. An
// entry is absent from its expiry time on, whether or not it was purged.
class Cache {
public:
    Cache() : _minTtl(0), _maxTtl(86400) {}
    virtual ~Cache() {}

    // Stores info unless its TTL is 0 and no lower bound is set; a name
    // already present and not expired keeps its expiry time.
    virtual void put(const StringDsc& name, Ptr<const DnsInfo> info);
    // Null when absent or expired.
    virtual Ptr<const DnsInfo> get(const StringDsc& name);
    virtual void purgeDispensable() = 0;
    virtual void clearCache();
    virtual void clearCache(const StringDsc& name);
    virtual int size() const { return static_cast<int>(_map.size()); }
    // Called when a name enters the store (again); returns its expiry time.
    virtual BinaryTime noteFirstItemUse(const StringDsc& name, Ptr<const DnsInfo> info) = 0;
    virtual void noteItemUse(const StringDsc& name, Ptr<const DnsInfo> info) = 0;

    void setMinTtl(int seconds) { _minTtl.store(seconds < 0 ? 0 : seconds, std::memory_order_relaxed); }
    void setMaxTtl(int seconds) { _maxTtl.store(seconds < 0 ? 0 : seconds, std::memory_order_relaxed); }
    int getMinTtl() const { return _minTtl.load(std::memory_order_relaxed); }
    int getMaxTtl() const { return _maxTtl.load(std::memory_order_relaxed); }

protected:
    struct Entry {
        Ptr<const DnsInfo> info;
        BinaryTime expiry;
    };

    std::unordered_map<std::string, Entry> _map;
    std::atomic<int> _minTtl;
    std::atomic<int> _maxTtl;
};

// Entries live from their first store for their TTL within the bounds;
// the purge frees those whose time has come.
class ExpirationCache : public Cache {
public:
    explicit ExpirationCache(Ptr<TraceSink> trace) : _trace(trace) {}

    void purgeDispensable() override;
    void clearCache() override;
    void clearCache(const StringDsc& name) override;
    BinaryTime noteFirstItemUse(const StringDsc& name, Ptr<const DnsInfo> info) override;
    void noteItemUse(const StringDsc&, Ptr<const DnsInfo>) override {}

    // The expiry time of name, for tests; zero when absent.
    BinaryTime expiryOf(const StringDsc& name) const;

private:
    Ptr<TraceSink> _trace;
    // expiry -> key, earliest first; an entry stored anew after its expiry
    // leaves its old item behind, which the purge passes over.
    std::multimap<int64_t, std::string> _queue;
};

class CachingResolver : public AsyncResolver, public Monitor {
public:
    class CachingNotifier : public Notifier<DnsInfo> {
    public:
        CachingNotifier(CachingResolver* owner, int type, const StringDsc& name, Ptr<TraceSink> trace,
                        Ptr<Notifier<DnsInfo>> notifier)
            : _owner(owner), _type(type), _name(name), _trace(trace), _notifier(notifier) {}
        void notifySuccess(const Ptr<const DnsInfo>& info) override;
        void notifyFailure(const std::exception& e) override;

    private:
        CachingResolver* _owner;
        int _type;
        String _name;
        Ptr<TraceSink> _trace;
        Ptr<Notifier<DnsInfo>> _notifier;
    };

    CachingResolver(AsyncResolver& resolver, Ptr<TraceSink> trace);
    ~CachingResolver() override;

    void lookupMx(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<DnsInfo>>& notifier) override;
    void lookupA(const StringDsc& name, Ptr<TraceSink> trace, const Ptr<Notifier<DnsInfo>>& notifier) override;
    // Types 1, 12, 15 and 16 only: IllegalArgumentException otherwise.
    void lookup(int type, const StringDsc& name, Ptr<TraceSink> trace,
                const Ptr<Notifier<DnsInfo>>& notifier) override;

    void purgeExpired();
    void clearCache();
    void clearCache(const StringDsc& name);
    int getCachedCount() const;
    void setMinTtl(int seconds);
    void setMaxTtl(int seconds);
    int getMinTtl() const { return _nameErrorCache.getMinTtl(); }
    int getMaxTtl() const { return _nameErrorCache.getMaxTtl(); }

    void addToCache(int type, const StringDsc& name, const Ptr<const DnsInfo>& info, const Ptr<TraceSink>& trace);

    // The expiry time of name in the cache that serves the given lookup
    // (lookupA: 1, lookupMx: 15, name errors: 0); for tests.
    BinaryTime expiryOf(int kind, const StringDsc& name) const;

private:
    ExpirationCache* all(int i);
    static constexpr int cacheCount = 7;

    AsyncResolver& _resolver;
    Ptr<TraceSink> _trace;
    ExpirationCache _nameErrorCache;
    ExpirationCache _aCache;
    ExpirationCache _genericACache;
    ExpirationCache _mxCache;
    ExpirationCache _genericMxCache;
    ExpirationCache _txtCache;
    ExpirationCache _ptrCache;
};

}  // namespace dns
