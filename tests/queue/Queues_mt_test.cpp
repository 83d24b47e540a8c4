// Many producers entering recipients while the registry is purged: every
// recipient ends up in exactly one queue, and purge never removes a domain
// that a lookup is using. Purge and reload never keep a recipient of another
// domain waiting while one domain's monitor is held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "queue/QueueFixture.h"
#include "queue/Queues.h"
#include "queue/RegistryFixture.h"

namespace {

using RegistryMtTest = RegistryFixture;

TEST_F(RegistryMtTest, ConcurrentEntryAndPurgeLoseNothing)
{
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

TEST_F(RegistryMtTest, PurgeAndReloadWaitForNoBusyDomainUnderTheRegistryLock)
{
    Ptr<Message> message = makeMessage(100, 1);
    Ptr<ConcreteEmailQueue> busy = registry.getQueue(SSTR("busy.test"), SSTR(""));
    // Idle domains for the purge to drop, one of them queued to again.
    for (const char* d : {"idle1.test", "idle2.test", "known.test"})
        registry.getQueue(StringDsc(d), SSTR(""));
    struct Case {
        const char* what;
        std::function<void()> work;
        const char* rcpt;
    };
    const Case cases[] = {
        {"purge, known domain", [&] { registry.purge(); }, "x@known.test"},
        {"purge, new domain", [&] { registry.purge(); }, "x@new1.test"},
        {"reload, new domain", [&] { registry.updateSettings(Ptr<const OvConfig>(config)); }, "x@new2.test"},
        {"reload, known domain", [&] { registry.updateSettings(Ptr<const OvConfig>(config)); }, "x@idle1.test"},
    };
    for (const Case& c : cases) {
        std::atomic<bool> entered{false};
        busy->getDomain().lock();
        std::thread worker(c.work);
        // Let the work reach the busy domain.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::thread sender([&] {
            List<Recipient> list;
            addRecipients(list, message, {c.rcpt});
            registry.route(list, Ptr<const OvConfig>(config), 0);
            entered = true;
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!entered.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bool enteredWhileBusy = entered.load();
        busy->getDomain().unlock();
        sender.join();
        worker.join();
        EXPECT_TRUE(enteredWhileBusy) << c.what;
    }
    // Nothing was lost: each recipient is queued once.
    EXPECT_EQ(4, registry.getTotals(0).getRcptCount());
}

}  // namespace
