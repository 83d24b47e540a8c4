// The DNS client on the wire: both dispatchers against a scripted server
// and against dnsmasq, on loopback addresses at port 53. These tests bind
// port 53 and run inside a private network namespace (run_live.sh).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

// The configuration fixtures come first: their helpers must not see the
// DNS tests' own str().
#include "config/ConfigBuilder.h"
#include "dns/AsyncToSyncResolver.h"
#include "dns/CachingResolver.h"
#include "dns/MultiQueryDispatcher.h"
#include "dns/QueryDispatcher.h"
#include "dns/Resolver.h"
#include "dns/ScriptedServer.h"
#include "lang/Semaphore.h"
#include "lib/status.h"
#include "support/DispatcherLoop.h"
#include "support/TestThread.h"

using namespace dns;

namespace {

// A resolver core with one dispatcher thread of the given kind.
struct Client {
    Client(bool multi, std::vector<const char*> servers, int timeout = 5, int maxQueries = 100)
        : sink(new TraceLines()), core(new ConcreteAsyncResolver(Ptr<TraceSink>(sink))), floor(new Semaphore(1))
    {
        configure(servers, timeout, maxQueries);
        if (multi)
            dispatcher = new MultiQueryDispatcher(Ptr<DatagramSocket>(new DatagramSocket()), core, floor, 0);
        else
            dispatcher = new SimpleQueryDispatcher(Ptr<DatagramSocket>(new DatagramSocket()), core, 0);
        thread = startThread([this] { runDispatcher(*dispatcher, [this](const std::exception&) { runErrors++; }); });
    }
    ~Client()
    {
        thread->interrupt();
        thread->join();
    }
    void configure(std::vector<const char*> servers, int timeout, int maxQueries = 100)
    {
        List<IpAddrItem> l;
        for (const char* s : servers)
            l.Append(new IpAddrItem(IpAddress(StringDsc(s))));
        core->configure(l, maxQueries, timeout, true, false);
    }
    Ptr<RecordingNotifier> lookupA(const std::string& name, AsyncResolver* via = nullptr)
    {
        Ptr<RecordingNotifier> n(new RecordingNotifier());
        (via ? *via : static_cast<AsyncResolver&>(*core)).lookupA(name.c_str(), nullptr, Ptr<Notifier<DnsInfo>>(n));
        return n;
    }
    Ptr<TraceLines> sink;
    Ptr<ConcreteAsyncResolver> core;
    Ptr<Semaphore> floor;
    Ptr<QueryDispatcher> dispatcher;
    Ptr<FnThread> thread;
    std::atomic<int> runErrors{0};
};

bool done(const Ptr<RecordingNotifier>& n, int ms = 5000)
{
    return waitFor([&] { return n->calls() > 0; }, ms);
}

std::string answerText(const Ptr<RecordingNotifier>& n)
{
    return n->answer() ? str(n->answer()->toString()) : "failure: " + n->failure();
}

class LiveDispatchers : public ::testing::TestWithParam<bool> {};

}  // namespace

// Answers, random ids, and one packet for two equal lookups.
TEST_P(LiveDispatchers, AnswersWithRandomIds)
{
    ScriptedServer server({"127.0.0.2:53"});
    server.setHandler([](ScriptedServer& s, const ScriptedServer::Received& r) {
        if (r.qname == "h0.test")   // slow enough for the equal lookup to join
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.sendFrom(0, r, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "192.0.2.7"}}));
    });
    Client c(GetParam(), {"127.0.0.2"});
    std::vector<Ptr<RecordingNotifier>> ns;
    ns.push_back(c.lookupA("h0.test"));
    ns.push_back(c.lookupA("H0.test"));
    for (int i = 1; i < 20; i++)
        ns.push_back(c.lookupA("h" + std::to_string(i) + ".test"));
    for (auto& n : ns) {
        ASSERT_TRUE(done(n));
        EXPECT_EQ(answerText(n), "[192.0.2.7] ttl=60");
    }
    auto got = server.received();
    EXPECT_EQ(got.size(), 20u);
    std::set<int> ids;
    int ascending = 0;
    for (size_t i = 0; i < got.size(); i++) {
        ids.insert(got[i].id);
        ascending += i > 0 && got[i].id == got[i - 1].id + 1;
    }
    EXPECT_GE(ids.size(), 18u);
    EXPECT_LE(ascending, 2);
}

// Datagrams from another address, another port, with another id or another
// question are ignored and counted; the real answer still gets through.
TEST_P(LiveDispatchers, SpoofedResponsesAreIgnoredAndCounted)
{
    ScriptedServer server({"127.0.0.2:53", "127.0.0.3:53", "127.0.0.2:5353"});
    server.setHandler([](ScriptedServer& s, const ScriptedServer::Received& r) {
        DnsPacket forged = ScriptedServer::answer(r, {{r.qname, TypeA, 60, "203.0.113.66"}});
        s.sendFrom(1, r, forged);   // another address
        s.sendFrom(2, r, forged);   // another port
        ScriptedServer::Received otherId = r;
        otherId.id = static_cast<uint16_t>(r.id + 1);
        s.sendFrom(0, r, ScriptedServer::answer(otherId, {{r.qname, TypeA, 60, "203.0.113.66"}}));
        ScriptedServer::Received otherName = r;
        otherName.qname = "bank.test";
        s.sendFrom(0, r, ScriptedServer::answer(otherName, {{"bank.test", TypeA, 60, "203.0.113.66"}}));
        s.sendRaw(0, r, {0x01});   // shorter than a header
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        s.sendFrom(0, r, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "192.0.2.7"}}));
    });
    Client c(GetParam(), {"127.0.0.2"});
    Ptr<RecordingNotifier> n = c.lookupA("victim.test");
    ASSERT_TRUE(done(n));
    EXPECT_EQ(answerText(n), "[192.0.2.7] ttl=60");
    EXPECT_GE(c.core->getMismatchedPackets(), 4u);
}

// A truncated answer is a failed transmission: the next server is asked.
TEST_P(LiveDispatchers, TruncatedAnswerMovesToTheNextServer)
{
    ScriptedServer server({"127.0.0.2:53", "127.0.0.3:53"});
    server.setHandler([](ScriptedServer& s, const ScriptedServer::Received& r) {
        if (r.socket == 0)
            s.sendFrom(0, r, ScriptedServer::answer(r, {}, true));
        else
            s.sendFrom(1, r, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "192.0.2.8"}}));
    });
    Client c(GetParam(), {"127.0.0.2", "127.0.0.3"});
    Ptr<RecordingNotifier> n = c.lookupA("big.test");
    ASSERT_TRUE(done(n, 3000));
    EXPECT_EQ(answerText(n), "[192.0.2.8] ttl=60");
}

// An answer longer than the receive limit, sent without the TC flag, is a
// truncated one too: its first part is never taken for the whole. Alone,
// it fails the lookup.
TEST_P(LiveDispatchers, AnswerLongerThanTheLimitIsTruncatedWithoutTc)
{
    ScriptedServer server({"127.0.0.2:53", "127.0.0.3:53"});
    server.setHandler([](ScriptedServer& s, const ScriptedServer::Received& r) {
        std::vector<TestRR> many;
        for (int i = 0; i < 120; i++)
            many.push_back({r.qname, TypeA, 60, "203.0.113." + std::to_string(i % 250)});
        many.push_back({r.qname, TypeA, 60, "192.0.2.8"});
        if (r.socket == 0 || r.qname == "alone.test")
            s.sendFrom(r.socket, r, ScriptedServer::answer(r, many));
        else
            s.sendFrom(1, r, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "192.0.2.8"}}));
    });
    Client c(GetParam(), {"127.0.0.2", "127.0.0.3"});
    Ptr<RecordingNotifier> n = c.lookupA("big.test");
    ASSERT_TRUE(done(n, 3000));
    EXPECT_EQ(answerText(n), "[192.0.2.8] ttl=60");
    Ptr<RecordingNotifier> alone = c.lookupA("alone.test");
    ASSERT_TRUE(done(alone, 3000));
    EXPECT_EQ(answerText(alone), "failure: No response from name servers");
}

// A server without EDNS0 answers with a format error; the question is asked
// once more without it.
TEST_P(LiveDispatchers, FormatErrorToEdnsAsksAgainWithoutIt)
{
    ScriptedServer server({"127.0.0.2:53"});
    server.setHandler([](ScriptedServer& s, const ScriptedServer::Received& r) {
        if (r.edns) {
            ResponseSpec refusal;
            refusal.id = r.id;
            refusal.qname = r.qname;
            refusal.qtype = r.qtype;
            refusal.rcode = 1;
            DnsPacket p;
            buildResponse(p, refusal);
            s.sendFrom(0, r, p);
        } else {
            s.sendFrom(0, r, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "192.0.2.9"}}));
        }
    });
    Client c(GetParam(), {"127.0.0.2"});
    Ptr<RecordingNotifier> n = c.lookupA("old.test");
    ASSERT_TRUE(done(n, 3000));
    EXPECT_EQ(answerText(n), "[192.0.2.9] ttl=60");
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].edns);
    EXPECT_FALSE(got[1].edns);
}

// An answer that stays truncated is a failed lookup, never "no records".
TEST_P(LiveDispatchers, TruncatedTxtAnswerIsATemporaryFailure)
{
    ScriptedServer server({"127.0.0.2:53"});
    server.setHandler([](ScriptedServer& s, const ScriptedServer::Received& r) {
        s.sendFrom(0, r, ScriptedServer::answer(r, {}, true));
    });
    Client c(GetParam(), {"127.0.0.2"});
    AsyncToSyncResolver sync(*c.core);
    Ptr<const DnsInfo> txt = sync.lookup(TypeTXT, "key.test");
    EXPECT_EQ(txt->GetStatus(), StatusDnsQueryFailed);
    EXPECT_EQ(server.received().size(), 5u);
}

// Silence: transmissions after 1 s and 3 s alternating over two servers,
// then the failure when the query's time-out has passed; stray datagrams
// from the server do not hold the query.
TEST_P(LiveDispatchers, SilenceFailsWhenTheQueryTimesOut)
{
    ScriptedServer server({"127.0.0.2:53", "127.0.0.3:53"});
    std::atomic<bool> stop{false};
    server.setHandler([](ScriptedServer&, const ScriptedServer::Received&) {});
    Client c(GetParam(), {"127.0.0.2", "127.0.0.3"}, 4);
    auto start = std::chrono::steady_clock::now();
    Ptr<RecordingNotifier> n = c.lookupA("quiet.test");
    // A junk datagram from the asked server's port every 300 ms.
    std::thread junk([&] {
        while (!stop) {
            auto got = server.received();
            if (!got.empty())
                server.sendRaw(0, got.back(), {0x00, 0x01, 0x02});
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    bool finished = done(n, 9000);
    stop = true;
    junk.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(answerText(n), "failure: No response from name servers");
    long long ms = elapsedMs(start);
    EXPECT_GE(ms, 3900);
    EXPECT_LE(ms, 6000);
    auto got = server.received();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].socket, static_cast<int>(i % 2));
}

// A lost datagram costs a second, not the query's time-out: a server that
// ignores the first transmission of every question answers the second.
TEST_P(LiveDispatchers, LostDatagramIsSentAgainAfterASecond)
{
    ScriptedServer server({"127.0.0.2:53"});
    std::mutex lock;
    std::set<std::string> seen;
    server.setHandler([&](ScriptedServer& s, const ScriptedServer::Received& r) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (seen.insert(r.qname).second)
                return;
        }
        s.sendFrom(0, r, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "192.0.2.5"}}));
    });
    Client c(GetParam(), {"127.0.0.2"}, 30);
    auto start = std::chrono::steady_clock::now();
    // The simple dispatcher asks one question after the other.
    size_t count = GetParam() ? 10 : 3;
    std::vector<Ptr<RecordingNotifier>> ns;
    for (size_t i = 0; i < count; i++)
        ns.push_back(c.lookupA("lost" + std::to_string(i) + ".test"));
    for (auto& n : ns) {
        ASSERT_TRUE(done(n, 8000));
        EXPECT_EQ(answerText(n), "[192.0.2.5] ttl=60");
    }
    EXPECT_LT(elapsedMs(start), GetParam() ? 2500 : 5000);
    EXPECT_EQ(server.received().size(), 2 * count);
}

INSTANTIATE_TEST_SUITE_P(Live, LiveDispatchers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Multi" : "Simple"; });

// A new query does not wait for the dispatcher's pending time-out.
TEST(LiveMulti, NewQueryStartsWhileTheDispatcherWaits)
{
    ScriptedServer server({"127.0.0.2:53"});
    server.setHandler([](ScriptedServer& s, const ScriptedServer::Received& r) {
        if (r.qname != "never.test")
            s.sendFrom(0, r, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "192.0.2.9"}}));
    });
    Client c(true, {"127.0.0.2"}, 5);
    Ptr<RecordingNotifier> slow = c.lookupA("never.test");
    ASSERT_TRUE(waitFor([&] { return server.received().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    Ptr<RecordingNotifier> quick = c.lookupA("quick.test");
    ASSERT_TRUE(done(quick, 4000));
    EXPECT_LT(elapsedMs(start), 500);
    EXPECT_EQ(slow->calls(), 0);
}

// Interrupting the thread fails every query in flight once and frees the
// floor for the next dispatcher.
TEST(LiveMulti, InterruptionFailsQueriesInFlightAndFreesTheFloor)
{
    ScriptedServer server({"127.0.0.2:53"});
    std::vector<Ptr<RecordingNotifier>> ns;
    Ptr<Semaphore> floor;
    {
        Client c(true, {"127.0.0.2"}, 30);
        floor = c.floor;
        for (int i = 0; i < 10; i++)
            ns.push_back(c.lookupA("q" + std::to_string(i) + ".test"));
        ASSERT_TRUE(waitFor([&] { return server.received().size() == 10; }));
        EXPECT_EQ(floor->availablePermits(), 0);
    }
    for (auto& n : ns) {
        EXPECT_EQ(n->_failures, 1);
        EXPECT_EQ(n->_successes, 0);
    }
    EXPECT_EQ(floor->availablePermits(), 1);
}

// dnsmasq serves a small zone on 127.0.0.53.
class LiveDnsmasq : public ::testing::Test {
protected:
    // A TXT record of four 255-byte strings, as large as a 4096-bit key:
    // its answer does not fit 512 bytes.
    static std::string bigTxt()
    {
        std::string t;
        for (int i = 0; i < 4; i++)
            t += std::string(255, static_cast<char>('a' + i));
        return t;
    }
    static const std::string& bigTxtOption()
    {
        static const std::string option = [] {
            std::string o = "--txt-record=big.live.test";
            for (int i = 0; i < 4; i++)
                o += "," + std::string(255, static_cast<char>('a' + i));
            return o;
        }();
        return option;
    }

    static void SetUpTestSuite()
    {
        _pid = fork();
        if (_pid == 0) {
            execl("/usr/sbin/dnsmasq", "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--user=root",
                  "--pid-file=", "--listen-address=127.0.0.53", "--bind-interfaces", "--port=53", "--no-resolv",
                  "--no-hosts", "--local=/live.test/", "--mx-host=live.test,a.live.test,10",
                  "--mx-host=live.test,b.live.test,10", "--mx-host=live.test,c.live.test,20",
                  "--host-record=a.live.test,10.1.0.1", "--host-record=b.live.test,10.1.0.2",
                  "--host-record=c.live.test,10.1.0.3", "--host-record=multi.live.test,10.2.0.1",
                  "--host-record=multi.live.test,10.2.0.2", "--txt-record=live.test,v=spf1 -all",
                  "--mx-host=loop.live.test,lo.live.test,10", "--host-record=lo.live.test,127.0.0.1",
                  bigTxtOption().c_str(), "--local-ttl=300", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once it answers.
        for (int i = 0; i < 100; i++) {
            if (system("dig +noedns +short +time=1 +tries=1 @127.0.0.53 a.live.test >/dev/null 2>&1") == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static void TearDownTestSuite()
    {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    // What dig shows for the question, one line per answer record, sorted.
    static std::set<std::string> dig(const char* type, const char* name)
    {
        std::string cmd = std::string("dig +noedns +short @127.0.0.53 ") + type + " " + name;
        std::set<std::string> lines;
        FILE* f = popen(cmd.c_str(), "r");
        char buf[512];
        while (f && fgets(buf, sizeof buf, f)) {
            std::string l(buf);
            while (!l.empty() && (l.back() == '\n' || l.back() == '.'))
                l.pop_back();
            lines.insert(l);
        }
        if (f)
            pclose(f);
        return lines;
    }
    static pid_t _pid;
};
pid_t LiveDnsmasq::_pid = -1;

TEST_F(LiveDnsmasq, AnswersMatchWhatDigShows)
{
    Client c(true, {"127.0.0.53"});
    CachingResolver cache(*c.core, nullptr);
    AsyncToSyncResolver sync(cache);

    Ptr<const DnsInfo> mx = sync.LookupMx("live.test");
    std::set<std::string> mine;
    const MxDnsInfo& m = dynamic_cast<const MxDnsInfo&>(*mx);
    for (const MxDnsInfo::MxHost* h = m.firstHost(); h; h = m.nextHost(h))
        mine.insert(std::to_string(h->_preference) + " " + str(h->_name));
    EXPECT_EQ(mine, dig("mx", "live.test"));
    EXPECT_EQ(mx->GetTtl(), 300u);
    for (const char* host : {"a.live.test", "c.live.test"})
        EXPECT_EQ(str(static_cast<const ADnsInfo&>(*m._additionals->get(host))._addresses.get(0).toString()),
                  *dig("a", host).begin());

    Ptr<const DnsInfo> a = sync.LookupA("multi.live.test");
    std::set<std::string> addrs;
    for (int i = 0; i < static_cast<const ADnsInfo&>(*a)._addresses.count(); i++)
        addrs.insert(str(static_cast<const ADnsInfo&>(*a)._addresses.get(i).toString()));
    EXPECT_EQ(addrs, dig("a", "multi.live.test"));

    Ptr<const DnsInfo> txt = sync.lookup(TypeTXT, "live.test");
    const GenericDnsInfo& g = dynamic_cast<const GenericDnsInfo&>(*txt);
    ASSERT_EQ(g._records.Count(), 1u);
    EXPECT_EQ("\"" + str(static_cast<const TxtRecord*>(g._records.First())->_text) + "\"", *dig("txt", "live.test").begin());

    EXPECT_EQ(sync.LookupA("missing.live.test")->GetStatus(), StatusDnsNameError);

    // Cached answers come back inside the call, without a packet.
    int before = c.core->getCurrentQueryCount();
    Ptr<RecordingNotifier> hit(new RecordingNotifier());
    cache.lookupA("multi.live.test", nullptr, Ptr<Notifier<DnsInfo>>(hit));
    EXPECT_EQ(hit->calls(), 1);
    EXPECT_EQ(c.core->getCurrentQueryCount(), before);
}

// The query offers 1232 bytes with EDNS0, so a key record of more than 512
// bytes comes back whole over UDP.
TEST_F(LiveDnsmasq, LargeTxtAnswersArriveWholeThroughEdns)
{
    for (bool multi : {false, true}) {
        Client c(multi, {"127.0.0.53"});
        AsyncToSyncResolver sync(*c.core);
        Ptr<const DnsInfo> txt = sync.lookup(TypeTXT, "big.live.test");
        ASSERT_EQ(txt->GetStatus(), 0u) << multi;
        const GenericDnsInfo& g = dynamic_cast<const GenericDnsInfo&>(*txt);
        ASSERT_EQ(g._records.Count(), 1u);
        EXPECT_EQ(str(static_cast<const TxtRecord*>(g._records.First())->_text), bigTxt());
    }
}

TEST_F(LiveDnsmasq, ManyLookupsThroughBothDispatchers)
{
    for (bool multi : {false, true}) {
        Client c(multi, {"127.0.0.53"});
        std::vector<Ptr<RecordingNotifier>> ns;
        for (int i = 0; i < 200; i++)
            ns.push_back(c.lookupA(i % 2 ? "a.live.test" : "missing" + std::to_string(i) + ".live.test"));
        for (size_t i = 0; i < ns.size(); i++) {
            ASSERT_TRUE(done(ns[i]));
            ASSERT_TRUE(ns[i]->answer());
            EXPECT_EQ(ns[i]->answer()->GetStatus(), i % 2 ? 0u : StatusDnsNameError);
        }
    }
}

// A burst of lookups overflows neither the name server's receive buffer nor
// the dispatcher's: queries go out as answers come back, and nothing is
// asked twice.
TEST(LiveMulti, BurstOfQueriesIsPacedSoNoneIsLost)
{
    const size_t count = 2000;
    ScriptedServer server({"127.0.0.2:53"});
    server.setReceiveBuffer(128 * 1024);
    server.setHandler([](ScriptedServer& s, const ScriptedServer::Received& r) {
        s.sendFrom(0, r, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "192.0.2.8"}}));
    });
    Client c(true, {"127.0.0.2"}, 30, 2048);
    auto start = std::chrono::steady_clock::now();
    std::vector<Ptr<RecordingNotifier>> ns;
    for (size_t i = 0; i < count; i++)
        ns.push_back(c.lookupA("burst" + std::to_string(i) + ".test"));
    for (auto& n : ns)
        ASSERT_TRUE(done(n, 5000));
    EXPECT_LT(elapsedMs(start), 900);
    EXPECT_EQ(server.received().size(), count);
}

// Each socket carries a small group of queries, the next group leaves from
// a new port, and an answer counts only on the port its query left from.
TEST(LiveMulti, QueriesLeaveFromManyPortsAndAreAnsweredOnlyThere)
{
    ScriptedServer server({"127.0.0.2:53"});
    std::mutex lock;
    std::vector<uint16_t> ports;
    server.setHandler([&](ScriptedServer& s, const ScriptedServer::Received& r) {
        uint16_t mine = ntohs(r.from.sin_port), other = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            for (uint16_t p : ports)
                other = p != mine ? p : other;
            ports.push_back(mine);
        }
        if (other) {
            // The right server, id and question, to another port of the client.
            ScriptedServer::Received elsewhere = r;
            elsewhere.from.sin_port = htons(other);
            s.sendFrom(0, elsewhere, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "203.0.113.66"}}));
        }
        s.sendFrom(0, r, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "192.0.2.7"}}));
    });
    Client c(true, {"127.0.0.2"});
    const int count = 100;
    std::vector<Ptr<RecordingNotifier>> ns;
    for (int i = 0; i < count; i++)
        ns.push_back(c.lookupA("p" + std::to_string(i) + ".test"));
    for (auto& n : ns) {
        ASSERT_TRUE(done(n));
        EXPECT_EQ(answerText(n), "[192.0.2.7] ttl=60");
    }
    // Groups in the order the queries arrived: a port may be drawn again
    // later, never for the next group, since the last one is still open.
    std::vector<int> groups;
    int last = -1;
    for (auto& r : server.received()) {
        int port = ntohs(r.from.sin_port);
        if (port != last)
            groups.push_back(0);
        groups.back()++;
        last = port;
    }
    EXPECT_GE(groups.size(), static_cast<size_t>(count / MultiQueryDispatcher::queriesPerPort));
    EXPECT_LE(*std::max_element(groups.begin(), groups.end()), MultiQueryDispatcher::queriesPerPort);
    EXPECT_GE(c.core->getMismatchedPackets(), 1u);
}

// Only the holder of the floor binds a socket and takes new queries.
TEST(LiveMulti, OneDispatcherHoldsTheFloor)
{
    ScriptedServer server({"127.0.0.2:53"});
    server.setHandler([](ScriptedServer& s, const ScriptedServer::Received& r) {
        s.sendFrom(0, r, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "192.0.2.1"}}));
    });
    Client c(true, {"127.0.0.2"});
    ASSERT_TRUE(waitFor([&] { return c.floor->availablePermits() == 0; }));
    Ptr<DatagramSocket> second(new DatagramSocket());
    Ptr<MultiQueryDispatcher> other(new MultiQueryDispatcher(second, c.core, c.floor, 1));
    Ptr<FnThread> t = startThread([&] {
        try {
            other->run();
        } catch (const InterruptedException&) {
        }
    });
    for (int i = 0; i < 30; i++)
        ASSERT_TRUE(done(c.lookupA("f" + std::to_string(i) + ".test")));
    EXPECT_EQ(second->getLocalPort(), 0);
    EXPECT_EQ(c.floor->availablePermits(), 0);
    t->interrupt();
    t->join();
}

// The resolver front over dnsmasq: mail-host lists, reloads, the threads.
namespace {

class MailhostsNotifier : public Notifier<MailhostList> {
public:
    void notifySuccess(const Ptr<const MailhostList>& l) override
    {
        Monitor::Synchronizer sync(this);
        list = l;
        thread = Thread::getCurrentThread() ? str(Thread::getCurrentThread()->getName()) : "(main)";
        calls++;
    }
    void notifyFailure(const std::exception& e) override
    {
        Monitor::Synchronizer sync(this);
        failure = e.what();
        calls++;
    }
    int count() const
    {
        Monitor::Synchronizer sync(this);
        return calls;
    }
    Ptr<const MailhostList> list;
    std::string thread, failure;
    int calls = 0;
};

using argfix::ConfigBuilder;

std::string hostNames(const MailhostList& l)
{
    std::string s;
    for (const Mailhost* h = l.First(); h; h = l.Next(h))
        s += (s.empty() ? "" : " ") + str(h->_name) + "/" + std::to_string(h->_rank);
    return s;
}

Ptr<MailhostsNotifier> mailhosts(Resolver& r, const char* name, bool* inline_ = nullptr)
{
    Ptr<MailhostsNotifier> n(new MailhostsNotifier());
    r.lookupMailhosts(name, false, Ptr<Notifier<MailhostList>>(n));
    if (inline_)
        *inline_ = n->count() == 1;
    EXPECT_TRUE(waitFor([&] { return n->count() > 0; }));
    return n;
}

}  // namespace

TEST_F(LiveDnsmasq, ResolverFrontMailhostsReloadsAndThreads)
{
    ScriptedServer other({"127.0.0.2:53"});
    other.setHandler([](ScriptedServer& s, const ScriptedServer::Received& r) {
        s.sendFrom(0, r, ScriptedServer::answer(r, {{r.qname, TypeA, 60, "192.0.2.99"}}));
    });
    Ptr<TraceLines> log(new TraceLines());
    ConfigBuilder first;
    first.set("name-server", {"127.0.0.53"}).set("name-query-timeout", {"2"});
    Ptr<Resolver> r(new Resolver(Ptr<const OvConfig>(first.config), Ptr<TraceSink>(log)));
    EXPECT_EQ(log->lines().front(), "Resolver: multi, 4 dispatchers");
    EXPECT_EQ(r->threadCount(), 4u);

    bool atOnce = true;
    Ptr<MailhostsNotifier> n1 = mailhosts(*r, "live.test", &atOnce);
    EXPECT_FALSE(atOnce);
    EXPECT_EQ(n1->thread, "DNS Resolver");
    ASSERT_TRUE(n1->list);
    std::string firstOrder = hostNames(*n1->list);
    // The additional addresses served the first lookup alone; the second
    // asks for them.
    Ptr<MailhostsNotifier> n2 = mailhosts(*r, "live.test", &atOnce);
    EXPECT_FALSE(atOnce);
    Ptr<MailhostsNotifier> n3 = mailhosts(*r, "live.test", &atOnce);
    EXPECT_TRUE(atOnce);   // every answer cached: on the calling thread
    std::set<std::string> orders = {firstOrder, hostNames(*n2->list), hostNames(*n3->list)};
    EXPECT_EQ(orders, (std::set<std::string>{"a.live.test/10 b.live.test/10 c.live.test/20",
                                             "b.live.test/10 a.live.test/10 c.live.test/20"}));

    EXPECT_EQ(mailhosts(*r, "missing.live.test")->list->_status, StatusDnsNameError);
    EXPECT_EQ(mailhosts(*r, "loop.live.test")->list->_status, StatusDnsLoopDetected);
    EXPECT_EQ(hostNames(*mailhosts(*r, "[192.0.2.5]:2525", &atOnce)->list), "[192.0.2.5]/0");
    EXPECT_TRUE(atOnce);

    // A refused reload leaves the whole previous configuration in force.
    ConfigBuilder empty;
    empty.set("min-cache-ttl", {"77"}).set("discard-bad-mailers", {"no"});
    try {
        r->reload(Ptr<const OvConfig>(empty.config));
        ADD_FAILURE() << "reload accepted";
    } catch (const ConfigurationException& e) {
        EXPECT_EQ(std::string(e.what()), "Error reloading resolver configuration: No name servers configured");
    }
    EXPECT_EQ(r->multiResolver().cachingResolver().getMinTtl(), 0);
    r->clearCache();
    EXPECT_EQ(mailhosts(*r, "loop.live.test")->list->_status, StatusDnsLoopDetected);

    // A reload that changes the name server takes effect.
    ConfigBuilder moved;
    moved.set("name-server", {"127.0.0.2"}).set("name-query-timeout", {"2"}).set("discard-bad-mailers", {"no"});
    r->configure(Ptr<const OvConfig>(moved.config));
    r->clearCache();
    unsigned cached = 9, pending = 9;
    r->getStats(cached, pending);
    EXPECT_EQ(cached, 0u);
    Ptr<MailhostsNotifier> moved1 = mailhosts(*r, "a.live.test, b.live.test");
    EXPECT_EQ(hostNames(*moved1->list), "a.live.test/0 b.live.test/0");
    EXPECT_EQ(str(moved1->list->First()->_addresses.get(0).toString()), "192.0.2.99");
    r->getStats(cached, pending);
    EXPECT_EQ(cached, 2u);

    r->stop();
    r->join();
}
