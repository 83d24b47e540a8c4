// Mail-host resolution without blocking: sub-queries answered in any order,
// at once from the cache or later, and exactly one report per lookup.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dns/MultiMailhostResolver.h"
#include "dns/MultiQueryDispatcher.h"
#include "lib/status.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Keeps every lookup so the test decides when and how it is answered.
class HeldResolver : public dns::AsyncResolver {
public:
    struct Call {
        int type;
        std::string name;
        Ptr<Notifier<dns::DnsInfo>> notifier;
    };
    // The three methods differ in the type they store: 15 is MX and 1 is A in DNS. None of them
    // touches the notifier, so a lookup stays open until the test calls it through
    // calls[i].notifier.
    void lookupMx(const StringDsc& n, Ptr<TraceSink>, const Ptr<Notifier<dns::DnsInfo>>& k) override { calls.push_back({15, str(n), k}); }
    void lookupA(const StringDsc& n, Ptr<TraceSink>, const Ptr<Notifier<dns::DnsInfo>>& k) override { calls.push_back({1, str(n), k}); }
    void lookup(int t, const StringDsc& n, Ptr<TraceSink>, const Ptr<Notifier<dns::DnsInfo>>& k) override { calls.push_back({t, str(n), k}); }
    std::vector<Call> calls;
};

class ListNotifier : public Notifier<MailhostList> {
public:
    void notifySuccess(const Ptr<const MailhostList>& l) override
    {
        // Counted before the throw below, so that a call whose notifier throws still shows in the
        // total.
        successes++;
        list = l;
        if (throws)
            throw RuntimeException(SSTR("caller broke"));
    }
    void notifyFailure(const std::exception& e) override
    {
        failures++;
        failure = e.what();
    }
    int successes = 0, failures = 0;
    bool throws = false;
    std::string failure;
    Ptr<const MailhostList> list;
};

Ptr<dns::DnsInfo> mxOf(std::vector<std::pair<int, const char*>> hosts)
{
    Ptr<dns::MxDnsInfo> m(new dns::MxDnsInfo());
    for (auto& h : hosts)
        m->addHost(static_cast<uint16_t>(h.first), h.second);
    m->SetTtl(60);
    return Ptr<dns::DnsInfo>(m);
}

Ptr<dns::DnsInfo> aOf(const char* address)
{
    Ptr<dns::ADnsInfo> a(new dns::ADnsInfo());
    a->_addresses.add(IpAddress(StringDsc(address)));
    a->SetTtl(60);
    return Ptr<dns::DnsInfo>(a);
}

Ptr<MailhostResolver::Config> config()
{
    List<IpAddrItem> none;
    return Ptr<MailhostResolver::Config>(new MailhostResolver::Config(Ptr<const StringSet>(new StringSet()), none, true));
}

// Joins the host names with single spaces in list order, which lets a test compare hosts, order
// and spelling in one string.
std::string names(const MailhostList& l)
{
    std::string s;
    for (const Mailhost* h = l.First(); h; h = l.Next(h))
        s += (s.empty() ? "" : " ") + str(h->_name);
    return s;
}

// Runs one query against a resolver of its own. The query starts inside the constructor, so the
// first sub-query is already in dns.calls when the test gets the object, and a destination that
// needs no DNS has already been reported.
struct Lookup {
    explicit Lookup(const char* destination) : notifier(new ListNotifier())
    {
        Ptr<MultiMailhostResolverQuery> q(new MultiMailhostResolverQuery(
            destination, Ptr<Notifier<MailhostList>>(notifier), config(),
            Ptr<MailhostResolver::HostListCache>(new MailhostResolver::HostListCache()), dns, nullptr));
        q->start();
    }
    // Must be a member and not a local of the constructor: the test answers the held calls after
    // the constructor has returned, and those answers make the query ask for more.
    HeldResolver dns;
    Ptr<ListNotifier> notifier;
};

}  // namespace

TEST(MultiMailhostResolver, AnswersInAnyOrderGiveTheWalksOrder)
{
    Lookup l("d.test");
    ASSERT_EQ(l.dns.calls.size(), 1u);
    // The hosts come out of preference order on purpose: c.test with 20 is listed first but must
    // be asked last. B.test and b.TEST differ in case alone, which makes them one name in DNS.
    l.dns.calls[0].notifier->notifySuccess(mxOf({{20, "c.test"}, {10, "a.test"}, {10, "B.test"}, {10, "b.TEST"}}));
    // One pass asks the whole first group; a name asked twice is one query.
    ASSERT_EQ(l.dns.calls.size(), 3u);
    EXPECT_EQ(l.dns.calls[1].name, "a.test");
    EXPECT_EQ(l.dns.calls[2].name, "B.test");
    l.dns.calls[2].notifier->notifySuccess(aOf("10.0.0.2"));
    // a.test of the same group is still open, so one answer must neither end the lookup nor start
    // the next group.
    EXPECT_EQ(l.notifier->successes + l.notifier->failures, 0);
    l.dns.calls[1].notifier->notifySuccess(aOf("10.0.0.1"));
    ASSERT_EQ(l.dns.calls.size(), 4u);   // the next group
    // c.test fails after the first group has given hosts, so the lookup still succeeds with what
    // it has.
    l.dns.calls[3].notifier->notifyFailure(RuntimeException(SSTR("timeout")));
    ASSERT_EQ(l.notifier->successes, 1);
    // a.test comes first although B.test was answered first: the list follows the MX answer, not
    // the arrival. Both spellings of the second name appear, filled from the one query.
    EXPECT_EQ(names(*l.notifier->list), "a.test B.test b.TEST");
    // A late arrival tells nobody again.
    l.dns.calls[3].notifier->notifySuccess(aOf("10.0.0.3"));
    EXPECT_EQ(l.notifier->successes + l.notifier->failures, 1);
}

TEST(MultiMailhostResolver, FailuresReachTheCallerOnce)
{
    Lookup mxFails("d.test");
    mxFails.dns.calls[0].notifier->notifyFailure(RuntimeException(SSTR("No response from name servers")));
    EXPECT_EQ(mxFails.notifier->failures, 1);
    // A failed MX lookup passes its own message on, and no address lookup follows it.
    EXPECT_EQ(mxFails.notifier->failure, "No response from name servers");
    EXPECT_EQ(mxFails.dns.calls.size(), 1u);

    Lookup aFails("d.test");
    aFails.dns.calls[0].notifier->notifySuccess(mxOf({{10, "a.test"}, {20, "b.test"}}));
    // No host has been found yet when this address lookup fails, so the whole lookup fails: the
    // caller gets a general message instead of "timeout", and b.test with preference 20 is not
    // asked. After a group that gave hosts, the same failure would end in success.
    aFails.dns.calls[1].notifier->notifyFailure(RuntimeException(SSTR("timeout")));
    EXPECT_EQ(aFails.notifier->failures, 1);
    EXPECT_EQ(aFails.notifier->failure, "DNS query failed");
    EXPECT_EQ(aFails.dns.calls.size(), 2u);

    // A caller whose notifier throws is still told once.
    Lookup thrower("[192.0.2.1]");
    // An address in brackets is reported from within start(), without an answer from the test.
    EXPECT_EQ(thrower.notifier->successes, 1);
    Ptr<ListNotifier> t(new ListNotifier());
    t->throws = true;
    HeldResolver dns;
    Ptr<MultiMailhostResolverQuery> q(new MultiMailhostResolverQuery(
        "x.test", Ptr<Notifier<MailhostList>>(t), config(), nullptr, dns, nullptr));
    q->start();
    // The exchange is itself an address, so the list is complete with this one answer and the
    // notifier throws inside this call. That exception must not come back to the same notifier as
    // a failure.
    dns.calls[0].notifier->notifySuccess(mxOf({{10, "192.0.2.9"}}));
    EXPECT_EQ(t->successes, 1);
    EXPECT_EQ(t->failures, 0);
}

TEST(MultiMailhostResolver, CachedAnswersComeBackOnTheCallingThread)
{
    MultiMailhostResolver front(nullptr);
    Ptr<ListNotifier> early(new ListNotifier());
    // Without a configuration the front refuses by throwing, and the notifier is not told as well;
    // a caller has to handle both ways.
    EXPECT_THROW(front.lookupMailhosts("d.test", Ptr<Notifier<MailhostList>>(early), nullptr), IllegalArgumentException);
    EXPECT_EQ(early->successes + early->failures, 0);

    front.setConfig(config());
    front.cachingResolver().setMinTtl(60);
    Ptr<dns::MxDnsInfo> mx(new dns::MxDnsInfo());
    mx->addHost(10, "a.test");
    mx->addHost(10, "b.test");
    mx->SetTtl(60);
    // The MX entry and both address entries have to be there: nothing in this test runs a
    // dispatcher, so a name missing from the cache would leave the lookup open.
    front.cachingResolver().addToCache(15, "d.test", Ptr<const dns::DnsInfo>(mx), nullptr);
    front.cachingResolver().addToCache(1, "a.test", Ptr<const dns::DnsInfo>(aOf("10.0.0.1")), nullptr);
    front.cachingResolver().addToCache(1, "b.test", Ptr<const dns::DnsInfo>(aOf("10.0.0.2")), nullptr);
    std::vector<std::string> orders;
    for (int i = 0; i < 3; i++) {
        Ptr<ListNotifier> n(new ListNotifier());
        front.lookupMailhosts("d.test", Ptr<Notifier<MailhostList>>(n), nullptr);
        ASSERT_EQ(n->successes, 1);   // inside the call
        orders.push_back(names(*n->list));
    }
    // Hosts of equal preference change places from one lookup to the next, and the turn is kept
    // between calls. An extra lookup before the loop would therefore shift the expected orders.
    EXPECT_EQ(orders, (std::vector<std::string>{"b.test a.test", "a.test b.test", "b.test a.test"}));
    // Shows that the answers came from the cache: no query was left with the asynchronous core.
    EXPECT_EQ(front.asyncResolver().getCurrentQueryCount(), 0);

    // Dispatchers draw their numbers from one count.
    Ptr<dns::QueryDispatcher> d0 = front.newDispatcher(false), d1 = front.newDispatcher(true), d2 = front.newDispatcher(false);
    // The flag picks the class: false gives the simple dispatcher, true the multi one, also when
    // the calls are mixed.
    EXPECT_TRUE(dynamic_cast<dns::SimpleQueryDispatcher*>(d0.get()));
    EXPECT_TRUE(dynamic_cast<dns::MultiQueryDispatcher*>(d1.get()));
    EXPECT_TRUE(dynamic_cast<dns::SimpleQueryDispatcher*>(d2.get()));
}
