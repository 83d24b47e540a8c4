#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/TestThread.h"
#include "util/Timer.h"

namespace {

// The run order of the tasks of one test, each with the second (relative to
// origin) in which it ran.
struct Log {
    std::mutex lock;
    std::vector<std::string> order;
    BinaryTime origin;

    void add(const std::string& name)
    {
        std::lock_guard<std::mutex> g(lock);
        order.push_back(name + "@" + std::to_string(BinaryTime::now().compareTo(origin)));
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return order.size();
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> g(lock);
        return order;
    }
};

class NamedTask : public TimerTask {
public:
    NamedTask(Log* log, const char* name, std::function<void(NamedTask*)> extra = nullptr)
        : _log(log), _name(name), _extra(std::move(extra)) {}
    void run() override
    {
        _log->add(_name);
        if (_extra)
            _extra(this);
    }

private:
    Log* _log;
    std::string _name;
    std::function<void(NamedTask*)> _extra;
};

// Freezes the clock for a test, so that due times are exact and no test has
// to wait for them.
class FakeClock {
public:
    FakeClock() : _now(BinaryTime::nowDisregardingFakeTime()) { BinaryTime::setFakeTime(_now); }
    ~FakeClock() { BinaryTime::clearFakeTime(); }
    BinaryTime start() const { return _start; }
    void advance(int32_t seconds)
    {
        _now += seconds;
        BinaryTime::setFakeTime(_now);
    }

private:
    BinaryTime _now;
    BinaryTime _start = _now;
};

std::string message(const Throwable& e)
{
    String m = e.getMessage();
    return std::string(m.pointer, m.length);
}

using Names = std::vector<std::string>;

// A running timer on a frozen clock. The timer is cancelled (its thread
// joined) before the log and the clock go, also when a test fails early.
class TimerMtTest : public ::testing::Test {
protected:
    TimerMtTest() { log.origin = clock.start(); }
    void TearDown() override { timer->cancel(); }

    Ptr<NamedTask> task(const char* name, std::function<void(NamedTask*)> extra = nullptr)
    {
        return Ptr<NamedTask>(new NamedTask(&log, name, std::move(extra)));
    }

    // Moves the clock on and makes the timer thread look at its queue again.
    void advance(int32_t seconds)
    {
        clock.advance(seconds);
        Monitor::Synchronizer sync(*timer);
        timer->notify();
    }

    FakeClock clock;
    Log log;
    Ptr<Timer> timer{new Timer};
};

TEST_F(TimerMtTest, RunsInDueOrderWithinTheDueSecond)
{
    struct Case {
        const char* name;
        int32_t delay;
    } cases[] = {
        {"5000", 5000}, {"2000", 2000}, {"2000b", 2000}, {"2500", 2500}, {"999", 999},
        {"1000", 1000}, {"0", 0},       {"1999", 1999},  {"4999", 4999},
    };
    std::vector<Ptr<NamedTask>> tasks;
    for (const Case& c : cases) {
        tasks.push_back(task(c.name));
        timer->schedule(tasks.back(), c.delay);
        // Whole seconds only: the delay is truncated.
        EXPECT_EQ(tasks.back()->getTime().compareTo(clock.start()), c.delay / 1000) << c.name;
    }
    EXPECT_TRUE(tasks[0]->isScheduled());

    // One second at a time: every task runs in the second it is due, earlier
    // due times first, equal ones in the order they were scheduled.
    const size_t ranBy[] = {2, 4, 7, 7, 8, 9};
    for (int32_t second = 0; second <= 5; ++second) {
        if (second > 0)
            advance(1);
        ASSERT_TRUE(waitFor([&] { return log.size() == ranBy[second]; })) << second;
    }
    EXPECT_EQ(log.get(), (Names{"999@0", "0@0", "1000@1", "1999@1", "2000@2", "2000b@2", "2500@2", "4999@4",
                                "5000@5"}));
    EXPECT_FALSE(tasks[0]->isScheduled());
}

TEST_F(TimerMtTest, TimeToWait)
{
    EXPECT_EQ(Timer::timeToWait(nullptr), 60000);
    Ptr<NamedTask> t = task("t");
    timer->schedule(t, 600000);   // ten minutes
    EXPECT_EQ(Timer::timeToWait(t.get()), 60000);
    clock.advance(590);
    EXPECT_EQ(Timer::timeToWait(t.get()), 10000);
    clock.advance(9);
    EXPECT_EQ(Timer::timeToWait(t.get()), 1000);
    EXPECT_EQ(log.size(), 0u);
    clock.advance(6);
    EXPECT_EQ(Timer::timeToWait(t.get()), -5000);
    // Overdue by a month (a clock moved on): still due, no overflow.
    clock.advance(30 * 86400);
    EXPECT_LE(Timer::timeToWait(t.get()), 0);
    advance(0);
    ASSERT_TRUE(waitFor([&] { return log.size() == 1; }));
}

TEST_F(TimerMtTest, SchedulingRules)
{
    Ptr<NamedTask> waiting = task("waiting");
    timer->schedule(waiting, 5000);
    try {
        timer->schedule(waiting, 1000);
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(message(e), "Task already scheduled");
    }
    EXPECT_EQ(waiting->getTime().compareTo(clock.start()), 5);   // unchanged

    // A task may schedule itself again from its run().
    int runs = 0;
    Ptr<NamedTask> again = task("again", [&](NamedTask* self) {
        if (++runs == 1)
            timer->schedule(Ptr<TimerTask>(self), 0);
    });
    timer->schedule(again, 0);
    ASSERT_TRUE(waitFor([&] { return log.size() == 2; }));

    // A cancelled task never runs; cancelling an idle task does nothing.
    waiting->cancel();
    EXPECT_FALSE(waiting->isScheduled());
    Ptr<NamedTask> idle = task("idle");
    idle->cancel();
    EXPECT_FALSE(idle->isScheduled());
    Ptr<NamedTask> marker = task("marker");
    clock.advance(10);
    timer->schedule(marker, 0);
    ASSERT_TRUE(waitFor([&] { return log.size() == 3; }));
    EXPECT_EQ(log.get(), (Names{"again@0", "again@0", "marker@10"}));

    try {
        timer->schedule(idle, -1);
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_EQ(message(e), "`msec >= 0' false; msec=-1");
    }
    EXPECT_FALSE(idle->isScheduled());
}

TEST_F(TimerMtTest, CancelledTimer)
{
    Ptr<NamedTask> pending = task("pending");
    timer->schedule(pending, 3000);
    EXPECT_FALSE(timer->timerCancelled());
    timer->cancel();
    EXPECT_TRUE(timer->timerCancelled());

    Ptr<NamedTask> late = task("late");
    timer->schedule(late, 0);   // ignored without error
    EXPECT_FALSE(late->isScheduled());
    advance(10);
    timer->cancel();   // a second cancel is harmless
    EXPECT_EQ(log.size(), 0u);
    // The waiting task keeps its timer until it is cancelled itself.
    EXPECT_TRUE(pending->isScheduled());
    pending->cancel();
    EXPECT_FALSE(pending->isScheduled());
}

TEST_F(TimerMtTest, CancelWaitsForTheRunningTask)
{
    std::atomic<bool> running(false), release(false), cancelReturned(false);
    timer->schedule(task("slow",
                         [&](NamedTask*) {
                             running = true;
                             while (!release.load())
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         }),
                    0);
    timer->schedule(task("next"), 0);   // due, but waiting behind the slow one
    ASSERT_TRUE(waitFor([&] { return running.load(); }));

    Ptr<FnThread> canceller = startThread([&] {
        timer->cancel();
        cancelReturned = true;
    });
    ASSERT_TRUE(waitFor([&] { return timer->timerCancelled(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cancelReturned.load());   // still waiting for the task
    release = true;
    canceller->join();
    EXPECT_TRUE(cancelReturned.load());
    EXPECT_EQ(log.get(), (Names{"slow@0"}));
}

TEST_F(TimerMtTest, InterruptedTaskEndsTheTimerThreadQuietly)
{
    timer->schedule(task("stop", [](NamedTask*) { throw InterruptedException(SSTR("stop")); }), 0);
    ASSERT_TRUE(waitFor([&] { return log.size() == 1; }));
    timer->schedule(task("after"), 0);   // accepted, but no thread runs it
    timer->cancel();                     // joins the ended thread
    EXPECT_EQ(log.get(), (Names{"stop@0"}));
}

TEST(TimerRealClockMtTest, TaskMayCancelItsTimer)
{
    Log log;
    Ptr<Timer> timer(new Timer);
    Ptr<NamedTask> stopper(new NamedTask(&log, "stop", [&](NamedTask*) { timer->cancel(); }));
    timer->schedule(stopper, 0);
    ASSERT_TRUE(waitFor([&] { return timer->timerCancelled(); }));
    timer->cancel();
    EXPECT_EQ(log.size(), 1u);
}

TEST(TimerRealClockMtTest, RunsWithinTheDueSecond)
{
    Log log;
    Ptr<Timer> timer(new Timer);
    Ptr<NamedTask> task(new NamedTask(&log, "real"));
    auto start = std::chrono::steady_clock::now();
    BinaryTime before = BinaryTime::now();
    timer->schedule(task, 1000);
    bool ran = waitFor([&] { return log.size() == 1; }, 3000);
    timer->cancel();
    ASSERT_TRUE(ran);
    EXPECT_LE(elapsedMs(start), 2100);
    EXPECT_GE(BinaryTime::now().compareTo(before), 1);
}

TEST(TimerMtDeathTest, ExceptionEscapingATaskIsFatal)
{
    EXPECT_DEATH(
        {
            TerminationHandler::initialize(new TerminationHandler);
            Log log;
            Ptr<Timer> timer(new Timer);
            timer->schedule(Ptr<TimerTask>(new NamedTask(&log, "bad", [](NamedTask*) {
                                throw IllegalStateException(SSTR("task failed"));
                            })),
                            0);
            Thread::sleep(10000);
        },
        "\\*\\*\\* Fatal exception \\(.*IllegalStateException\\):\n\\*\\*\\* task failed");
}

}  // namespace
