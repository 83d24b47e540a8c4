// The answer cache: TTL bounds, expiry and purging, rotation of MX answers,
// additionals kept out, name errors shared by every kind of lookup, and
// clearing.
#include <gtest/gtest.h>

#include "dns/CachingResolver.h"
#include "dns/DnsTestUtil.h"
#include "lib/status.h"
#include "util/BinaryTime.h"

using namespace dns;

namespace {

// Keeps every lookup passed on so the test can answer it.
class FakeInner : public AsyncResolver {
public:
    // One lookup that the cache could not answer itself, with the notifier that the cache passed
    // down. Calling that notifier plays the part of the name server.
    struct Call {
        int type;
        std::string name;
        Ptr<Notifier<DnsInfo>> notifier;
    };
    // The typed lookups are recorded under their DNS type numbers, 15 for MX and 1 for A, so a
    // typed and a generic A lookup look alike in this list.
    void lookupMx(const StringDsc& n, Ptr<TraceSink>, const Ptr<Notifier<DnsInfo>>& k) override { calls.push_back({15, str(n), k}); }
    void lookupA(const StringDsc& n, Ptr<TraceSink>, const Ptr<Notifier<DnsInfo>>& k) override { calls.push_back({1, str(n), k}); }
    void lookup(int t, const StringDsc& n, Ptr<TraceSink>, const Ptr<Notifier<DnsInfo>>& k) override { calls.push_back({t, str(n), k}); }
    std::vector<Call> calls;
};

Ptr<DnsInfo> aAnswer(uint32_t ttl, const char* address = "192.0.2.1")
{
    Ptr<ADnsInfo> a(new ADnsInfo());
    a->_addresses.add(IpAddress(StringDsc(address)));
    a->SetTtl(ttl);
    return Ptr<DnsInfo>(a);
}

// Runs each test on a simulated clock that starts at second 1000000. The clock is static state
// shared by the process, so the destructor must clear it, or later tests would run on it too.
// inner is declared ahead of cache because cache is built from it.
class CacheTest : public ::testing::Test {
protected:
    CacheTest() : cache(inner, nullptr) { BinaryTime::setFakeTime(BinaryTime(1000000)); }
    ~CacheTest() override { BinaryTime::clearFakeTime(); }

    // A lookup of kind type (1 lookupA, 15 lookupMx, else lookup(type)).
    Ptr<RecordingNotifier> ask(int type, const char* name, bool generic = false)
    {
        Ptr<RecordingNotifier> n(new RecordingNotifier());
        Ptr<Notifier<DnsInfo>> k(n);
        if (generic)
            cache.lookup(type, name, nullptr, k);
        else if (type == TypeA)
            cache.lookupA(name, nullptr, k);
        else
            cache.lookupMx(name, nullptr, k);
        // On a hit the notifier already holds the answer here; on a miss it stays empty until the
        // test answers the inner call.
        return n;
    }
    // Asks, lets the inner resolver answer with info, and returns the lifetime.
    long storedFor(Ptr<DnsInfo> info, const char* name = "h.test")
    {
        // The name must not be in the cache yet. On a hit nothing would be passed on, and the last
        // inner call would belong to an earlier lookup.
        ask(TypeA, name);
        inner.calls.back().notifier->notifySuccess(info);
        BinaryTime e = cache.expiryOf(TypeA, name);
        // A zero expiry means that there is no entry, given as -1 to keep it apart from a lifetime
        // of 0. The subtraction counts from the fixture's start time.
        return e.isZero() ? -1 : static_cast<long>(e.getValue() - 1000000);
    }
    void advance(int seconds) { BinaryTime::setFakeTime(BinaryTime(BinaryTime::now().getValue() + seconds)); }

    FakeInner inner;
    CachingResolver cache;
};

}  // namespace

TEST_F(CacheTest, LifetimeBounds)
{
    struct Case {
        int minTtl, maxTtl;
        uint32_t ttl;
        long lifetime;   // -1: not stored
    };
    // The minimum is applied first and the maximum last: with 900 and 300, a TTL of 10 becomes 900
    // and then 300. A TTL above 0x7fffffff counts as large, not as negative. A zero TTL with a
    // zero minimum is not stored, while a maximum of 0 stores an entry whose lifetime is 0.
    const std::vector<Case> cases = {
        {0, 86400, 0, -1},          {60, 86400, 0, 60},       {60, 86400, 30, 60},
        {60, 86400, 600, 600},      {0, 86400, 604800, 86400}, {900, 300, 10, 300},
        {0, 86400, 0x80000001u, 86400}, {0, 0, 300, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        cache.setMinTtl(c.minTtl);
        cache.setMaxTtl(c.maxTtl);
        // A new name per case, so no answer from an earlier case can be found.
        std::string name = "h" + std::to_string(i++) + ".test";
        EXPECT_EQ(storedFor(aAnswer(c.ttl), name.c_str()), c.lifetime);
    }
    // A negative minimum is taken as 0.
    cache.setMinTtl(-5);
    EXPECT_EQ(cache.getMinTtl(), 0);
}

// An entry is absent from its expiry time on, with no purge run; the next
// answer for the name starts a new lifetime.
TEST_F(CacheTest, EntriesAreGoneAtTheirExpiryWithoutAPurge)
{
    struct Case {
        int minTtl, maxTtl;
        uint32_t ttl;
        int later;
        bool hit;
    };
    // The pairs sit on either side of the boundary: stored for 100 s, an entry is found after 99 s
    // and gone after exactly 100 s. The same holds where the minimum or maximum sets the lifetime.
    const std::vector<Case> cases = {
        {0, 86400, 100, 99, true}, {0, 86400, 100, 100, false}, {0, 86400, 1, 1, false},
        {60, 86400, 1, 59, true},  {60, 86400, 1, 60, false},   {0, 30, 300, 29, true},
        {0, 30, 300, 30, false},   {0, 0, 300, 0, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        BinaryTime::setFakeTime(BinaryTime(1000000));
        cache.setMinTtl(c.minTtl);
        cache.setMaxTtl(c.maxTtl);
        std::string name = "h" + std::to_string(i++) + ".test";
        storedFor(aAnswer(c.ttl), name.c_str());
        // Counted after the entry was stored, so the comparison below sees only the second lookup.
        size_t before = inner.calls.size();
        advance(c.later);
        Ptr<RecordingNotifier> n = ask(TypeA, name.c_str());
        EXPECT_EQ(n->_successes, c.hit ? 1 : 0);
        EXPECT_EQ(inner.calls.size(), before + (c.hit ? 0 : 1));
    }

    // Puts back the usual bounds and the start time, as the last case left the maximum at 0.
    cache.setMinTtl(0);
    cache.setMaxTtl(86400);
    BinaryTime::setFakeTime(BinaryTime(1000000));
    storedFor(aAnswer(100));
    advance(100);
    ask(TypeA, "h.test");
    inner.calls.back().notifier->notifySuccess(aAnswer(100, "192.0.2.2"));
    // The entry had run out at 1000100, so the new answer counts from that moment: 1000100 + 100.
    EXPECT_EQ(cache.expiryOf(TypeA, "h.test").getValue(), 1000200);
    advance(99);
    // One second before the expiry the answer still shows its original TTL of 100, not the time
    // left.
    EXPECT_EQ(str(ask(TypeA, "h.test")->answer()->toString()), "[192.0.2.2] ttl=100");

    // The purge frees what has expired, and keeps the entry stored anew.
    EXPECT_EQ(cache.getCachedCount(), 9);
    cache.purgeExpired();
    // The nine were the eight entries of the cases, each past its expiry by now, and h.test. Only
    // h.test, valid until 1000200, is left.
    EXPECT_EQ(cache.getCachedCount(), 1);
    size_t before = inner.calls.size();
    ask(TypeA, "h.test");
    EXPECT_EQ(inner.calls.size(), before);
}

TEST_F(CacheTest, SecondAnswerKeepsTheFirstExpiry)
{
    ask(TypeA, "h.test");
    // Both lookups miss, as no answer has come yet, so two answers for the same name will arrive.
    ask(TypeA, "h.test");
    inner.calls[0].notifier->notifySuccess(aAnswer(100, "192.0.2.1"));
    advance(50);
    inner.calls[1].notifier->notifySuccess(aAnswer(100, "192.0.2.2"));
    // The second answer comes at 1000050 and replaces the addresses, but the expiry stays 1000000
    // + 100 rather than moving to 1000150.
    EXPECT_EQ(cache.expiryOf(TypeA, "h.test").getValue(), 1000100);
    EXPECT_EQ(str(ask(TypeA, "H.TEST")->answer()->toString()), "[192.0.2.2] ttl=100");
}

// The caller whose lookup brought an MX answer gets its additional
// addresses; they never answer a later lookup.
TEST_F(CacheTest, MxHitsRotateAndAdditionalsAreNotCached)
{
    Ptr<MxDnsInfo> mx(new MxDnsInfo());
    // All three hosts get the same preference, so their order is free to rotate.
    for (const char* h : {"a.test", "b.test", "c.test"})
        mx->addHost(10, h);
    mx->SetTtl(300);
    mx->additionalFor("a.test")._addresses.add(IpAddress(StringDsc("192.0.2.1")));
    mx->additionalFor("a.test").SetTtl(300);
    Ptr<RecordingNotifier> first = ask(TypeMX, "example.test");
    inner.calls.back().notifier->notifySuccess(Ptr<DnsInfo>(mx));
    EXPECT_EQ(first->answer().get(), mx.get());   // the caller gets the full answer

    std::vector<std::string> orders;
    for (int i = 0; i < 4; i++) {
        Ptr<const DnsInfo> hit = ask(TypeMX, "example.test")->answer();
        const MxDnsInfo& m = dynamic_cast<const MxDnsInfo&>(*hit);
        EXPECT_EQ(m._additionals->size(), 0);
        std::string order;
        for (const MxDnsInfo::MxHost* h = m.firstHost(); h; h = m.nextHost(h))
            order += str(h->_name).substr(0, 1);
        orders.push_back(order);
    }
    // Stored as "abc", the list has its last host moved to the front at each hit, and after three
    // hits it is back at the start.
    EXPECT_EQ(orders, (std::vector<std::string>{"cab", "bca", "abc", "cab"}));
    EXPECT_EQ(inner.calls.size(), 1u);
    EXPECT_EQ(cache.getCachedCount(), 1);

    // The address of a.test came along with the MX answer, yet an A lookup has to go to the inner
    // resolver.
    ask(TypeA, "a.test");
    EXPECT_EQ(inner.calls.size(), 2u);
}

TEST_F(CacheTest, NameErrorsAnswerEveryKindOfLookup)
{
    Ptr<DnsInfo> nx(new DnsInfo(StatusDnsNameError));
    nx->SetTtl(600);
    ask(TypeMX, "gone.test");
    inner.calls.back().notifier->notifySuccess(nx);
    // The MX lookup learned that the name does not exist, which holds for each record type. The A
    // and TXT lookups get that same object without another inner call.
    EXPECT_EQ(ask(TypeA, "gone.test")->answer().get(), nx.get());
    EXPECT_EQ(ask(TypeTXT, "Gone.Test", true)->answer().get(), nx.get());
    EXPECT_EQ(inner.calls.size(), 1u);

    // This name error carries no TTL and is not stored, so the second lookup for gone2.test
    // becomes the third inner call.
    Ptr<DnsInfo> nxNoSoa(new DnsInfo(StatusDnsNameError));
    ask(TypeA, "gone2.test");
    inner.calls.back().notifier->notifySuccess(nxNoSoa);
    ask(TypeA, "gone2.test");
    EXPECT_EQ(inner.calls.size(), 3u);
}

TEST_F(CacheTest, SeparateStoresPerLookupKindAndClearing)
{
    ask(TypeA, "h.test");
    inner.calls.back().notifier->notifySuccess(aAnswer(60));
    Ptr<GenericDnsInfo> g(new GenericDnsInfo());
    g->_records.Append(new ARecord("h.test", 60, IpAddress(1u)));
    g->SetTtl(60);
    // The typed A answer is in the cache, but the generic lookup cannot use it and is passed on.
    // From here on there are two entries for the same name and type.
    ask(TypeA, "h.test", true);
    EXPECT_EQ(inner.calls.size(), 2u);
    inner.calls.back().notifier->notifySuccess(Ptr<DnsInfo>(g));
    EXPECT_EQ(ask(TypeA, "h.test", true)->answer().get(), g.get());
    EXPECT_EQ(cache.getCachedCount(), 2);

    // A failure stores nothing; the next lookup asks again.
    ask(TypeTXT, "t.test", true);
    inner.calls.back().notifier->notifyFailure(RuntimeException(SSTR("no response")));
    EXPECT_EQ(cache.getCachedCount(), 2);
    ask(TypeTXT, "t.test", true);
    // The calls are the typed A, the generic A and the TXT lookup made twice.
    EXPECT_EQ(inner.calls.size(), 4u);

    // These are NS, CNAME and SOA. The lookup itself throws for them, so the caller learns of it
    // directly and not through the notifier.
    for (int t : {2, 5, 6}) {
        try {
            ask(t, "h.test", true);
            ADD_FAILURE();
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid query type " + std::to_string(t));
        }
    }
    cache.clearCache("nothing.test");
    EXPECT_EQ(cache.getCachedCount(), 2);
    // Clearing by name ignores case and removes the typed and the generic entry together; a name
    // that is not cached changes nothing.
    cache.clearCache("H.Test");
    EXPECT_EQ(cache.getCachedCount(), 0);
    ask(TypeA, "x.test");
    inner.calls.back().notifier->notifySuccess(aAnswer(60));
    cache.clearCache();
    EXPECT_EQ(cache.getCachedCount(), 0);
}
