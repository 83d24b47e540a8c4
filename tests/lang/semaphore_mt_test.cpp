#include <gtest/gtest.h>

#include <atomic>
#include <string>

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
        // The release wakes the first waiter, which is interrupted before it
        // can run: its permit must reach the second waiter.
        Monitor::Synchronizer sync(*s);
        s->release();
        first->interrupt();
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

}  // namespace
