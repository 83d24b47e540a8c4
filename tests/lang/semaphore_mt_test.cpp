#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lang/Semaphore.h"
#include "support/TestThread.h"

namespace {

// A semaphore that counts the threads that announced themselves (under its
// monitor) right before acquire(): once the count shows n, n threads wait.
struct CountingSemaphore : public Semaphore {
    explicit CountingSemaphore(int32_t n) : Semaphore(n) {}
    int entered = 0;

    void announcedAcquire()
    {
        Monitor::Synchronizer sync(*this);
        ++entered;
        acquire();
    }
    bool waitEntered(int n)
    {
        return waitFor([&] {
            Monitor::Synchronizer sync(*this);
            return entered == n;
        });
    }
};

TEST(SemaphoreTest, Construction)
{
    try {
        Semaphore s(-1);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        String m = e.getMessage();
        EXPECT_EQ(std::string(m.pointer, m.length), "Negative number of semaphore permits");
    }
    Ptr<Semaphore> zero(new Semaphore(0));
    EXPECT_FALSE(zero->tryAcquire());
    zero->release();
    zero->release();   // no upper bound
    EXPECT_EQ(zero->availablePermits(), 2);
    EXPECT_TRUE(zero->tryAcquire());
    EXPECT_EQ(zero->availablePermits(), 1);
}

TEST(SemaphoreMtTest, ThirdAcquireBlocksUntilRelease)
{
    Ptr<CountingSemaphore> s(new CountingSemaphore(2));
    s->acquire();
    s->acquire();
    EXPECT_EQ(s->availablePermits(), 0);
    std::atomic<bool> got(false);
    Ptr<FnThread> t = startThread([&] {
        s->announcedAcquire();
        got = true;
    });
    ASSERT_TRUE(s->waitEntered(1));
    EXPECT_FALSE(got.load());
    EXPECT_EQ(s->availablePermits(), 0);
    s->release();
    t->join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(s->availablePermits(), 0);
}

TEST(SemaphoreMtTest, InterruptedWaiterPassesTheWakeUpOn)
{
    Ptr<CountingSemaphore> s(new CountingSemaphore(0));
    std::atomic<bool> firstInterrupted(false), firstGot(false), secondGot(false);
    Ptr<FnThread> first = startThread([&] {
        try {
            s->announcedAcquire();
            firstGot = true;
        } catch (const InterruptedException&) {
            firstInterrupted = true;
        }
    });
    ASSERT_TRUE(s->waitEntered(1));
    Ptr<FnThread> second = startThread([&] {
        s->announcedAcquire();
        secondGot = true;
    });
    ASSERT_TRUE(s->waitEntered(2));

    {
        // The first waiter is interrupted, then the release picks it: it
        // stays at the head of the waiter list until it has the monitor back,
        // which the test holds. Its wake-up must reach the second waiter.
        // (Interrupting after the release would let the first waiter take
        // the permit if it resumed before the interruption came.)
        Monitor::Synchronizer sync(*s);
        first->interrupt();
        s->release();
    }
    first->join();
    bool passedOn = waitFor([&] { return secondGot.load(); });
    if (!passedOn)
        s->release();   // let the test end
    second->join();
    EXPECT_TRUE(passedOn);
    EXPECT_TRUE(firstInterrupted.load());
    EXPECT_FALSE(firstGot.load());
    EXPECT_TRUE(secondGot.load());
    EXPECT_EQ(s->availablePermits(), 0);
}

TEST(SemaphoreMtTest, InterruptedWaiterLeavesCountUnchanged)
{
    Ptr<CountingSemaphore> s(new CountingSemaphore(0));
    std::atomic<bool> interrupted(false);
    Ptr<FnThread> t = startThread([&] {
        try {
            s->announcedAcquire();
        } catch (const InterruptedException&) {
            interrupted = true;
        }
    });
    ASSERT_TRUE(s->waitEntered(1));
    t->interrupt();
    t->join();
    EXPECT_TRUE(interrupted.load());
    EXPECT_EQ(s->availablePermits(), 0);
    s->release();
    EXPECT_EQ(s->availablePermits(), 1);
}

TEST(SemaphoreMtTest, PermitsBoundTheHolders)
{
    // Six threads share two permits; nobody wakes too early (more than two
    // inside) and no wake-up is lost (every thread gets through).
    constexpr int kThreads = 6, kRounds = 200;
    Ptr<Semaphore> s(new Semaphore(2));
    std::atomic<int> inside(0), most(0), finished(0);
    std::vector<Ptr<FnThread>> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.push_back(startThread([&] {
            for (int r = 0; r < kRounds; ++r) {
                s->acquire();
                int n = ++inside;
                int m = most.load();
                while (n > m && !most.compare_exchange_weak(m, n)) {
                }
                std::this_thread::yield();
                --inside;
                s->release();
            }
            ++finished;
        }));
    }
    bool allThrough = waitFor([&] { return finished.load() == kThreads; }, 10000);
    for (auto& t : threads) {
        if (!allThrough)
            t->interrupt();   // a thread whose wake-up was lost waits in no list
        t->join();
    }
    EXPECT_TRUE(allThrough);
    EXPECT_LE(most.load(), 2);
    EXPECT_GE(most.load(), 1);
    if (allThrough) {
        EXPECT_EQ(s->availablePermits(), 2);
    }
}

}  // namespace
