/*
 * Puts the lender of connection leases under load from 50 threads. Source groups have a reserved
 * and possibly a maximum number of leases, and what the reservations leave of the total is shared
 * by all users. The first test freezes the threads while they hold their leases to compare exact
 * counts, the second lets them churn during reconfiguration and checks upper bounds. Both compare
 * dbgDump() with the dump of the fresh lender at the end, so a lease lost in the accounting shows
 * up. The last test races the first use of the shared SmtpInLimits instance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/ResourceLender.h"
#include "support/TestThread.h"

namespace {

// More than the total of 30, so some requests have to be refused. Divided by three, the threads
// split into 17 for A, 17 for B and 16 without a group.
constexpr int kThreads = 50;

Ptr<SourceGroup> group(const char* maximum, const char* reserved)
{
    Ptr<SourceGroup> g(new SourceGroup());
    if (maximum)
        g->set("max-smtp-in", maximum);
    g->set("reserved-smtp-in", reserved);
    return g;
}

// total 30; A reserves 10 of at most 12; B reserves 5: 15 unreserved.
Ptr<StringMap> scenario(const char* reservedA = "10")
{
    Ptr<StringMap> groups(new StringMap());
    groups->put("A", Ptr<Object>(group("12", reservedA)));
    groups->put("B", Ptr<Object>(group(nullptr, "5")));
    return groups;
}

// The lower-case "b" stands for group B, so the lookup by name is exercised with differing case as
// well.
const char* userOf(int thread)
{
    static const char* const users[] = {"A", "b", ""};
    return users[thread % 3];
}

// Waits for at least the value, so the counters used here must only ever grow.
void spinUntil(const std::atomic<int>& counter, int value)
{
    while (counter.load() < value)
        std::this_thread::yield();
}

// All threads ask at once and hold what they got until every thread has
// asked: the grants are exactly what the figures allow.
TEST(ResourceLenderMtTest, SimultaneousRequestsNeverOverGrant)
{
    Ptr<ResourceLender> lender(new ResourceLender());
    lender->configure(scenario(), 30);
    const String fresh = lender->dbgDump();

    // Everybody wants a lease of group A: exactly its maximum is granted.
    {
        std::atomic<int> ready{0}, asked{0}, granted{0}, refused{0};
        std::vector<Ptr<FnThread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(startThread([&] {
                ++ready;
                spinUntil(ready, kThreads);
                Ptr<Object> lease;
                try {
                    lease = lender->getLease("A");
                    ++granted;
                } catch (const LeaseUnavailableException& e) {
                    // Only a refusal with the text for A's own maximum is counted. Any other
                    // reason would leave the count below 38.
                    if (e.getMessage().equals("Connection limit (12) reached"))
                        ++refused;
                }
                ++asked;
                // Holding the lease until everybody has asked is essential: one returned early
                // could be granted again, and granted would exceed 12.
                spinUntil(asked, kThreads);
                if (lease)
                    lender->returnLease(lease);
            }));
        }
        for (auto& t : threads)
            t->join();
        // Ten leases come from the reservation and two from the shared part, which is not
        // exhausted at that point.
        EXPECT_EQ(12, granted.load());
        EXPECT_EQ(kThreads - 12, refused.load());
    }
    EXPECT_EQ(fresh, lender->dbgDump());

    // A, B and sources without a group at once: A keeps its reservation, B
    // its own, and the shared 15 go out exactly once.
    {
        std::atomic<int> ready{0}, asked{0}, checked{0};
        std::atomic<int> grantedPer[3] = {0, 0, 0};
        std::vector<Ptr<FnThread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop goes on changing it, while
            // the counters are shared by reference and outlive the threads, which are joined in
            // this block.
            threads.push_back(startThread([&, t] {
                ++ready;
                spinUntil(ready, kThreads);
                Ptr<Object> lease;
                try {
                    lease = lender->getLease(userOf(t));
                    ++grantedPer[t % 3];
                } catch (const LeaseUnavailableException&) {
                }
                ++asked;
                // The threads wait for the main thread here, so the lender stands still while its
                // figures are read.
                spinUntil(checked, 1);
                if (lease)
                    lender->returnLease(lease);
            }));
        }
        spinUntil(asked, kThreads);
        const int a = grantedPer[0], b = grantedPer[1], none = grantedPer[2];
        // Demand covers everything: A and B have enough threads to fill their reservations of 10
        // and 5, and the remaining requests exceed the shared 15.
        EXPECT_EQ(30, a + b + none);
        EXPECT_GE(a, 10);
        EXPECT_LE(a, 12);
        EXPECT_GE(b, 5);
        EXPECT_EQ(15, lender->getUnreservedUsed());
        EXPECT_EQ(a, lender->getInUse("a"));
        EXPECT_EQ(b, lender->getInUse("B"));
        EXPECT_EQ(none, lender->getInUse(""));
        EXPECT_FALSE(lender->leaseAvailable("B"));
        EXPECT_FALSE(lender->leaseAvailable(""));
        // Releases the waiting threads. The checks above are non-fatal, so this line is reached
        // even if one of them fails; otherwise the threads would spin forever.
        ++checked;
        for (auto& t : threads)
            t->join();
    }
    EXPECT_EQ(fresh, lender->dbgDump());
}

// Many threads take and return leases while another reconfigures and
// another dumps: the held leases never exceed A's maximum or the total.
TEST(ResourceLenderMtTest, ChurnWithReconfigureKeepsTheBounds)
{
    Ptr<ResourceLender> lender(new ResourceLender());
    // Reserving 12 for A instead of 10 shrinks the shared part from 15 to 13, so each switch moves
    // the boundary while leases are out.
    Ptr<StringMap> first = scenario("10"), second = scenario("12");
    lender->configure(first, 30);
    const String fresh = lender->dbgDump();

    std::atomic<int> heldA{0}, heldTotal{0}, violations{0}, done{0}, grants{0};
    std::vector<Ptr<FnThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(startThread([&, t] {
            const char* user = userOf(t);
            const bool isA = t % 3 == 0;
            for (int i = 0; i < 200; ++i) {
                Ptr<Object> lease;
                try {
                    lease = lender->getLease(user);
                } catch (const LeaseUnavailableException&) {
                    std::this_thread::yield();
                    continue;
                }
                ++grants;
                // Counted after the grant and taken back before the return, so the test's figures
                // never exceed what the lender has really given out, and a violation cannot be a
                // mere timing effect.
                if (++heldTotal > 30)
                    ++violations;
                if (isA && ++heldA > 12)
                    ++violations;
                std::this_thread::yield();
                if (isA)
                    --heldA;
                --heldTotal;
                lender->returnLease(lease);
            }
            ++done;
        }));
    }
    Ptr<FnThread> configurer = startThread([&] {
        // Goes on until the last worker has finished, so reconfiguration overlaps the whole churn.
        for (int i = 0; done.load() < kThreads; ++i) {
            lender->configure(i % 2 ? first : second, 30);
            if (lender->dbgDump().length == 0)
                ++violations;
            std::this_thread::yield();
        }
    });
    for (auto& t : threads)
        t->join();
    configurer->join();
    EXPECT_EQ(0, violations.load());
    // Without a single grant the bounds above would hold trivially.
    EXPECT_GT(grants.load(), 0);
    EXPECT_EQ(0, lender->getActiveCount());
    EXPECT_EQ(0, lender->getUnreservedUsed());
    // Either scenario may have been the last one applied, so the first is restored before the
    // dumps are compared.
    lender->configure(first, 30);
    EXPECT_EQ(fresh, lender->dbgDump());
}

TEST(ResourceLenderMtTest, ConcurrentFirstUseCreatesOneInstance)
{
    std::atomic<int> ready{0};
    // Sized up front so that each thread writes only its own element and needs no lock.
    std::vector<ResourceLender*> seen(kThreads);
    std::vector<Ptr<FnThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(startThread([&, t] {
            ++ready;
            spinUntil(ready, kThreads);
            seen[t] = SmtpInLimits::getInstance().get();
        }));
    }
    for (auto& t : threads)
        t->join();
    for (ResourceLender* p : seen)
        EXPECT_EQ(SmtpInLimits::getInstance().get(), p);
}

}  // namespace
