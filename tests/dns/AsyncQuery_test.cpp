// One query in flight: transmissions over the name servers, responses,
// time-outs and the notifiers it tells.
#include <gtest/gtest.h>

#include "dns/AsyncQuery.h"
#include "dns/DnsTestUtil.h"
#include "lib/status.h"

using namespace dns;

namespace {

// Records every packet a query sends.
class FakeSender : public DnsPacketSender {
public:
    void send(DnsPacket& packet) override
    {
        // A packet without an address throws before it is recorded, so the list holds only
        // transmissions that had a server to go to.
        if (packet.getAddress().address == 0)
            throw NoNameServersException();
        sent.push_back(str(packet.getAddress().toString()));
        ids.push_back(packet.GetId());
    }
    // Counts the datagrams that a traced query ignores instead of refusing with an exception.
    void noteMismatch() override { mismatches++; }
    std::vector<std::string> sent;
    std::vector<int> ids;
    int mismatches = 0;
};

// Records each outcome before it throws, so a test can still count the calls that a broken caller
// received.
class ThrowingNotifier : public RecordingNotifier {
public:
    void notifySuccess(const Ptr<const DnsInfo>& r) override
    {
        RecordingNotifier::notifySuccess(r);
        throw RuntimeException(SSTR("caller broke"));
    }
    void notifyFailure(const std::exception& e) override
    {
        RecordingNotifier::notifyFailure(e);
        throw RuntimeException(SSTR("caller broke"));
    }
};

Ptr<NameServerList> servers(int n)
{
    Ptr<NameServerList> l(new NameServerList());
    for (int i = 1; i <= n; i++)
        l->_servers.push_back(new NameServer(IpAddress(StringDsc(("127.0.0." + std::to_string(i)).c_str())), nullptr));
    return l;
}

// Holds one query with its notifier and a recording sender. The raw query object goes to the
// AsyncQuery; the fixture keeps its pointer just long enough to set the servers.
struct Fixture {
    Fixture(int serverCount, int startIndex, Ptr<TraceSink> trace = nullptr)
        : notifier(new RecordingNotifier())
    {
        DnsQuery* dq = new ADnsQuery("host.test", trace);
        query = new AsyncQuery(dq, Ptr<Notifier<DnsInfo>>(notifier), trace);
        if (serverCount) {
            dq->_nameServers = servers(serverCount);
            dq->_serverIndex = startIndex - 1;
        }
        // 0x1234 is 4660 in decimal, which is why the trace lines expected below begin with
        // "(r3:4660)".
        query->setIds(3, 0x1234);
    }
    // With the defaults the response fits the query. Each parameter lets a test spoil exactly one
    // thing the query compares: address, port or id.
    DnsPacket response(const std::string& from, int port = 53, uint16_t id = 0x1234)
    {
        ResponseSpec s;
        s.id = id;
        s.qname = "host.test";
        s.answers = {{"host.test", TypeA, 60, "192.0.2.1"}};
        DnsPacket p;
        buildResponse(p, s);
        p.setAddress(IpAddress(StringDsc(from.c_str())));
        p.setPort(port);
        return p;
    }
    Ptr<RecordingNotifier> notifier;
    Ptr<AsyncQuery> query;
    FakeSender sender;
};

}  // namespace

TEST(AsyncQuery, FiveTransmissionsRoundRobinThenNoResponse)
{
    Ptr<TraceLines> sink(new TraceLines());
    Fixture f(3, 1, Ptr<TraceSink>(sink));
    // start() and handleTimeout() return true once the query is finished. start() sends the first
    // packet and four time-outs send one each; the fifth time-out sends nothing and fails the
    // query.
    EXPECT_FALSE(f.query->start(&f.sender));
    for (int i = 1; i <= 4; i++)
        EXPECT_FALSE(f.query->handleTimeout());
    EXPECT_TRUE(f.query->handleTimeout());
    EXPECT_EQ(f.sender.sent, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.1", "127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(f.notifier->_failures, 1);
    EXPECT_EQ(f.notifier->failure(), "No response from name servers");
    for (int i = 1; i <= 5; i++)
        EXPECT_EQ(sink->count("(r3:4660) Processing timeout #" + std::to_string(i)), 1u);
    EXPECT_TRUE(sink->contains("(r3:4660) Query failed: No response from name servers"));

    // With a single server the round robin comes back to it each time, and the limit of five
    // transmissions still holds.
    Fixture one(1, 0);
    one.query->start(&one.sender);
    while (!one.query->handleTimeout()) {}
    EXPECT_EQ(one.sender.sent, std::vector<std::string>(5, "127.0.0.1"));
}

// Retransmissions after 1 s, 2 s, 4 s, 8 s within the query's time-out:
// the query fails when the whole time-out has passed, after at most five
// transmissions.
TEST(AsyncQuery, RetransmissionScheduleWithinTheQueryTimeout)
{
    // A sender on a simulated clock that arms each transmission's time-out.
    struct ClockSender : FakeSender {
        // Arming the time-out inside send() ties each deadline to the moment of that transmission,
        // so the test can jump from deadline to deadline without waiting.
        void send(DnsPacket& packet) override
        {
            FakeSender::send(packet);
            sentAt.push_back(now);
            deadline = query->armTimeout(timeout, now);
        }
        AsyncQuery* query = nullptr;
        int timeout = 0;
        // Milliseconds, from a start other than zero, so a deadline computed without regard to the
        // current time would show up.
        int64_t now = 50000;
        int64_t deadline = 0;
        std::vector<int64_t> sentAt;
    };
    struct Case {
        int timeout;
        std::vector<int64_t> sentAt;   // ms after the first transmission
    };
    // With 10 s, packets leave at 0, 1000, 3000 and 7000; the next step would end at 15000, so the
    // wait is cut to 10000 and the query fails there. With 3 s, the second wait ends exactly at
    // 3000 and no third packet leaves. With 60 s, the fifth packet is the last and waits out the
    // rest.
    for (const Case& c : std::vector<Case>{{30, {0, 1000, 3000, 7000, 15000}},
                                           {60, {0, 1000, 3000, 7000, 15000}},
                                           {10, {0, 1000, 3000, 7000}},
                                           {5, {0, 1000, 3000}},
                                           {3, {0, 1000}},
                                           {1, {0}}}) {
        SCOPED_TRACE(c.timeout);
        Ptr<TraceLines> sink(new TraceLines());
        Fixture f(1, 0, Ptr<TraceSink>(sink));
        ClockSender sender;
        sender.query = f.query.get();
        sender.timeout = c.timeout;
        bool finished = f.query->start(&sender);
        while (!finished) {
            // Moves the clock exactly to the armed deadline, as if the time-out fired on time.
            sender.now = sender.deadline;
            finished = f.query->handleTimeout();
        }
        std::vector<int64_t> sentAt;
        for (int64_t t : sender.sentAt)
            sentAt.push_back(t - 50000);
        EXPECT_EQ(sentAt, c.sentAt);
        // However many packets were sent, the failure comes when the whole time-out has passed,
        // neither earlier nor later.
        EXPECT_EQ(sender.now - 50000, c.timeout * 1000);
        EXPECT_EQ(f.notifier->failure(), "No response from name servers");
        // Each transmission ends in one time-out, the last included.
        EXPECT_EQ(sink->count("Processing timeout #"), c.sentAt.size());
    }

    // A retransmission sent late waits its full step, but never beyond the
    // query's deadline.
    Fixture f(1, 0);
    ClockSender sender;
    sender.query = f.query.get();
    sender.timeout = 5;
    f.query->start(&sender);
    EXPECT_EQ(sender.deadline, 51000);
    // The first time-out is handled 1.5 s late. The second wait still gets its full 2 s from then:
    // 52500 + 2000 = 54500.
    sender.now = 52500;
    EXPECT_FALSE(f.query->handleTimeout());
    EXPECT_EQ(sender.deadline, 54500);
    sender.now = 54500;
    EXPECT_FALSE(f.query->handleTimeout());
    // The third wait would last 4 s, to 58500, but the query's own limit is 50000 + 5000 = 55000.
    EXPECT_EQ(sender.deadline, 55000);
    sender.now = 55000;
    EXPECT_TRUE(f.query->handleTimeout());
}

TEST(AsyncQuery, OnlyTheServersAskedMayAnswer)
{
    Fixture f(2, 0);
    f.query->start(&f.sender);
    ASSERT_EQ(f.sender.sent, std::vector<std::string>{"127.0.0.1"});
    // Another address, another port, another id: refused, the query waits.
    for (DnsPacket p : {f.response("127.0.0.2"), f.response("127.0.0.1", 5353), f.response("127.0.0.1", 53, 0x1235)})
        EXPECT_THROW(f.query->handleResponse(p), DnsQuery::ResponseMismatchException);
    // A refused datagram must not reach the notifier, or a stray packet could end the lookup.
    EXPECT_EQ(f.notifier->calls(), 0);
    // After a retransmission to the second server, both may answer.
    EXPECT_FALSE(f.query->handleTimeout());
    // The first server's late answer counts, because it was asked earlier, even though the latest
    // packet went to the second one.
    EXPECT_TRUE(f.query->handleResponse(f.response("127.0.0.1")));
    EXPECT_EQ(f.notifier->_successes, 1);

    // A traced query ignores the datagram itself and counts it.
    Ptr<TraceLines> sink(new TraceLines());
    // With a trace sink the mismatch raises no exception: the call returns false, the sender is
    // told, and the reason goes to the trace.
    Fixture t(1, 0, Ptr<TraceSink>(sink));
    t.query->start(&t.sender);
    EXPECT_FALSE(t.query->handleResponse(t.response("10.9.9.9")));
    EXPECT_EQ(t.sender.mismatches, 1);
    EXPECT_TRUE(sink->contains("Response ignored: Response packet doesn't match query"));
}

TEST(AsyncQuery, TruncatedResponseMovesToTheNextServer)
{
    Fixture f(2, 0);
    f.query->start(&f.sender);
    DnsPacket tc = f.response("127.0.0.1");
    // Byte 2 of a DNS header holds the first half of the flags; 0x02 in it is the truncation bit.
    tc._data.wpointer()[2] |= 0x02;
    // False means the query goes on. The next server is asked at once, within this call, without
    // waiting for a time-out.
    EXPECT_FALSE(f.query->handleResponse(tc));
    EXPECT_EQ(f.sender.sent, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(f.notifier->calls(), 0);
    EXPECT_TRUE(f.query->handleResponse(f.response("127.0.0.2")));
    EXPECT_EQ(f.notifier->_successes, 1);
    // Nothing but truncated answers: the query fails, never "no records".
    Fixture g(1, 0);
    g.query->start(&g.sender);
    DnsPacket tc1 = g.response("127.0.0.1");
    tc1._data.wpointer()[2] |= 0x02;
    int n = 0;
    // Each truncated answer uses up one of the five transmissions. The first four answers cause
    // another packet and return false, so n reaches 4; the fifth finds none left and ends the
    // query.
    while (!g.query->handleResponse(tc1))
        n++;
    EXPECT_EQ(n, 4);
    EXPECT_EQ(g.notifier->failure(), "No response from name servers");
}

TEST(AsyncQuery, OutcomesReachEveryNotifierExactlyOnce)
{
    // A failing response (rcode 2) ends the query for all its notifiers,
    // even when one of them throws.
    Fixture f(1, 0);
    Ptr<ThrowingNotifier> thrower(new ThrowingNotifier());
    Ptr<RecordingNotifier> later(new RecordingNotifier());
    // The thrower is registered ahead of the later notifier, so an exception that escaped the
    // notification loop would leave the later one without a call.
    ASSERT_TRUE(f.query->tryNotifyWhenFinished(Ptr<Notifier<DnsInfo>>(thrower)));
    ASSERT_TRUE(f.query->tryNotifyWhenFinished(Ptr<Notifier<DnsInfo>>(later)));
    f.query->start(&f.sender);
    DnsPacket fail = f.response("127.0.0.1");
    // The low four bits are the response code, 2 for server failure. The high bit says that
    // recursion is available and must stay set, since a response without it is ignored.
    fail._data.wpointer()[3] = static_cast<char>(0x82);
    EXPECT_TRUE(f.query->handleResponse(fail));
    for (auto n : {f.notifier, Ptr<RecordingNotifier>(thrower), later}) {
        EXPECT_EQ(n->_failures, 1);
        EXPECT_EQ(n->_successes, 0);
        EXPECT_EQ(n->failure(), "DNS server error: server failure");
    }
    // The query has already finished, so abort() must not report a second outcome.
    f.query->abort(RuntimeException(SSTR("again")));
    EXPECT_EQ(later->calls(), 1);
    // A finished query takes no more notifiers; the false result tells the caller that this one
    // will not be called.
    EXPECT_FALSE(f.query->tryNotifyWhenFinished(Ptr<Notifier<DnsInfo>>(new RecordingNotifier())));

    Fixture s(1, 0);
    Ptr<ThrowingNotifier> t2(new ThrowingNotifier());
    s.query->tryNotifyWhenFinished(Ptr<Notifier<DnsInfo>>(t2));
    s.query->start(&s.sender);
    EXPECT_TRUE(s.query->handleResponse(s.response("127.0.0.1")));
    EXPECT_EQ(t2->_successes, 1);
    // An exception out of notifySuccess must not come back to the same notifier as a failure.
    EXPECT_EQ(t2->_failures, 0);
    // Both notifiers receive the same answer object, not one copy each.
    EXPECT_EQ(s.notifier->answer().get(), t2->answer().get());
}

TEST(AsyncQuery, NonRecursiveIgnoredAndNoServersFailsAtOnce)
{
    Fixture f(1, 0);
    f.query->start(&f.sender);
    DnsPacket nr = f.response("127.0.0.1");
    // Clearing the byte removes the recursion-available bit. The response is then passed over
    // without an exception, and the query can still take a proper answer.
    nr._data.wpointer()[3] = 0;
    EXPECT_FALSE(f.query->handleResponse(nr));
    EXPECT_TRUE(f.query->handleResponse(f.response("127.0.0.1")));
    EXPECT_EQ(f.notifier->_successes, 1);

    Fixture none(0, 0);
    // With no server to ask, start() itself reports the failure and returns true, so no time-out
    // needs to be waited for.
    EXPECT_TRUE(none.query->start(&none.sender));
    EXPECT_EQ(none.notifier->failure(), "No name servers configured");

    // A query dropped before it finished tells nobody.
    Ptr<RecordingNotifier> n(new RecordingNotifier());
    { Ptr<AsyncQuery> q(new AsyncQuery(new ADnsQuery("x", nullptr), Ptr<Notifier<DnsInfo>>(n), nullptr)); }
    EXPECT_EQ(n->calls(), 0);
    // Only the test's own reference is left, so the dropped query has released the notifier.
    EXPECT_EQ(n->getRefCount(), 1);
}

TEST(AsyncQuery, IdentityOfQuestions)
{
    Ptr<TraceSink> sink(new TraceLines());
    auto make = [](DnsQuery* q, Ptr<TraceSink> t) { return Ptr<AsyncQuery>(new AsyncQuery(q, nullptr, t)); };
    Ptr<AsyncQuery> a = make(new ADnsQuery("Host.Test", nullptr), nullptr);
    Ptr<AsyncQuery> b = make(new ADnsQuery("host.test", nullptr), nullptr);
    // Names compare without regard to case, and the hash has to agree, or equal questions would
    // land in different places of a hash table.
    EXPECT_TRUE(a->equals(Ptr<Object>(b)));
    EXPECT_EQ(a->hashCode(), b->hashCode());
    EXPECT_FALSE(a->equals(Ptr<Object>(make(new MxDnsQuery("host.test", nullptr), nullptr))));
    // The record type is the same here, yet the queries differ: a generic lookup delivers a record
    // list, a typed one an ADnsInfo.
    EXPECT_FALSE(a->equals(Ptr<Object>(make(new GenericDnsQuery(TypeA, "host.test", nullptr), nullptr))));
    // The trace sink belongs to the identity, so an untraced lookup is not taken for a traced one;
    // with the same sink on both sides, the questions are equal again.
    EXPECT_FALSE(a->equals(Ptr<Object>(make(new ADnsQuery("host.test", sink), sink))));
    EXPECT_TRUE(make(new ADnsQuery("host.test", sink), sink)->equals(Ptr<Object>(make(new ADnsQuery("HOST.test", sink), sink))));
}
