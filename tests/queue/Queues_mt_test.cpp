// Many producers entering recipients while the registry is purged: every
// recipient ends up in exactly one queue, and purge never removes a domain
// that a lookup is using.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "queue/QueueFixture.h"
#include "queue/Queues.h"
#include "queue/RegistryFixture.h"

namespace {

TEST(RegistryMtTest, ConcurrentEntryAndPurgeLoseNothing)
{
    ConfigDir dir;
    Ptr<OvConfig> config = loadTestConfig(dir, registryConfigText());
    PublishedConfig published(config);
    {
        Queues registry;
        Ptr<Message> message = makeMessage(100, 1);
        const int threads = 8;
        const int perThread = 400;
        std::atomic<bool> done{false};
        std::thread purger([&] {
            while (!done.load())
                registry.purge();
        });
        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t) {
            producers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    List<Recipient> list;
                    std::string a = "r" + std::to_string(i) + "@D" + std::to_string((i + t) % 20) + ".test";
                    std::string b = "s" + std::to_string(i) + "@d" + std::to_string(i % 20) + ".TEST";
                    addRecipients(list, message, {a.c_str(), b.c_str()});
                    registry.route(list, Ptr<const OvConfig>(config), 0);
                    EXPECT_TRUE(list.IsEmpty());
                }
            });
        }
        for (auto& p : producers)
            p.join();
        done = true;
        purger.join();
        clearAllSchedules();
        registry.purge();
        EXPECT_EQ(threads * perThread * 2, registry.getTotals(0).getRcptCount());
        EXPECT_EQ(20, registry.getQueueCount());
        int sum = 0;
        Monitor::Synchronizer sync(registry);
        for (AbstractDomain* d = registry.dbgNextDomainL(nullptr); d; d = registry.dbgNextDomainL(d)) {
            Monitor::Synchronizer ds(*d);
            sum += d->getRcptCountL();
        }
        EXPECT_EQ(threads * perThread * 2, sum);
    }
    clearAllSchedules();
}

}  // namespace
