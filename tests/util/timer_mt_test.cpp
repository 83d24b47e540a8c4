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

// The run order of the tasks of one test.
struct Log {
    std::mutex lock;
    std::vector<std::string> order;

    void add(const std::string& name)
    {
        std::lock_guard<std::mutex> g(lock);
        order.push_back(name);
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

// Makes the timer thread look at its queue again.
void wake(const Ptr<Timer>& timer)
{
    Monitor::Synchronizer sync(*timer);
    timer->notify();
}

std::string message(const Throwable& e)
{
    String m = e.getMessage();
    return std::string(m.pointer, m.length);
}

TEST(TimerMtTest, RunsInDueOrderWithFifoTies)
{
    FakeClock clock;
    Log log;
    Ptr<Timer> timer(new Timer);
    Ptr<NamedTask> late(new NamedTask(&log, "5000"));
    Ptr<NamedTask> early(new NamedTask(&log, "2000"));
    Ptr<NamedTask> tie(new NamedTask(&log, "2000b"));
    Ptr<NamedTask> half(new NamedTask(&log, "2500"));
    timer->schedule(late, 5000);
    timer->schedule(early, 2000);
    timer->schedule(tie, 2000);
    timer->schedule(half, 2500);
    EXPECT_EQ(late->getTime().compareTo(clock.start()), 5);
    EXPECT_EQ(half->getTime().compareTo(clock.start()), 2);   // truncated to whole seconds
    EXPECT_TRUE(late->isScheduled());

    // Delays under a second are due at once.
    Ptr<NamedTask> zero(new NamedTask(&log, "0"));
    Ptr<NamedTask> almost(new NamedTask(&log, "999"));
    timer->schedule(zero, 0);
    timer->schedule(almost, 999);
    ASSERT_TRUE(waitFor([&] { return log.size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(log.size(), 2u);   // nothing else is due yet
    EXPECT_TRUE(early->isScheduled());
    EXPECT_FALSE(zero->isScheduled());

    clock.advance(10);
    wake(timer);
    ASSERT_TRUE(waitFor([&] { return log.size() == 6; }));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"0", "999", "2000", "2000b", "2500", "5000"}));
    timer->cancel();
}

TEST(TimerMtTest, TimeToWait)
{
    FakeClock clock;
    EXPECT_EQ(Timer::timeToWait(nullptr), 60000);
    Log log;
    Ptr<Timer> timer(new Timer);
    Ptr<NamedTask> task(new NamedTask(&log, "t"));
    timer->schedule(task, 600000);   // ten minutes
    EXPECT_EQ(Timer::timeToWait(task.get()), 60000);
    clock.advance(590);
    EXPECT_EQ(Timer::timeToWait(task.get()), 10000);
    clock.advance(9);
    EXPECT_EQ(Timer::timeToWait(task.get()), 1000);
    EXPECT_EQ(log.size(), 0u);
    clock.advance(6);
    EXPECT_EQ(Timer::timeToWait(task.get()), -5000);
    wake(timer);
    ASSERT_TRUE(waitFor([&] { return log.size() == 1; }));
    timer->cancel();
}

TEST(TimerMtTest, SchedulingRules)
{
    FakeClock clock;
    Log log;
    Ptr<Timer> timer(new Timer);
    Ptr<NamedTask> waiting(new NamedTask(&log, "waiting"));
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
    Ptr<NamedTask> again(new NamedTask(&log, "again", [&](NamedTask* self) {
        if (++runs == 1)
            timer->schedule(Ptr<TimerTask>(self), 0);
    }));
    timer->schedule(again, 0);
    ASSERT_TRUE(waitFor([&] { return log.size() == 2; }));

    // A cancelled task never runs; cancelling an idle task does nothing.
    waiting->cancel();
    EXPECT_FALSE(waiting->isScheduled());
    Ptr<NamedTask> idle(new NamedTask(&log, "idle"));
    idle->cancel();
    Ptr<NamedTask> marker(new NamedTask(&log, "marker"));
    clock.advance(10);
    timer->schedule(marker, 0);
    ASSERT_TRUE(waitFor([&] { return log.size() == 3; }));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"again", "again", "marker"}));

    try {
        timer->schedule(idle, -1);
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_EQ(message(e), "`msec >= 0' false; msec=-1");
    }
    EXPECT_FALSE(idle->isScheduled());
    timer->cancel();
}

TEST(TimerMtTest, CancelledTimer)
{
    FakeClock clock;
    Log log;
    Ptr<Timer> timer(new Timer);
    Ptr<NamedTask> pending(new NamedTask(&log, "pending"));
    timer->schedule(pending, 3000);
    EXPECT_FALSE(timer->timerCancelled());
    timer->cancel();
    EXPECT_TRUE(timer->timerCancelled());

    Ptr<NamedTask> late(new NamedTask(&log, "late"));
    timer->schedule(late, 0);   // ignored without error
    EXPECT_FALSE(late->isScheduled());
    clock.advance(10);
    wake(timer);
    timer->cancel();   // a second cancel is harmless
    EXPECT_EQ(log.size(), 0u);
    // The waiting task keeps its timer until it is cancelled itself.
    EXPECT_TRUE(pending->isScheduled());
    pending->cancel();
    EXPECT_FALSE(pending->isScheduled());
}

TEST(TimerMtTest, TaskMayCancelItsTimer)
{
    Log log;
    Ptr<Timer> timer(new Timer);
    Ptr<NamedTask> stopper(new NamedTask(&log, "stop", [&](NamedTask*) { timer->cancel(); }));
    timer->schedule(stopper, 0);
    ASSERT_TRUE(waitFor([&] { return timer->timerCancelled(); }));
    timer->cancel();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"stop"}));
}

TEST(TimerMtTest, RealClockRunsWithinTheDueSecond)
{
    Log log;
    Ptr<Timer> timer(new Timer);
    Ptr<NamedTask> task(new NamedTask(&log, "real"));
    auto start = std::chrono::steady_clock::now();
    BinaryTime before = BinaryTime::now();
    timer->schedule(task, 1000);
    ASSERT_TRUE(waitFor([&] { return log.size() == 1; }, 3000));
    EXPECT_LE(elapsedMs(start), 2100);
    EXPECT_GE(BinaryTime::now().compareTo(before), 1);
    timer->cancel();
}

}  // namespace
