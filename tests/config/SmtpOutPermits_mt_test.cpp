/*
 * Puts the outgoing permit counter under contention from many threads. One test holds permits
 * while the main thread inspects the counts, one acquires and releases them while the limits are
 * being replaced, and one races to obtain the process-wide instance. Atomic counters serve as
 * start and stop gates and carry the results back to the main thread. Workers are joined before
 * the final checks, so a count left above zero means a lost release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/SmtpOutPermits.h"
#include "support/TestThread.h"

namespace {

constexpr int kThreads = 50;

Ptr<DomainPatternMap> limitFor(const char* pattern, const char* value)
{
    DomainPatternMapBuilder<MxConnectionLimit> builder;
    builder.getEntry(pattern)->set(value, nullptr);
    return builder.getMap();
}

// Waits without a lock or timeout. The counters passed in only grow, so a thread that looks late
// still sees the condition met.
void spinUntil(const std::atomic<int>& counter, int value)
{
    while (counter.load() < value)
        std::this_thread::yield();
}

// All threads ask at once for the same mail exchanger from two source
// addresses, writing its name in different cases: each address gets exactly
// the limit.
TEST(SmtpOutPermitsMtTest, SimultaneousRequestsNeverOverGrant)
{
    Ptr<SmtpOutPermits> permits(new SmtpOutPermits());
    permits->configure(limitFor("*.example.com", "7"));
    const IpAddress sources[2] = {IpAddress("192.0.2.1"), IpAddress("192.0.2.2")};
    const char* const names[2] = {"mx.example.com", "MX.Example.Com"};

    // Three gates: ready starts all requests together, asked tells the main thread that every
    // request has an answer, and checked keeps permits out until the counts have been read.
    std::atomic<int> ready{0}, asked{0}, checked{0}, refused{0};
    std::atomic<int> granted[2] = {0, 0};
    std::vector<Ptr<FnThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(startThread([&, t] {
            ++ready;
            spinUntil(ready, kThreads);
            Ptr<Object> permit;
            try {
                // t = 0 to 3 covers the four pairs of address and spelling. Of 50 threads 25 use
                // each address: 7 are granted and 18 refused, giving 36 refusals in total.
                permit = permits->acquirePermit(sources[t % 2], names[(t / 2) % 2]);
                ++granted[t % 2];
            } catch (const PermitUnavailableException& e) {
                if (e.getMessage().equals("Connection limit (7) reached"))
                    ++refused;
            }
            // Counted after a refusal as well; otherwise the main thread would wait forever for 50
            // answers.
            ++asked;
            spinUntil(checked, 1);
            // A refused thread still holds a null permit here, which releasePermit accepts and
            // ignores.
            permits->releasePermit(permit);
        }));
    }
    spinUntil(asked, kThreads);
    EXPECT_EQ(7, granted[0].load());
    EXPECT_EQ(7, granted[1].load());
    EXPECT_EQ(kThreads - 14, refused.load());
    // One entry per source address: the two spellings of the name share an entry.
    EXPECT_EQ(2, permits->getActiveCount());
    EXPECT_EQ(7, permits->getInUse(sources[0], "mx.EXAMPLE.com"));
    ++checked;
    for (auto& t : threads)
        t->join();
    EXPECT_EQ(0, permits->getActiveCount());
}

// Acquire and release from many threads while the limit changes between 3
// and 7: never more than 7 permits out for the key, and all come back.
TEST(SmtpOutPermitsMtTest, ChurnWithReconfigureKeepsTheBound)
{
    Ptr<SmtpOutPermits> permits(new SmtpOutPermits());
    Ptr<DomainPatternMap> seven = limitFor("[*.]example.com", "7"), three = limitFor("[*.]example.com", "3");
    permits->configure(seven);
    const IpAddress source("10.1.2.3");

    std::atomic<int> held{0}, violations{0}, done{0}, grants{0};
    std::vector<Ptr<FnThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(startThread([&, t] {
            const char* name = t % 2 ? "example.com" : "EXAMPLE.COM";
            for (int i = 0; i < 200; ++i) {
                Ptr<Object> permit;
                try {
                    permit = permits->acquirePermit(source, name);
                } catch (const PermitUnavailableException&) {
                    std::this_thread::yield();
                    // A refused attempt uses up one of the 200 rounds, so the loop ends even when
                    // permits are scarce.
                    continue;
                }
                ++grants;
                // held rises after the acquire and falls before the release, so it never exceeds
                // the number of permits really out. A value above 7 is thus a true violation. The
                // bound stays 7 while the limit is 3, because lowering it does not revoke permits.
                if (++held > 7)
                    ++violations;
                std::this_thread::yield();
                --held;
                permits->releasePermit(permit);
            }
            ++done;
        }));
    }
    Ptr<FnThread> configurer = startThread([&] {
        for (int i = 0; done.load() < kThreads; ++i) {
            // Starts with the lower limit and alternates. The dump runs alongside the changes to
            // read the tables while they are in use.
            permits->configure(i % 2 ? seven : three);
            if (permits->dbgDump().length == 0)
                ++violations;
            std::this_thread::yield();
        }
    });
    for (auto& t : threads)
        t->join();
    // Joined last: this thread stops only when all 50 workers have reported done.
    configurer->join();
    EXPECT_EQ(0, violations.load());
    // Without at least one grant the bound would hold trivially.
    EXPECT_GT(grants.load(), 0);
    EXPECT_EQ(0, permits->getActiveCount());
}

TEST(SmtpOutPermitsMtTest, ConcurrentFirstUseCreatesOneInstance)
{
    std::atomic<int> ready{0};
    std::vector<SmtpOutPermits*> seen(kThreads);
    std::vector<Ptr<FnThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(startThread([&, t] {
            ++ready;
            spinUntil(ready, kThreads);
            // Each thread writes only its own slot, so the vector needs no lock; it is read after
            // the joins.
            seen[t] = SmtpOutPermits::getInstance().get();
        }));
    }
    for (auto& t : threads)
        t->join();
    for (SmtpOutPermits* p : seen)
        EXPECT_EQ(SmtpOutPermits::getInstance().get(), p);
}

}  // namespace
