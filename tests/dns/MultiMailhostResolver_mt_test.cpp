// Mail-host lookups from many threads while dispatcher threads answer their
// sub-queries: every lookup is told once, with the hosts the walk builds.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "dns/MultiMailhostResolver.h"
#include "support/TestThread.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Keeps the address a query chose to ask, so that the made-up response can name it as its source.
class NoSend : public dns::DnsPacketSender {
public:
    void send(dns::DnsPacket& p) override { to = p.getAddress(); }
    IpAddress to;
};

// Takes queries from the core and answers each as its server would:
// d<i>.test has MX 10 a<i>.test, 10 b<i>.test; every host has 10.0.0.1.
void answerQueries(dns::ConcreteAsyncResolver& core)
{
    NoSend sender;
    // The loop has no exit of its own: it ends when a call in it throws, and the thread function
    // catches InterruptedException for that. Ids are 16 bits wide and wrap after 65535.
    for (uint16_t id = 1;; id++) {
        Ptr<dns::AsyncQuery> q = core.getQueryToStart();
        q->setIds(0, id);
        if (!q->start(&sender)) {
            std::string name = str(q->getQuery()._name);
            dns::DnsPacket r;
            r.SetId(id);
            r.AppendQuestion(q->getQuery()._type, name.c_str());
            dns::DnsPacket::ResourceRecord rr;
            rr._name = name.c_str();
            rr._ttl = 60;
            if (q->getQuery()._type == dns::TypeMX) {
                rr._type = dns::TypeMX;
                rr._preference = 10;
                for (const char* prefix : {"a", "b"}) {
                    // Puts the prefix in place of the leading d: d7.test gives a7.test and
                    // b7.test.
                    rr._data = (prefix + name.substr(1)).c_str();
                    r.AppendAnswer(rr);
                }
            } else {
                rr._type = dns::TypeA;
                rr._address = IpAddress(StringDsc("10.0.0.1"));
                r.AppendAnswer(rr);
            }
            // Patches the DNS header flags in place: 0x81 marks a response with recursion desired,
            // 0x80 recursion available and response code 0.
            r._data.wpointer()[2] = static_cast<char>(0x81);
            r._data.wpointer()[3] = static_cast<char>(0x80);
            r.setAddress(sender.to);
            r.setPort(53);
            q->handleResponse(r);
        }
        core.signalQueryFinished(q);
    }
}

class Counting : public Notifier<MailhostList> {
public:
    void notifySuccess(const Ptr<const MailhostList>& l) override
    {
        calls++;
        // answerQueries() gives a domain two MX hosts, so a lost or doubled host counts as wrong.
        if (l->Count() != 2)
            wrong++;
    }
    void notifyFailure(const std::exception&) override
    {
        calls++;
        wrong++;
    }
    std::atomic<int> calls{0}, wrong{0};
};

}  // namespace

TEST(MultiMailhostResolverMt, ConcurrentLookupsAreToldOnce)
{
    MultiMailhostResolver front(nullptr);
    List<IpAddrItem> servers, none;
    servers.Append(new IpAddrItem(IpAddress(StringDsc("127.0.0.1"))));
    front.asyncResolver().configure(servers, 8, 5, true, false);
    front.setConfig(Ptr<MailhostResolver::Config>(
        new MailhostResolver::Config(Ptr<const StringSet>(new StringSet()), none, true)));
    std::vector<Ptr<FnThread>> dispatchers;
    for (int i = 0; i < 3; i++)
        dispatchers.push_back(startThread([&front] {
            try {
                answerQueries(front.asyncResolver());
            } catch (const InterruptedException&) {
            }
        }));
    std::vector<Ptr<Counting>> notifiers;
    // One notifier per lookup, so that a second report shows as a count of 2 there instead of
    // hiding in a total.
    for (int i = 0; i < 600; i++)
        notifiers.push_back(new Counting());
    std::vector<Ptr<FnThread>> callers;
    for (int t = 0; t < 4; t++)
        callers.push_back(startThread([&, t] {
            // Thread 1 takes 1, 5, 9 up to 597, so no two callers share a notifier. As 40 is a
            // multiple of 4, a name also stays with one thread, which asks it 15 times: d1.test at
            // i = 1, 41, 81 and so on.
            for (int i = t; i < 600; i += 4) {
                std::string name = "d" + std::to_string(i % 40) + ".test";
                front.lookupMailhosts(name.c_str(), Ptr<Notifier<MailhostList>>(notifiers[static_cast<size_t>(i)]), nullptr);
            }
        }));
    for (auto& c : callers)
        c->join();
    for (auto& n : notifiers) {
        // The callers have ended, but their lookups may still be waiting for a dispatcher.
        ASSERT_TRUE(waitFor([&] { return n->calls.load() > 0; }));
        EXPECT_EQ(n->calls.load(), 1);
        EXPECT_EQ(n->wrong.load(), 0);
    }
    // Open queries finish through the dispatchers, so these are interrupted after the count has
    // reached 0.
    ASSERT_TRUE(waitFor([&] { return front.asyncResolver().getCurrentQueryCount() == 0; }));
    for (auto& d : dispatchers) {
        d->interrupt();
        d->join();
    }
}
