// Worker pools: lazy start, LIFO reuse, maxima, waits, failures in a unit of
// work, and the SMTP-out roster dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lang/Exception.h"
#include "runtime/WorkerTestSupport.h"
#include "runtime/ov_thread.h"

namespace {

// Each test gets its own pool, whose workers run the function passed to give(). Blocked jobs wait
// at a shared gate, and tests follow progress through atomic counters and polling with waitFor, as
// the jobs finish on other threads.
class WorkerPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        currentCounters() = &counters;
        sink = new LockedSink();
        pool = new WorkerPool(&newFnWorker, OvThreads::getThreadGroup(), Ptr<TraceSink>(sink));
    }
    void TearDown() override
    {
        // Blocked jobs are let go first, because shutdown() would otherwise meet workers still
        // stuck at the gate. The pool is deleted after its shutdown, and the counters are detached
        // last.
        releaseAll();
        pool->shutdown();
        delete pool;
        currentCounters() = nullptr;
    }

    // A worker of the pool that blocks in its work until released.
    Ptr<FnWorker> startBlocked()
    {
        Ptr<FnWorker> w(pool->getIdleWorker(false));
        if (!w)
            return w;
        w->give([this] {
            // Counted before blocking, so a test that sees the expected value knows the job has
            // begun. The wait tests `open` itself, so a spurious wake-up or a release that came
            // earlier does no harm.
            ++entered;
            std::unique_lock<std::mutex> lock(gate);
            gateOpen.wait(lock, [this] { return open; });
        });
        return w;
    }
    void releaseAll()
    {
        // Changing the flag under the mutex closes the gap between a job's look at `open` and its
        // sleep, in which a notification would be lost.
        std::lock_guard<std::mutex> lock(gate);
        open = true;
        gateOpen.notify_all();
    }
    // Runs one short job on the worker and waits until it is idle again.
    void runOnce(const Ptr<FnWorker>& w, int idleBefore)
    {
        std::atomic<bool> done(false);
        w->give([&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done.load(); }));
        // idleBefore counts the idle workers while w is handed out, so w's return makes it one
        // more: with a and b both out, running a goes from 0 to 1, then b from 1 to 2.
        ASSERT_TRUE(waitFor([&] { return idleCount() == idleBefore + 1; }));
    }
    int idleCount() { return pool->getIdleWorkers(); }
    int cur()
    {
        // The text starts with the number of current workers, and stoi stops at the first
        // non-digit: "10 cur, 4 act" gives 10.
        std::string text = pool->dbgToString().c_str();
        return std::stoi(text);
    }

    WorkerCounters counters;
    Ptr<LockedSink> sink;
    WorkerPool* pool = nullptr;
    std::mutex gate;
    std::condition_variable gateOpen;
    bool open = false;
    std::atomic<int> entered{0};
};

TEST_F(WorkerPoolTest, NewPoolHandsOutNothingUntilMaximumIsRaised)
{
    EXPECT_EQ(pool->getMaximum(), 0);
    EXPECT_FALSE(pool->getIdleWorker(false));
    EXPECT_EQ(counters.created.load(), 0);

    std::atomic<bool> got(false);
    // Passing true makes the call block. At maximum 0 no worker may start, so the waiter has to
    // stay put until setMaximum(1), which shows that raising the maximum wakes it.
    Ptr<FnThread> waiter = startThread([&] {
        Ptr<Worker> w = pool->getIdleWorker(true);
        got = bool(w);
        pool->reIdleWorker(w);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    pool->setMaximum(1);
    EXPECT_TRUE(waitFor([&] { return got.load(); }));
    waiter->join();
}

TEST_F(WorkerPoolTest, NegativeMaximumIsRefusedAndKeepsTheOld)
{
    // A non-default value, so that keeping the old maximum can be told from falling back to 0.
    pool->setMaximum(7);
    try {
        pool->setMaximum(-1);
        FAIL() << "no exception";
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "Illegal maximum number of workers: -1");
    }
    EXPECT_EQ(pool->getMaximum(), 7);
}

TEST_F(WorkerPoolTest, WorkersStartLazilyAndAreReusedLastInFirstOut)
{
    pool->setMaximum(5);
    Ptr<FnWorker> a(pool->getIdleWorker(false));
    Ptr<FnWorker> b(pool->getIdleWorker(false));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(counters.created.load(), 2);
    EXPECT_EQ(pool->getStartedWorkers(), 2);

    runOnce(a, 0);
    runOnce(b, 1);
    // B went idle last: it is handed out first, then A; no new thread.
    Ptr<Worker> first = pool->getIdleWorker(false);
    Ptr<Worker> second = pool->getIdleWorker(false);
    EXPECT_EQ(first.get(), b.get());
    EXPECT_EQ(second.get(), a.get());
    EXPECT_EQ(pool->getStartedWorkers(), 2);
    pool->reIdleWorker(second);
    pool->reIdleWorker(first);

    // Many jobs in a row run on the two threads that exist.
    for (int i = 0; i < 50; ++i) {
        Ptr<FnWorker> w(pool->getIdleWorker(false));
        ASSERT_TRUE(w);
        runOnce(w, 1);
    }
    EXPECT_EQ(pool->getStartedWorkers(), 2);
    EXPECT_EQ(counters.created.load(), 2);
}

TEST_F(WorkerPoolTest, LoweringTheMaximumEndsIdleWorkersAtOnceAndBusyOnesAsTheyReturn)
{
    pool->setMaximum(10);
    std::vector<Ptr<FnWorker>> busy;
    std::vector<Ptr<Worker>> idle;
    // The ten are taken out together before six go back; returning those earlier would let
    // startBlocked reuse them, and fewer than ten threads would exist.
    for (int i = 0; i < 6; ++i)
        idle.push_back(pool->getIdleWorker(false));
    for (int i = 0; i < 4; ++i)
        busy.push_back(startBlocked());
    for (auto& w : idle)
        pool->reIdleWorker(w);
    idle.clear();
    ASSERT_TRUE(waitFor([&] { return entered.load() == 4; }));
    EXPECT_STREQ(pool->dbgToString().c_str(), "10 cur, 4 act, 10 max, 4 top.");

    pool->setMaximum(2);
    // The six idle workers end inside setMaximum, giving 10 - 6 = 4. The busy ones are left to
    // finish, so the current number may exceed the maximum for a time.
    EXPECT_STREQ(pool->dbgToString().c_str(), "4 cur, 4 act, 2 max, 4 top.");

    releaseAll();
    // A worker counts as inactive a moment before it is back on the idle list.
    ASSERT_TRUE(waitFor([&] { return pool->getStats().active == 0; }));
    ASSERT_TRUE(waitFor([&] { return cur() == 2 && idleCount() == 2; }));
    // The two left are idle and handed out again without a new thread.
    int64_t started = pool->getStartedWorkers();
    Ptr<Worker> x = pool->getIdleWorker(false);
    Ptr<Worker> y = pool->getIdleWorker(false);
    EXPECT_TRUE(x && y);
    EXPECT_FALSE(pool->getIdleWorker(false));
    EXPECT_EQ(pool->getStartedWorkers(), started);
    pool->reIdleWorker(x);
    pool->reIdleWorker(y);
}

TEST_F(WorkerPoolTest, RaisingTheMaximumWakesEveryWaiterThatMayProceed)
{
    std::atomic<int> got(0);
    std::vector<Ptr<Worker>> held(2);
    std::vector<Ptr<FnThread>> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.push_back(startThread([&, i] {
            held[size_t(i)] = pool->getIdleWorker(true);
            ++got;
        }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One call makes room for both waiters. If it woke a single one, got would stay at 1 and the
    // check below would fail.
    pool->setMaximum(2);
    EXPECT_TRUE(waitFor([&] { return got.load() == 2; }, 3000));
    for (auto& t : waiters)
        t->join();
    for (auto& w : held)
        if (w)
            pool->reIdleWorker(w);
}

TEST_F(WorkerPoolTest, WithoutReuseEveryJobGetsANewThread)
{
    pool->setMaximum(3);
    pool->setWorkerReuse(false);
    for (int i = 0; i < 5; ++i) {
        Ptr<FnWorker> w(pool->getIdleWorker(false));
        ASSERT_TRUE(w);
        std::atomic<bool> done(false);
        w->give([&] { done = true; });
        // Five jobs get through a maximum of 3 because each thread ends with its job and frees its
        // place. The wait also keeps the local flag alive until the job has set it.
        ASSERT_TRUE(waitFor([&] { return done.load() && cur() == 0; }));
    }
    EXPECT_EQ(pool->getStartedWorkers(), 5);
}

TEST_F(WorkerPoolTest, AFailedUnitOfWorkIsLoggedAndReturnsTheWorkerWithItsLeases)
{
    pool->setMaximum(1);
    struct Case {
        const char* what;
        std::function<void()> fail;
        const char* line;  // expected log line, or null
    };
    // A null line means nothing may be logged, except for the assertion, whose text isn't fixed
    // here and is matched by its prefix further down. The last case sets the interrupt flag on its
    // own thread and then trips over it at the I/O check.
    const Case cases[] = {
        {"runtime", [] { throw RuntimeException(SSTR("disk on fire")); }, "Error in Test worker: disk on fire"},
        {"std", [] { throw std::runtime_error("plain"); }, "Error in Test worker: plain"},
        {"assertion", [] { OV_ASSERT(1 == 2); }, nullptr},
        {"interrupted", [] { throw InterruptedException(SSTR("stop")); }, nullptr},
        {"interrupted I/O", [] { Thread::currentThread()->interrupt(); Thread::checkForIOInterruption(); }, nullptr},
    };
    int released = 0;
    Worker* only = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = sink->lines().size();
        Ptr<FnWorker> w(pool->getIdleWorker(false));
        ASSERT_TRUE(w);
        if (!only)
            only = w.get();
        EXPECT_EQ(w.get(), only);  // the same thread serves every case
        w->give(c.fail);
        // The release counter goes up by one per failed job, which shows that a job ending in an
        // exception still gives back what the worker holds.
        ASSERT_TRUE(waitFor([&] { return counters.released.load() == released + 1; }));
        ++released;
        // With a maximum of 1, the next round's request would return null if the worker weren't
        // idle yet.
        ASSERT_TRUE(waitFor([&] { return idleCount() == 1 && pool->getStats().active == 0; }));
        std::vector<std::string> lines = sink->lines();
        if (c.line) {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back(), c.line);
        } else if (std::string(c.what) == "assertion") {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back().rfind("Error in Test worker: ", 0), 0u) << lines.back();
        } else {
            EXPECT_EQ(lines.size(), before);
        }
    }
    EXPECT_EQ(pool->getStartedWorkers(), 1);
}

TEST_F(WorkerPoolTest, InterruptionWhileIdleStrikesTheNextUnitOfWork)
{
    pool->setMaximum(1);
    Ptr<FnWorker> w(pool->getIdleWorker(false));
    pool->reIdleWorker(Ptr<Worker>(w));
    // Let the thread reach its wait, then interrupt it there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The interrupt must neither end the idle worker nor be used up by its wait; it stays pending
    // until the next job looks.
    w->interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Ptr<FnWorker> again(pool->getIdleWorker(false));
    ASSERT_EQ(again.get(), w.get());
    // -1 marks a job that hasn't run, so a missing job can't be mistaken for one that saw no
    // interruption.
    std::atomic<int> seen(-1);
    again->give([&] { seen = Thread::interrupted() ? 1 : 0; });
    ASSERT_TRUE(waitFor([&] { return seen.load() != -1; }));
    EXPECT_EQ(seen.load(), 1);
}

TEST_F(WorkerPoolTest, WorkSignalledBeforeTheWorkerWaitsIsNotLost)
{
    pool->setMaximum(20);
    std::atomic<int> done(0);
    // Fresh threads get their work at once, mostly before they first wait.
    std::vector<Ptr<FnWorker>> workers;
    for (int i = 0; i < 20; ++i) {
        Ptr<FnWorker> w(pool->getIdleWorker(false));
        ASSERT_TRUE(w);
        // The signal may come before the thread waits for it, so the worker has to notice work
        // already there. Were it to rely on the notification alone, done could stop short of 20.
        w->give([&] { ++done; });
        workers.push_back(w);
    }
    EXPECT_TRUE(waitFor([&] { return done.load() == 20; }));
}

TEST_F(WorkerPoolTest, StatsAndDebugText)
{
    pool->setMaximum(20);
    std::vector<Ptr<FnWorker>> busy;
    for (int i = 0; i < 5; ++i)
        busy.push_back(startBlocked());
    ASSERT_TRUE(waitFor([&] { return entered.load() == 5; }));
    releaseAll();
    ASSERT_TRUE(waitFor([&] { return pool->getStats().active == 0 && idleCount() == 5; }));
    pool->setMaximum(3);  // two idle workers end
    // Raising the maximum again starts no thread, so three remain, and the top value keeps the
    // earlier peak of 5.
    pool->setMaximum(20);
    // The gate is closed again once the five jobs are over; with it still open, the next job would
    // run straight through.
    open = false;
    entered = 0;
    Ptr<FnWorker> one = startBlocked();
    ASSERT_TRUE(waitFor([&] { return entered.load() == 1; }));
    EXPECT_STREQ(pool->dbgToString().c_str(), "3 cur, 1 act, 20 max, 5 top.");
    WorkerPoolStats s = pool->getStats();
    EXPECT_EQ(s.active, 1);
    EXPECT_EQ(s.maximum, 20);
    EXPECT_EQ(s.top, 5);
}

TEST_F(WorkerPoolTest, HandedOutWorkersAreThreadGroupMembersIdleOnesAreNot)
{
    pool->setMaximum(1);
    Ptr<ThreadGroup> group = OvThreads::getThreadGroup();
    Ptr<Worker> w = pool->getIdleWorker(false);
    EXPECT_EQ(w->getGroup().get(), group.get());
    pool->reIdleWorker(w);
    EXPECT_FALSE(w->getGroup());
}

TEST_F(WorkerPoolTest, AnInterruptedWaiterThrowsAndPassesItsWakeUpOn)
{
    pool->setMaximum(1);
    Ptr<Worker> held = pool->getIdleWorker(false);
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> firstDone(false), secondGot(false);
        std::atomic<bool> firstInterrupted(false);
        Ptr<Worker> secondWorker;
        // Two outcomes are fine: the first waiter throws, or it gets the worker and hands it back.
        // In both the second must obtain it. If an interrupted waiter kept the wake-up to itself,
        // the second would sleep on with an idle worker available.
        Ptr<FnThread> first = startThread([&] {
            try {
                Ptr<Worker> w = pool->getIdleWorker(true);
                pool->reIdleWorker(w);
            } catch (const InterruptedException&) {
                firstInterrupted = true;
            }
            firstDone = true;
        });
        Ptr<FnThread> second = startThread([&] {
            secondWorker = pool->getIdleWorker(true);
            secondGot = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The worker comes back while the first waiter is interrupted: one of
        // the two waiters must end up with it.
        first->interrupt();
        pool->reIdleWorker(held);
        ASSERT_TRUE(waitFor([&] { return firstDone.load(); }, 3000));
        ASSERT_TRUE(waitFor([&] { return secondGot.load(); }, 3000)) << "round " << round;
        first->join();
        second->join();
        held = secondWorker;
    }
    pool->reIdleWorker(held);
}

TEST_F(WorkerPoolTest, PoolWithoutWorkerClassFailsEveryStart)
{
    WorkerPool empty(nullptr, OvThreads::getThreadGroup(), Ptr<TraceSink>(sink));
    // Room for two workers, so the refusal comes from the missing worker class and not from the
    // maximum.
    empty.setMaximum(2);
    EXPECT_FALSE(empty.getIdleWorker(false));
    std::vector<std::string> lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Error starting worker: no worker class for this pool");
    Resources r;
    EXPECT_FALSE(empty.getWorkerResources(r));
    empty.shutdown();
}

TEST_F(WorkerPoolTest, ShutdownJoinsEveryWorker)
{
    pool->setMaximum(4);
    // Makes shutdown() wait for the threads to end, without which the reference counts below could
    // be read too early.
    pool->setJoinWorkers(true);
    std::vector<Ptr<Worker>> all;
    for (int i = 0; i < 4; ++i)
        all.push_back(pool->getIdleWorker(false));
    for (auto& w : all)
        pool->reIdleWorker(w);
    // TearDown calls shutdown() again on this pool, so a second call has to be tolerated.
    pool->shutdown();
    EXPECT_STREQ(pool->dbgToString().c_str(), "0 cur, 0 act, 0 max, 0 top.");
    for (auto& w : all)
        EXPECT_EQ(w->getRefCount(), 1);  // the threads have ended
}

// ----------------------------------------------------------- roster dispatch

class RosterDispatchTest : public WorkerPoolTest {
protected:
    void SetUp() override
    {
        // The manager takes a reference to the pool, so the base must create it first. TearDown
        // goes the other way and joins the manager before the base deletes the pool.
        WorkerPoolTest::SetUp();
        manager = new WorkerManagerThread(*pool);
        manager->start();
    }
    void TearDown() override
    {
        // A worker may still enter its body after the test's last check.
        gate.open();
        manager->interrupt();
        manager->join();
        WorkerPoolTest::TearDown();
    }
    Ptr<WorkerManagerThread> manager;

    // Holds worker bodies until opened; it outlives every worker.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        // Nothing sets this back to false, so once opened, later bodies pass through without
        // blocking.
        bool opened = false;
        void wait()
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [this] { return opened; });
        }
        void open()
        {
            std::lock_guard<std::mutex> lock(m);
            opened = true;
            cv.notify_all();
        }
    } gate;
    // Counted in worker bodies, which may outlive a test's last check.
    std::atomic<int> running{0}, servedCapped{0}, servedFree{0};
};

TEST_F(RosterDispatchTest, AtMostOneLowerPriorityWorkerIsInterruptedPerHandOff)
{
    pool->setMaximum(1);
    std::mutex m;
    std::vector<std::string> served;
    currentCounters() = &counters;
    // The body blocks at the gate, which an interrupt doesn't open, so the worker stays busy after
    // the first request and a second request would show in the counter.
    auto body = [this, &m, &served](FnWorker& w) {
        ++running;
        {
            std::lock_guard<std::mutex> lock(m);
            served.push_back(w.lastQueue->getQueueName().c_str());
        }
        gate.wait();
        --running;
    };
    {
        // Give the one worker its body before any work arrives.
        Ptr<FnWorker> w(pool->getIdleWorker(false));
        // A maximum of 1 means the dispatcher has to reuse this very worker, so its body is in
        // place for the three pieces of work.
        w->onQueueWork = body;
        pool->reIdleWorker(Ptr<Worker>(w));
    }
    Ptr<TestQueue> low(new TestQueue("low.example/vmta1", "vmta1"));
    Ptr<TestQueue> high(new TestQueue("high.example/vmta1", "vmta1"));
    Ptr<TestQueue> higher(new TestQueue("higher.example/vmta1", "vmta1"));

    pool->addWork(Ptr<WorkRoster::Work>(new TestWork(low, 1, 10)));
    ASSERT_TRUE(waitFor([&] { return running.load() == 1; }));

    pool->addWork(Ptr<WorkRoster::Work>(new TestWork(high, 1, 50)));
    ASSERT_TRUE(waitFor([&] { return counters.interruptRequests.load() == 1; }));
    // Priority 60 outranks the running 10 too, but one interrupt is already under way, so the
    // count must stay at 1.
    pool->addWork(Ptr<WorkRoster::Work>(new TestWork(higher, 1, 60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(counters.interruptRequests.load(), 1);

    // The worker gives up its work; the highest pending work comes next.
    gate.open();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return served.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(served[0], "low.example/vmta1");
    EXPECT_EQ(served[1], "higher.example/vmta1");
    EXPECT_EQ(served[2], "high.example/vmta1");
}

TEST_F(RosterDispatchTest, WorkOfAVirtualMtaAtItsLimitWaitsWhileOtherWorkProceeds)
{
    pool->setMaximum(4);
    Ptr<StringMap> limits(new StringMap());
    limits->put(SSTR("capped"), Ptr<Object>(new Integer(1)));
    pool->setPerVmtaLimits(limits);

    std::vector<Ptr<FnWorker>> prepared;
    // Holding the four together makes them different workers. Returning each at once would hand
    // out the same one again, and the others would lack a body.
    for (int i = 0; i < 4; ++i) {
        Ptr<FnWorker> w(pool->getIdleWorker(false));
        ASSERT_TRUE(w);
        w->onQueueWork = [this](FnWorker& self) {
            if (self.lastQueue->getVirtualMta() == String("capped"))
                ++servedCapped;
            else
                ++servedFree;
            gate.wait();
        };
        prepared.push_back(w);
    }
    for (auto& w : prepared)
        pool->reIdleWorker(Ptr<Worker>(w));
    pool->addWork(Ptr<WorkRoster::Work>(new TestWork(Ptr<EmailQueue>(new TestQueue("a/capped", "capped")), 3, 80)));
    pool->addWork(Ptr<WorkRoster::Work>(new TestWork(Ptr<EmailQueue>(new TestQueue("b/free", "free")), 2, 20)));
    // Three of the four workers are in use, one capped and two free, so it is the limit of 1 and
    // not a lack of threads that holds back the other capped work.
    ASSERT_TRUE(waitFor([&] { return servedCapped.load() == 1 && servedFree.load() == 2; }, 20000))
        << servedCapped.load() << " " << servedFree.load() << "\n"
        << pool->dbgWorkRosterToString().c_str() << pool->dbgToString().c_str();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(servedCapped.load(), 1);
    std::string dump = pool->dbgWorkRosterToString().c_str();
    EXPECT_NE(dump.find("a/capped pri=80 workersNeeded=2\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("capped 1/1\n"), std::string::npos) << dump;
    gate.open();
    // Each finished capped worker lets the next one start.
    EXPECT_TRUE(waitFor([&] { return servedCapped.load() == 3; }, 20000)) << servedCapped.load() << "\n"
                                                                   << pool->dbgWorkRosterToString().c_str()
                                                                   << pool->dbgToString().c_str();
}

}  // namespace
