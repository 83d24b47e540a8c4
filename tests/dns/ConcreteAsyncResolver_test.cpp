// The resolver core: joining equal lookups, the limit of queries in flight,
// round-robin name servers, configuration and error logging.
#include <gtest/gtest.h>

#include <set>

#include "dns/ConcreteAsyncResolver.h"
#include "dns/DnsTestUtil.h"
#include "dns/QueryDispatcher.h"
#include "lib/status.h"
#include "support/TestThread.h"

using namespace dns;

namespace {

// Notes which server each packet was meant for and sends nothing, so a query stays open until the
// test answers it.
class NullSender : public DnsPacketSender {
public:
    void send(DnsPacket& p) override { sent.push_back(str(p.getAddress().toString())); }
    std::vector<std::string> sent;
};

void addServers(List<IpAddrItem>& l, std::initializer_list<const char*> addresses)
{
    for (const char* a : addresses)
        l.Append(new IpAddrItem(IpAddress(StringDsc(a))));
}

// A resolver core with no dispatcher behind it: the test takes queries out and answers them by
// hand, which makes each step repeatable. The sink is declared ahead of the core because the core
// is built with it.
struct Core {
    explicit Core(int maxQueries = 100, std::initializer_list<const char*> addrs = {"127.0.0.1"})
        : sink(new TraceLines()), core(new ConcreteAsyncResolver(Ptr<TraceSink>(sink)))
    {
        List<IpAddrItem> l;
        addServers(l, addrs);
        // A 5 s time-out, with error logging on and logging of mismatched packets off.
        core->configure(l, maxQueries, 5, true, false);
    }
    Ptr<RecordingNotifier> lookupMx(const char* name, Ptr<TraceSink> trace = nullptr)
    {
        Ptr<RecordingNotifier> n(new RecordingNotifier());
        core->lookupMx(name, trace, Ptr<Notifier<DnsInfo>>(n));
        return n;
    }
    // Starts the next query and answers it from the server it was sent to.
    void answer(const Ptr<AsyncQuery>& q)
    {
        // The query must have its ids set and be started already. The response copies its id, name
        // and type and comes from the address in its packet, since the query refuses anything
        // else.
        ResponseSpec s;
        s.id = q->getId();
        s.qname = str(q->getQuery()._name);
        s.qtype = q->getQuery()._type;
        DnsPacket p;
        buildResponse(p, s);
        p.setAddress(q->getQuery()._queryPacket.getAddress());
        p.setPort(53);
        EXPECT_TRUE(q->handleResponse(p));
    }
    Ptr<TraceLines> sink;
    Ptr<ConcreteAsyncResolver> core;
    NullSender sender;
};

}  // namespace

TEST(ConcreteAsyncResolver, EqualLookupsShareOneQuery)
{
    Core c;
    Ptr<RecordingNotifier> n1 = c.lookupMx("Example.Test");
    Ptr<RecordingNotifier> n2 = c.lookupMx("example.test");
    Ptr<RecordingNotifier> other = c.lookupMx("other.test");
    // Three lookups but two queries, as the names are compared without regard to case.
    EXPECT_EQ(c.core->getCurrentQueryCount(), 2);
    Ptr<AsyncQuery> q = c.core->getQueryToStart();
    q->setIds(0, 1);
    q->start(&c.sender);
    // A query can be joined even after its packet has left, as long as it has not finished.
    Ptr<RecordingNotifier> n3 = c.lookupMx("EXAMPLE.test");   // joins the running query
    EXPECT_EQ(c.core->getCurrentQueryCount(), 2);
    c.answer(q);
    // One packet served three callers, and all of them got the same answer object.
    EXPECT_EQ(c.sender.sent.size(), 1u);
    for (auto n : {n1, n2, n3})
        EXPECT_EQ(n->answer().get(), n1->answer().get());
    EXPECT_EQ(n1->_successes + n2->_successes + n3->_successes, 3);
    EXPECT_EQ(other->calls(), 0);

    // Finished but not yet reported: a new lookup makes a new query, and the
    // late report of the old one leaves the new one joinable.
    Ptr<RecordingNotifier> n4 = c.lookupMx("example.test");
    // The finished query counts until it is reported: that one, other.test and the new query make
    // three.
    EXPECT_EQ(c.core->getCurrentQueryCount(), 3);
    // The old and the new query are equal as questions, so removing the old one must go by the
    // object itself. Otherwise the new one would be lost to later lookups.
    c.core->signalQueryFinished(q);
    Ptr<RecordingNotifier> n5 = c.lookupMx("example.test");
    // The last lookup joined the new query, which leaves it and other.test.
    EXPECT_EQ(c.core->getCurrentQueryCount(), 2);
    EXPECT_EQ(c.core->getActiveQueryCount(), 0);
}

TEST(ConcreteAsyncResolver, LimitOfQueriesInFlight)
{
    // With a limit of 0 lookups are accepted and queued, but none may start.
    Core c(0);
    c.lookupMx("a.test");
    c.lookupMx("b.test");
    // The try variant returns null at once where getQueryToStart() would wait.
    EXPECT_FALSE(c.core->tryGetQueryToStart());
    Ptr<AsyncQuery> taken[2];
    Ptr<FnThread> t = startThread([&] {
        taken[0] = c.core->getQueryToStart();
        taken[1] = c.core->getQueryToStart();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After 50 ms the thread must still be blocked in its first call.
    EXPECT_FALSE(taken[0]);
    List<IpAddrItem> l;
    addServers(l, {"127.0.0.1"});
    c.core->configure(l, 2, 5, true, false);   // the raised limit wakes the waiter
    ASSERT_TRUE(waitFor([&] { return static_cast<bool>(taken[1]); }));
    t->join();
    // Queries start in the order in which they were asked for.
    EXPECT_EQ(str(taken[0]->getQuery()._name), "a.test");
    EXPECT_EQ(str(taken[1]->getQuery()._name), "b.test");
    EXPECT_EQ(c.core->getActiveQueryCount(), 2);
    c.lookupMx("c.test");
    EXPECT_FALSE(c.core->tryGetQueryToStart());
    // Reporting a finished query frees its place under the limit; only then can the third one
    // start.
    c.core->signalQueryFinished(taken[0]);
    EXPECT_TRUE(c.core->tryGetQueryToStart());
}

TEST(ConcreteAsyncResolver, RoundRobinOverNameServers)
{
    Core c(100, {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    std::vector<std::string> first;
    for (int i = 0; i < 4; i++) {
        c.lookupMx(("n" + std::to_string(i) + ".test").c_str());
        Ptr<AsyncQuery> q = c.core->tryGetQueryToStart();
        q->setIds(0, static_cast<uint16_t>(i));
        q->start(&c.sender);
    }
    // The starting server moves on with each query, and the fourth wraps round to the first.
    EXPECT_EQ(c.sender.sent, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1"}));

    // The same servers again: the order restarts, the servers are kept.
    c.lookupMx("x.test");
    Ptr<AsyncQuery> q = c.core->tryGetQueryToStart();
    // Holding a reference keeps the old server object alive, so the pointer comparison below
    // cannot match a new object placed at the same address.
    Ptr<NameServer> kept = q->getQuery()._nameServers->_servers[0];
    List<IpAddrItem> l;
    addServers(l, {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    c.core->configure(l, 100, 5, true, false);
    c.lookupMx("y.test");
    Ptr<AsyncQuery> q2 = c.core->tryGetQueryToStart();
    EXPECT_EQ(q2->getQuery()._nameServers->_servers[0].get(), kept.get());
    c.sender.sent.clear();
    q2->setIds(0, 9);
    q2->start(&c.sender);
    // Four queries were already started, so an order that simply went on would not give the first
    // server here.
    EXPECT_EQ(c.sender.sent, std::vector<std::string>{"127.0.0.1"});
}

TEST(ConcreteAsyncResolver, ConfigureRefusals)
{
    Core c(100, {"127.0.0.1"});
    // Each case has exactly one bad argument, and the server list "one" names another address, so
    // a partly applied change could be seen afterwards.
    List<IpAddrItem> empty, one;
    addServers(one, {"127.0.0.2"});
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[&] { c.core->configure(empty, 1, 5, true, false); }, "No name servers configured"},
        {[&] { c.core->configure(one, -1, 5, true, false); }, "Illegal max. number of queries (-1)"},
        {[&] { c.core->configure(one, 1, 0, true, false); }, "Illegal response timeout (0s)"},
        {[&] { c.core->configure(one, 1, -3, true, false); }, "Illegal response timeout (-3s)"},
    };
    for (const Case& k : cases) {
        try {
            k.call();
            ADD_FAILURE() << "accepted: " << k.text;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), k.text);
        }
    }
    EXPECT_EQ(c.core->getQueryTimeout(), 5);
    c.lookupMx("a.test");
    c.core->tryGetQueryToStart()->start(&c.sender);
    EXPECT_EQ(c.sender.sent, std::vector<std::string>{"127.0.0.1"});

    // A name that cannot be asked fails the call; nothing is queued.
    std::string bad = std::string(64, 'l') + ".test";
    Ptr<RecordingNotifier> n(new RecordingNotifier());
    EXPECT_THROW(c.core->lookupA(bad.c_str(), nullptr, Ptr<Notifier<DnsInfo>>(n)), DnsPacket::LabelTooLongException);
    // Five labels of 50 with their dots and "test" make 5 * 51 + 4 = 259 characters. Each label is
    // legal, but the name exceeds the DNS limit of 255.
    std::string longName = "test";
    for (int i = 0; i < 5; ++i)
        longName = std::string(50, 'l') + "." + longName;
    EXPECT_THROW(c.core->lookupMx(longName.c_str(), nullptr, Ptr<Notifier<DnsInfo>>(n)),
                 DnsPacket::NameTooLongException);
    EXPECT_THROW(c.core->lookupMx("a..test", nullptr, Ptr<Notifier<DnsInfo>>(n)), DnsPacket::EmptyLabelException);
    // The one query is a.test from above. The refused names added none, and their notifier was not
    // called, as the exception already told the caller.
    EXPECT_EQ(c.core->getCurrentQueryCount(), 1);
    EXPECT_EQ(n->calls(), 0);
}

TEST(ConcreteAsyncResolver, ErrorLoggingAndSuppression)
{
    Core c;
    c.core->logError("first");
    List<IpAddrItem> l;
    addServers(l, {"127.0.0.1"});
    c.core->configure(l, 10, 5, false, false);
    // While logging is off, errors are only counted, with a notice at the 1st, the 500th and the
    // 1000th.
    for (int i = 0; i < 1000; i++)
        c.core->logError("hidden");
    c.core->configure(l, 10, 5, false, false);   // still off: counting goes on
    // This is error 1001 and writes nothing. Had the repeated configure() restarted the count,
    // another notice for 1 would appear.
    c.core->logError("hidden");
    EXPECT_EQ(c.sink->lines(), (std::vector<std::string>{"first", "1 error(s) not logged (logging disabled)",
                                                         "500 error(s) not logged (logging disabled)",
                                                         "1000 error(s) not logged (logging disabled)"}));
    c.core->configure(l, 10, 5, true, false);
    c.core->configure(l, 10, 5, false, false);   // on, then off: restarts at 1
    c.core->logError("hidden");
    EXPECT_EQ(c.sink->lines().back(), "1 error(s) not logged (logging disabled)");
}

TEST(ConcreteAsyncResolver, ResponseErrorsAndMismatchCounting)
{
    Core c;
    DnsPacket empty;
    // An invalid packet is reported with the sender's address only, so a packet without data
    // causes no trouble here.
    empty.setData(StringDsc());
    empty.setAddress(IpAddress(StringDsc("127.0.0.5")));
    c.core->logResponseError(DnsQuery::InvalidResponseException(), empty);
    EXPECT_EQ(c.sink->lines().back(), "Error in response from 127.0.0.5:Invalid response packet");
    DnsPacket p;
    p.setAddress(IpAddress(StringDsc("127.0.0.6")));
    c.core->logResponseError(DnsQuery::ResponseMismatchException(), p);
    // The mismatch was counted but not logged, as the last argument of configure() is still false.
    EXPECT_EQ(c.sink->lines().size(), 1u);
    List<IpAddrItem> l;
    addServers(l, {"127.0.0.1"});
    c.core->configure(l, 10, 5, true, true);
    c.core->logResponseError(DnsQuery::ResponseMismatchException(), p);
    // With mismatch logging on, the line also carries the packet's contents.
    EXPECT_EQ(c.sink->lines().back(), "Response packet doesn't match query; from 127.0.0.6\n" + str(p.toString()));
    // Both mismatches count, the one that was not logged included; the invalid packet does not.
    EXPECT_EQ(c.core->getMismatchedPackets(), 2u);
}

namespace {
// Exposes the dispatchers' shared receive-error rule.
class ErrorRule : public QueryDispatcher {
public:
    // The test calls only the rule, through the class name, so no dispatcher is ever run.
    void run() override {}
    using QueryDispatcher::receiveErrorEndsRun;
};
}  // namespace

TEST(QueryDispatcher, ReceiveErrorRule)
{
    Core c;
    int errors = 0;
    // On Linux 111 is "connection refused", which a datagram socket reports when nobody listens at
    // the server. It is logged but not counted, so a server that is down cannot end the
    // dispatcher.
    EXPECT_FALSE(ErrorRule::receiveErrorEndsRun(*c.core, IOException(SSTR("refused"), 111), errors));
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(c.sink->lines().back(), "Name server unreachable");
    IOException e(SSTR("recvfrom"), 5);
    // The counter is kept by the caller and passed to each call. Other errors are tolerated 51
    // times in a row; the 52nd ends the run.
    for (int i = 1; i <= 51; i++)
        EXPECT_FALSE(ErrorRule::receiveErrorEndsRun(*c.core, e, errors)) << i;
    EXPECT_TRUE(ErrorRule::receiveErrorEndsRun(*c.core, e, errors));
    EXPECT_EQ(c.sink->lines().back(), "Error receiving DNS response: " + str(e.toString()));
    std::set<uint16_t> ids;
    for (int i = 0; i < 64; i++)
        ids.insert(QueryDispatcher::randomId());
    // Among 65536 values, 64 draws seldom repeat, so room for three duplicates keeps the test
    // steady while a stuck or narrow generator still fails.
    EXPECT_GT(ids.size(), 60u);
}

// The generic lookup gives record lists for every type, A and MX included;
// lookupA and lookupMx give the typed answers.
TEST(ConcreteAsyncResolver, GenericLookupsGiveRecordLists)
{
    Core c;
    std::vector<Ptr<RecordingNotifier>> generic;
    for (int type : {TypeA, TypeMX, TypePTR, TypeTXT}) {
        Ptr<RecordingNotifier> n(new RecordingNotifier());
        c.core->lookup(type, "generic.test", nullptr, Ptr<Notifier<DnsInfo>>(n));
        generic.push_back(n);
    }
    Ptr<RecordingNotifier> typedA(new RecordingNotifier());
    c.core->lookupA("typed.test", nullptr, Ptr<Notifier<DnsInfo>>(typedA));
    Ptr<RecordingNotifier> typedMx = c.lookupMx("typed.test");
    // Four generic and two typed lookups make six queries. None is reported as finished, which
    // does no harm under the limit of 100.
    for (int i = 0; i < 6; ++i) {
        Ptr<AsyncQuery> q = c.core->getQueryToStart();
        ASSERT_TRUE(q);
        q->setIds(0, static_cast<uint16_t>(i + 1));
        q->start(&c.sender);
        c.answer(q);
    }
    for (const Ptr<RecordingNotifier>& n : generic) {
        ASSERT_EQ(n->_successes, 1);
        // A cast to the wrong class gives null, so this checks the kind of answer and not merely
        // that one arrived.
        EXPECT_TRUE(dynamic_cast<const GenericDnsInfo*>(n->answer().get()));
    }
    ASSERT_EQ(typedA->_successes, 1);
    EXPECT_TRUE(dynamic_cast<const ADnsInfo*>(typedA->answer().get()));
    ASSERT_EQ(typedMx->_successes, 1);
    EXPECT_TRUE(dynamic_cast<const MxDnsInfo*>(typedMx->answer().get()));
}
