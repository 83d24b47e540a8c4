/*
 * Checks deadlines, the recursive mutex, the condition variable and the monitor, mostly from one
 * thread. WaitingTime is tested first with fixed clock values and then with the real clock, since
 * the timed waits further down rely on it. The lock tests read the hold count through
 * getLockCountL() after successes and failures alike, because an operation that fails or waits
 * must leave the caller with the holds it had. Where a second thread is needed, a plain
 * std::thread is started and joined before its results are read.
 */
#include <gtest/gtest.h>

#include <errno.h>

#include <cstring>
#include <string>
#include <thread>

#include "lang/Monitor.h"
#include "lang/Mutex.h"
#include "lang/StringParser.h"

namespace {

std::string text(const String& s)
{
    return std::string(s.pointer, s.length);
}

TEST(WaitingTimeTest, DeadlineArithmetic)
{
    // 1500 ms from 10.800000 s expires at 12.300000 s.
    WaitingTime t = WaitingTime::fromStart(10, 800000, 1500);
    EXPECT_TRUE(t.isDefinite());
    // 800000 + 500000 microseconds make 1300000, so one second is carried: 10 + 1 + 1 = 12, with
    // 300000 left over.
    EXPECT_EQ(t.getSeconds(), 12);
    EXPECT_EQ(t.getMicroseconds(), 300000);

    // Carry into the seconds exactly at 1000000 microseconds.
    WaitingTime c = WaitingTime::fromStart(5, 999000, 1);
    EXPECT_EQ(c.getSeconds(), 6);
    EXPECT_EQ(c.getMicroseconds(), 0);

    struct Case {
        int64_t sec;
        int32_t usec;
        int32_t left;
    } cases[] = {
        {10, 800000, 1500}, {11, 300000, 1000}, {12, 299500, 0},
        // The microsecond part truncates toward zero: -0.5 ms counts as 0.
        {11, 300500, 1000}, {12, 300000, 0}, {13, 0, 0}, {100, 0, 0},
    };
    // Seconds and microseconds are subtracted separately: at 10.800000 that is 2 * 1000 - 500 =
    // 1500. At 13.0 the result would be -700 and is raised to 0.
    for (const Case& k : cases)
        EXPECT_EQ(t.timeLeftAt(k.sec, k.usec), k.left) << k.sec << "." << k.usec;

    struct timespec ts = t.asTimespec();
    EXPECT_EQ(ts.tv_sec, 12);
    // 300000 microseconds times 1000 gives the nanoseconds.
    EXPECT_EQ(ts.tv_nsec, 300000000L);
}

TEST(WaitingTimeTest, EveryConfiguredTimeValueIsAWaitTheIntTakes)
{
    // Time values as the configuration reads them, up to its largest.
    const struct {
        const char* value;
        int32_t milliseconds;
    } cases[] = {
        {"0", 0},
        {"1", 1000},
        {"5m", 300000},
        {"2147483s", 2147483000},
        {"2147484s", INT32_MAX},
        {"25d", INT32_MAX},
        {"4w", INT32_MAX},
        {"2147483647s", INT32_MAX},
    };
    for (const auto& k : cases) {
        StringParser parser{StringDsc(k.value)};
        // A bare number counts as seconds. 2147483 s is 2147483000 ms and still fits 32 bits;
        // 2147484 s would exceed INT32_MAX and is held there, as is 25d with 2160000000 ms.
        const int32_t ms = timeoutMilliseconds(parser.scanTimeInterval());
        EXPECT_EQ(ms, k.milliseconds) << k.value;
        // The deadline lies that far ahead.
        WaitingTime deadline = WaitingTime::fromStart(1000, 0, ms);
        // Even the largest wait must come back unchanged, so the deadline arithmetic may not
        // overflow on INT32_MAX.
        EXPECT_EQ(deadline.timeLeftAt(1000, 0), k.milliseconds) << k.value;
    }
    // A negative interval becomes 0, because WaitingTime refuses negative milliseconds, as the
    // next test shows.
    EXPECT_EQ(timeoutMilliseconds(-1), 0);
    EXPECT_EQ(timeoutMilliseconds(INT64_MAX), INT32_MAX);
}

TEST(WaitingTimeTest, ClockAndIndefinite)
{
    WaitingTime now(0);
    EXPECT_TRUE(now.expired());
    EXPECT_EQ(now.timeLeft(), 0);
    WaitingTime later(100000);
    EXPECT_FALSE(later.expired());
    // Leaves one second for a slow machine between creating the deadline and reading it.
    EXPECT_GT(later.timeLeft(), 99000);
    EXPECT_LE(later.timeLeft(), 100000);

    WaitingTime never = WaitingTime::indefinite();
    EXPECT_FALSE(never.isDefinite());
    EXPECT_FALSE(never.expired());
    EXPECT_FALSE(WaitingTime().isDefinite());
    try {
        never.timeLeft();
        // FAIL records the failure and returns instead of throwing, so the handler below runs only
        // for the expected exception.
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(text(e.getMessage()), "timeLeft invoked for indefinite time");
    }
    try {
        never.asTimespec();
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(text(e.getMessage()), "asTimespec invoked for indefinite time");
    }
    try {
        WaitingTime bad(-1);
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_EQ(text(e.getMessage()), "`msec >= 0' false; msec=-1");
    }
}

TEST(MutexTest, RecursiveHoldCount)
{
    Mutex m;
    EXPECT_EQ(m.getLockCountL(), 0);
    m.lock();
    m.lock();
    // The owner's tryLock succeeds and adds a hold, so it needs an unlock of its own.
    EXPECT_TRUE(m.tryLock());
    EXPECT_EQ(m.getLockCountL(), 3);
    m.unlock();
    m.unlock();
    m.unlock();
    EXPECT_EQ(m.getLockCountL(), 0);
    {
        Mutex::Guard g(m);
        EXPECT_EQ(m.getLockCountL(), 1);
        // After an early release the destructor must not unlock again; with a count of 0 that
        // would be an assertion.
        g.release();
        EXPECT_EQ(m.getLockCountL(), 0);
    }
    EXPECT_EQ(m.getLockCountL(), 0);
}

TEST(MutexTest, UnlockWithoutHoldIsAssertion)
{
    Mutex m;
    try {
        m.unlock();
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_EQ(text(e.getMessage()), "`_lockCount > 0' false; _lockCount=0");
        EXPECT_STREQ(e.getFile(), "src/lang/Mutex.cpp");
        std::string what = e.what();
        // rfind with position 0 tests for a prefix, which leaves the source line after the colon
        // open.
        EXPECT_EQ(what.rfind("Assertion failure: `_lockCount > 0' false; _lockCount=0 at src/lang/Mutex.cpp:", 0), 0u)
            << what;
    }
    EXPECT_EQ(m.getLockCountL(), 0);
}

TEST(MutexTest, FailedUnlockThrowsMutexRuntimeException)
{
    // Another thread's unlock of a held recursive mutex fails with EPERM.
    Mutex m;
    m.lock();
    // The thread writes these strings and the test reads them after join(), so they need no lock.
    std::string what, message, toString;
    std::thread other([&] {
        try {
            m.unlock();
        } catch (const RuntimeException& e) {
            what = e.what();
            message = text(e.getMessage());
            toString = text(e.toString());
        }
    });
    other.join();
    // Status 1 is the number of EPERM on Linux.
    EXPECT_EQ(what, "Mutex error: mutex unlock failure, status = 1");
    EXPECT_EQ(message, what);
    EXPECT_EQ(toString, what);
    EXPECT_EQ(m.getLockCountL(), 1);   // restored: still held once
    m.unlock();
}

// The DeathTest suffix makes googletest run this suite before the others, which matters because
// forking is unreliable once threads exist.
TEST(MutexDeathTest, DestroyingHeldMutexDies)
{
    // The statement runs in a child process, so the held mutex and the abort do not touch this
    // one. Status 16 is EBUSY on Linux.
    EXPECT_DEATH(
        {
            Mutex* m = new Mutex;
            m->lock();
            delete m;
        },
        "\\*\\*\\* Fatal exception:\n\\*\\*\\* Mutex error: mutex destroy failure, status = 16");
}

TEST(CondVarTest, TimedWaitExpires)
{
    Mutex m;
    CondVar cv(m);
    // Declared last, so it unlocks before the condition variable and the mutex are destroyed.
    Mutex::Guard g(m);
    EXPECT_FALSE(cv.wait(WaitingTime(20)));
    // The mutex is taken back even when the wait times out.
    EXPECT_EQ(m.getLockCountL(), 1);
}

TEST(MonitorTest, MisuseWithoutOwnership)
{
    Monitor mon;
    EXPECT_FALSE(mon.ownedByCurrentThread());
    // All three operations need the monitor's ownership; the number in the failure message tells
    // which one did not throw.
    for (int op = 0; op < 3; ++op) {
        try {
            if (op == 0)
                mon.notify();
            else if (op == 1)
                mon.notifyAll();
            else
                mon.wait();
            FAIL() << op;
        } catch (const IllegalMonitorStateException& e) {
            EXPECT_EQ(text(e.getMessage()), "Monitor not owned by this thread");
        }
    }
    Monitor::Synchronizer sync(mon);
    EXPECT_TRUE(mon.ownedByCurrentThread());
    EXPECT_EQ(mon.getMutex().getLockCountL(), 1);   // the probe left no hold
    try {
        mon.wait(-1);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(text(e.getMessage()), "Negative timeout specified");
    }
    mon.notify();   // no waiter: nothing happens
    mon.notifyAll();
}

TEST(MonitorTest, TimedWaitReturnsWithHoldsRestored)
{
    Monitor mon;
    Monitor::Synchronizer outer(mon);
    Monitor::Synchronizer inner(mon);
    mon.wait(20L);
    // The wait ends with both holds in place, so the two Synchronizers can each unlock once.
    EXPECT_EQ(mon.getMutex().getLockCountL(), 2);
    mon.wait(WaitingTime(10));
    EXPECT_EQ(mon.getMutex().getLockCountL(), 2);
}

TEST(MonitorTest, WaitOnForeignThreadIsAssertion)
{
    // A thread the library did not start has no Thread object.
    Monitor mon;
    std::string message;
    int count = -1;
    std::thread other([&] {
        Monitor::Synchronizer sync(mon);
        // The exception is caught inside the thread, since one leaving a std::thread's function
        // ends the whole process.
        try {
            mon.wait(10L);
        } catch (const AssertionError& e) {
            message = text(e.getMessage());
        }
        // Read while sync still holds the monitor, so 1 means that the failed wait neither lost
        // nor added a hold.
        count = mon.getMutex().getLockCountL();
    });
    other.join();
    EXPECT_EQ(message, "`t != 0' false");
    EXPECT_EQ(count, 1);
}

}  // namespace
