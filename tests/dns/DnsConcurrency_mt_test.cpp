// Many threads looking names up through the answer cache and the resolver
// core while several dispatcher threads answer, and the cache is purged
// and cleared meanwhile: every lookup is told exactly once, correctly.
#include <gtest/gtest.h>

#include <atomic>

#include "dns/AsyncToSyncResolver.h"
#include "dns/CachingResolver.h"
#include "dns/ConcreteAsyncResolver.h"
#include "dns/DnsTestUtil.h"
#include "lib/status.h"
#include "support/TestThread.h"

using namespace dns;

namespace {

// Answers each query it starts at once, as the server it was sent to.
class AnsweringSender : public DnsPacketSender {
public:
    // Nothing is transmitted; the packet is kept so that dispatch can read which server the query
    // chose.
    void send(DnsPacket& p) override { last = p; }
    DnsPacket last;
};

// Has no normal return: the loop ends when an InterruptedException leaves it, which the thread
// body in the test catches.
void dispatch(ConcreteAsyncResolver& core, int number)
{
    AnsweringSender sender;
    for (uint16_t id = 1;; id++) {
        Ptr<AsyncQuery> q = core.getQueryToStart();
        q->setIds(number, id);
        // A true result skips the reply and goes straight to signalQueryFinished.
        if (!q->start(&sender)) {
            ResponseSpec s;
            s.id = id;
            s.qname = str(q->getQuery()._name);
            s.qtype = q->getQuery()._type;
            if (s.qname.rfind("nx", 0) == 0)
                s.rcode = 3;
            else
                s.answers = {{s.qname, TypeA, 60, "192.0.2." + std::to_string(s.qname.size())}};
            DnsPacket r;
            buildResponse(r, s);
            // The reply must carry the address and port the query was sent to, or it would be
            // ignored as a mismatch.
            r.setAddress(sender.last.getAddress());
            r.setPort(53);
            q->handleResponse(r);
        }
        core.signalQueryFinished(q);
    }
}

}  // namespace

TEST(DnsConcurrency, LookupsFromManyThreadsAreToldExactlyOnce)
{
    Ptr<ConcreteAsyncResolver> core(new ConcreteAsyncResolver(nullptr));
    List<IpAddrItem> servers;
    servers.Append(new IpAddrItem(IpAddress(StringDsc("127.0.0.1"))));
    servers.Append(new IpAddrItem(IpAddress(StringDsc("127.0.0.2"))));
    // At most 3 queries and a time-out of 5 seconds.
    core->configure(servers, 3, 5, true, false);
    CachingResolver cache(*core, nullptr);
    cache.setMinTtl(1);

    std::vector<Ptr<FnThread>> dispatchers;
    // The index is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < 3; i++)
        dispatchers.push_back(startThread([&core, i] {
            try {
                dispatch(*core, i);
            } catch (const InterruptedException&) {
            }
        }));

    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    Ptr<FnThread> janitor = startThread([&] {
        while (!stop) {
            cache.purgeExpired();
            // This name is among those being looked up, so its entry disappears while askers use
            // it.
            cache.clearCache("n3.test");
            (void)cache.getCachedCount();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<Ptr<FnThread>> askers;
    // Sized before the threads start. Each asker appends only to its own list, and the lists are
    // read after the joins, so they need no lock.
    std::vector<std::vector<Ptr<RecordingNotifier>>> told(6);
    for (int t = 0; t < 6; t++)
        askers.push_back(startThread([&, t] {
            AsyncToSyncResolver sync(cache);
            for (int i = 0; i < 300; i++) {
                // Names repeat within and across threads, so lookups meet in the cache: i = 7
                // gives "nx7.test", i = 30 gives "n7.test".
                std::string name = (i % 7 == 0 ? "nx" : "n") + std::to_string(i % 23) + ".test";
                // Odd threads only collect notifiers, to be checked later; even ones wait for each
                // answer and check it at once.
                if (t % 2) {
                    Ptr<RecordingNotifier> n(new RecordingNotifier());
                    cache.lookupA(name.c_str(), nullptr, Ptr<Notifier<DnsInfo>>(n));
                    told[static_cast<size_t>(t)].push_back(n);
                } else {
                    Ptr<const DnsInfo> a = sync.LookupA(name.c_str());
                    bool nx = name[1] == 'x';
                    if (a->GetStatus() != (nx ? StatusDnsNameError : 0u))
                        wrong++;
                    // The TTL must read 60 for a cached answer as well as a fresh one.
                    if (!nx && str(a->toString()) != "[192.0.2." + std::to_string(name.size()) + "] ttl=60")
                        wrong++;
                }
            }
        }));
    for (auto& a : askers)
        a->join();
    for (auto& list : told)
        for (auto& n : list) {
            // Joining the askers shows only that their lookups were issued; the notifications may
            // still be on their way.
            ASSERT_TRUE(waitFor([&] { return n->calls() > 0; }));
            EXPECT_EQ(n->calls(), 1);
        }
    stop = true;
    janitor->join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(waitFor([&] { return core->getCurrentQueryCount() == 0; }));
    for (auto& d : dispatchers) {
        // Interrupted last, once no query is left, since the lookups above need running
        // dispatchers to be answered.
        d->interrupt();
        d->join();
    }
}
