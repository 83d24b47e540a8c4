/*
 * Checks Thread without starting any new ones: a thread object that never ran, the parser for the
 * CPU times in a stat line, and the main thread acting on itself. The main thread already has a
 * Thread object, through which the tests interrupt, suspend and measure it. Its interruption state
 * carries over from test to test, so each interrupt sent here is also consumed here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lang/Thread.h"

namespace {

std::string text(const String& s)
{
    return std::string(s.pointer, s.length);
}

TEST(ThreadTest, NotStarted)
{
    Ptr<Thread> t(new Thread(String("idle")));
    EXPECT_EQ(text(t->getName()), "idle");
    t->join();   // returns at once
    try {
        t->getSelf();
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(text(e.getMessage()), "getSelf invoked on thread not started");
    }
    try {
        t->getPid();
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(text(e.getMessage()), "invalid pid");
    }
    // Recognizable values: the failed call has to leave both arguments as they were.
    DeltaTime system = DeltaTime::fromMilliseconds(7), user = DeltaTime::fromMilliseconds(9);
    EXPECT_FALSE(t->getCpuTimes(system, user));
    EXPECT_EQ(system.milliseconds(), 7);
    EXPECT_EQ(user.milliseconds(), 9);
    EXPECT_EQ(t->getAttributes(), nullptr);
    EXPECT_TRUE(t->getGroup().isNull());
}

TEST(ThreadTest, ParseStatTimes)
{
    // Fields are counted from the last closing parenthesis, as the name may contain some itself.
    // After it come the state, ten numbers, then user and system time, so the first row yields 250
    // and 75.
    struct Case {
        const char* line;
        bool ok;
        int64_t user, system;
    } cases[] = {
        {"1234 (worker) S 1 1234 1234 0 -1 4194368 100 0 0 0 250 75 0 0 20 0 1 0 5 0 0", true, 250, 75},
        // A name with blanks and parentheses must not shift the fields.
        {"1234 (a) b (c d) R 1 1234 1234 0 -1 4194368 100 0 0 0 31 4 0 0 20 0 1 0 5 0 0", true, 31, 4},
        {"1234 (x)) S 1 2 3 4 5 6 7 8 9 10 123456789012 9 0", true, 123456789012LL, 9},
        {"1234 worker S 1 2 3 4 5 6 7 8 9 10 11 12", false, 0, 0},   // no name
        {"1234 (w) S 1 2 3 4 5 6 7 8 9 10", false, 0, 0},            // too short
        {"1234 (w) S 1 2 3 4 5 6 7 8 9 10 x 12", false, 0, 0},       // not a number
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        // -1 appears in no row, so it shows that a failed parse writes neither value, even when
        // only the user field is bad.
        int64_t user = -1, system = -1;
        EXPECT_EQ(Thread::parseStatTimes(c.line, user, system), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(user, c.user) << c.line;
            EXPECT_EQ(system, c.system) << c.line;
        } else {
            EXPECT_EQ(user, -1);
            EXPECT_EQ(system, -1);
        }
    }
}

TEST(ThreadTest, MainThreadIsAdopted)
{
    Thread* main = Thread::getCurrentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(text(main->getName()), "");
    // For the main thread the kernel's thread id equals the process id.
    EXPECT_EQ(main->getPid(), static_cast<int32_t>(::gettid()));
    EXPECT_TRUE(pthread_equal(main->getSelf(), pthread_self()));
    EXPECT_EQ(Thread::currentThread().get(), main);
    DeltaTime system, user;
    EXPECT_TRUE(main->getCpuTimes(system, user));
}

TEST(ThreadTest, CpuTimesFollowTheWork)
{
    // Work in user mode shows in the user time (second argument), far more
    // than in the kernel time (first argument).
    Thread* main = Thread::getCurrentThread();
    ASSERT_NE(main, nullptr);
    DeltaTime system0, user0, system, user;
    ASSERT_TRUE(main->getCpuTimes(system0, user0));
    auto start = std::chrono::steady_clock::now();
    // volatile keeps the compiler from dropping the loop, which would leave no work to measure.
    volatile uint64_t sink = 0;
    int64_t userSpent = 0, systemSpent = 0;
    // Works until 100 ms of CPU time have been counted, so that coarse clock steps matter little.
    // The 10 second limit ends the loop if the times do not move.
    do {
        for (int i = 0; i < 2000000; ++i)
            sink = sink + static_cast<uint64_t>(i);
        ASSERT_TRUE(main->getCpuTimes(system, user));
        userSpent = user.milliseconds() - user0.milliseconds();
        systemSpent = system.milliseconds() - system0.milliseconds();
    } while (userSpent + systemSpent < 100 &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(10));
    EXPECT_GE(userSpent, 50);
    // Of 100 ms in total, 67 user and 33 system pass (67 > 66), while 66 and 34 fail. Swapped
    // arguments would fail clearly.
    EXPECT_GT(userSpent, 2 * systemSpent);
    EXPECT_GE(systemSpent, 0);
}

TEST(ThreadTest, InterruptionIsReportedOnce)
{
    Thread* self = Thread::getCurrentThread();
    ASSERT_NE(self, nullptr);
    EXPECT_FALSE(Thread::interrupted());
    self->interrupt();   // SIGUSR2 to ourselves is harmless
    EXPECT_TRUE(Thread::interrupted());
    // The query above cleared the state as it reported it.
    EXPECT_FALSE(Thread::interrupted());

    self->interrupt();
    try {
        Thread::checkForInterruption();
        FAIL();
    } catch (const InterruptedException& e) {
        EXPECT_EQ(text(e.getMessage()), "InterruptedException");
    }
    Thread::checkForInterruption();   // reported once

    self->interrupt();
    // The I/O check consumes the same interruption but reports it with its own exception type,
    // which carries a status as well.
    try {
        Thread::checkForIOInterruption();
        FAIL();
    } catch (const InterruptedIOException& e) {
        EXPECT_EQ(text(e.getMessage()), "I/O interrupted");
        EXPECT_EQ(e.getStatus(), 1010024u);
        EXPECT_STREQ(e.what(), "I/O interrupted");
    }
    Thread::checkForIOInterruption();

    // A pending interruption ends the next sleep at once.
    self->interrupt();
    EXPECT_THROW(Thread::sleep(60000), InterruptedException);
    // The exception used up the interruption, so this sleep ends normally.
    Thread::sleep(1);
}

TEST(ThreadTest, ResumeBeforeSuspendIsKept)
{
    Thread* self = Thread::getCurrentThread();
    ASSERT_NE(self, nullptr);
    // The wake-up must be remembered, or the suspend without a deadline would hang the test.
    self->resume();
    self->suspend(WaitingTime::indefinite());   // returns at once
    // The wake-up was consumed: the next suspend waits for its deadline.
    WaitingTime deadline(20);
    self->suspend(deadline);
    // suspend does not throw at its deadline; only the expired deadline shows that it waited
    // instead of finding a second wake-up.
    EXPECT_TRUE(deadline.expired());
}

TEST(ThreadTest, PackageName)
{
    String name = Thread::packageName();
    // Searching backwards from index 0 can match only at the start, so the text after the prefix
    // is left open.
    EXPECT_EQ(text(name).rfind("NPTL", 0), 0u) << text(name);
    EXPECT_FALSE(Thread::oldLinuxThreads());
    // Off by default; a test that turns it on has to turn it off again.
    EXPECT_FALSE(Thread::getUserStackAllocation());
}

}  // namespace
