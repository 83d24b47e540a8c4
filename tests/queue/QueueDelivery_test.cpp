// The worker share of a queue, the start of local deliveries through a pool,
// and the scheduler thread that calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "queue/QueueDomainFixture.h"
#include "queue/QueueFixture.h"
#include "queue/SchedulerThread.h"
#include "queue/StubQueue.h"
#include "runtime/WorkerTestSupport.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Enters n recipients that all share one message, so n sets the queue's recipient count directly.
void enterMessage(EmailQueue& q, int n)
{
    Ptr<Message> m = makeMessage(100, n);
    List<Recipient> l;
    for (int i = 0; i < n; ++i)
        l.Append(makeRecipient(m, RcptSpec{"r@x"}));
    q.enter(l);
}

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counters are set before the pool is created and cleared only after it is deleted, so
        // they stay in place for as long as the pool exists.
        currentCounters() = &counters;
        pool = new WorkerPool(&newFnWorker, OvThreads::getThreadGroup(), Ptr<TraceSink>(new LockedSink()));
    }
    void TearDown() override
    {
        pool->shutdown();
        delete pool;
        currentCounters() = nullptr;
    }
    WorkerCounters counters;
    WorkerPool* pool = nullptr;
};

TEST_F(DeliveryTest, WorkerShareFollowsTheQueuesPartOfItsType)
{
    // The expected share is poolMax * queueRcpts / (queueRcpts + otherRcpts), so the first case
    // gives 100 * 30 / 1000 = 3. It is raised to minOut, then limited by the queue's own
    // recipients and by maxOut, and running deliveries are taken off: with two running, 3 - 2 = 1.
    // An empty queue still gets one as long as its type has recipients elsewhere.
    // QueueFlagImmediate allows one delivery even when maxOut is 0.
    struct Case {
        const char* name;
        int poolMax;
        int queueRcpts;
        int otherRcpts;
        int minOut;
        int maxOut;
        int running;
        bool paused;
        int flags;
        int needed;
    } cases[] = {
        {"proportional", 100, 30, 970, 1, 20, 0, false, 0, 3},
        {"raised to the minimum", 100, 30, 970, 5, 20, 0, false, 0, 5},
        {"capped by own recipients", 100, 2, 998, 5, 20, 0, false, 0, 2},
        {"empty queue asks for one", 100, 0, 1000, 1, 20, 0, false, 0, 1},
        {"type without recipients", 100, 0, 0, 1, 20, 0, false, 0, 0},
        {"capped by max-smtp-out", 100, 500, 500, 1, 20, 0, false, 0, 20},
        {"running deliveries count", 100, 30, 970, 1, 20, 2, false, 0, 1},
        {"max-smtp-out 0", 100, 30, 970, 1, 0, 0, false, 0, 0},
        {"max-smtp-out 0, immediate", 100, 30, 970, 1, 0, 0, false, QueueFlagImmediate, 1},
        {"paused", 100, 30, 970, 1, 20, 0, true, 0, 0},
        {"at max-smtp-out", 100, 30, 970, 1, 2, 2, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own schedule and totals, so recipients from one case do not change
        // the proportions of the next.
        Schedule schedule(SSTR("SMTP"));
        QueueTotals totals;
        TestDomain d("dest.test", schedule, totals, pool);
        QueueSettings s;
        s.minSmtpOut.set(c.minOut);
        s.maxSmtpOut.set(c.maxOut);
        d.base = s;
        pool->setMaximum(c.poolMax);
        Ptr<ConcreteEmailQueue> q = d.queue("q");
        if (c.queueRcpts)
            enterMessage(*q, c.queueRcpts);
        // The second queue shares the domain's totals and only serves to enlarge the type's
        // recipient count.
        if (c.otherRcpts)
            enterMessage(*d.queue("other"), c.otherRcpts);
        for (int i = 0; i < c.running; ++i)
            q->signalDlvBegin();
        if (c.paused)
            q->pause();
        EXPECT_EQ(c.needed, q->getDlvNeeded(c.flags));
        if (c.paused)
            q->resume();
        // Entries are dropped while the domain and its queues still exist; the schedule is
        // declared first and so destroyed last.
        schedule.clear();
    }
    pool->setMaximum(0);
}

TEST_F(DeliveryTest, StartDeliveryHandsTheQueueToIdleWorkers)
{
    Schedule schedule(SSTR("Pipe"));
    QueueTotals totals;
    TestDomain d("dest.test", schedule, totals, pool);
    QueueSettings s;
    s.type.set(QueueSettings::TYPE_PIPE);   // no worker maximum of its own
    d.base = s;
    pool->setMaximum(4);
    pool->setWorkerReuse(true);
    Ptr<ConcreteEmailQueue> q = d.queue("");
    // This queue holds all recipients of its type, so its share is the whole pool: 4 workers,
    // below its 10 recipients.
    enterMessage(*q, 10);
    std::atomic<int> handed{0};
    std::atomic<int> wrong{0};
    currentCounters() = &counters;
    // Four workers, each reporting which queue it was handed.
    std::vector<Ptr<FnWorker>> workers;
    // All four workers are taken before any is given back, so each one gets the hook. The hook
    // must be in place before reIdleWorker(), which makes the worker available for deliveries.
    for (int i = 0; i < 4; ++i) {
        workers.push_back(Ptr<FnWorker>(pool->getIdleWorker(false)));
        ASSERT_TRUE(workers.back());
        workers.back()->onQueueWork = [&, q](FnWorker& self) {
            if (self.lastQueue.get() != static_cast<EmailQueue*>(q.get()))
                wrong++;
            // Counted after the comparison, so once handed reaches 4 every check has finished and
            // wrong can be read.
            handed++;
        };
    }
    for (auto& w : workers)
        pool->reIdleWorker(Ptr<Worker>(w));
    workers.clear();
    EXPECT_EQ(4, q->getDlvNeeded(16));
    q->startDelivery(16);
    ASSERT_TRUE(waitFor([&] { return handed.load() == 4; })) << handed.load() << " idle=" << pool->getIdleWorkers();
    EXPECT_EQ(0, wrong.load());
    schedule.clear();
}

// A queue that records the flags its deliveries are started with.
class FlagQueue : public StubQueue {
public:
    explicit FlagQueue(const char* name) : StubQueue(name) {}
    void startDelivery(int flags) override
    {
        // The flags are stored before the count goes up, so a test that sees started at 1 also
        // reads the flags of that call.
        seen = flags;
        started++;
    }
    std::atomic<int> seen{-1};
    std::atomic<int> started{0};
};

TEST(SchedulerThreadTest, StartsDueQueuesAndStopsWhenInterrupted)
{
    MainLogCapture log;
    Schedule schedule(SSTR("SMTP"));
    Ptr<SchedulerThread> t(new SchedulerThread(schedule));
    EXPECT_EQ("SMTP Scheduler", str(t->getName()));
    t->start();
    Ptr<FlagQueue> q(new FlagQueue("q"));
    // The thread is already running when the queue is entered, so it has to notice a new entry. A
    // time of zero makes the queue due at once.
    schedule.enter(Ptr<EmailQueue>(q), BinaryTime::zero(), 50, QueueFlagReschedule | QueueFlagImmediate | 4 | 8 | 16);
    ASSERT_TRUE(waitFor([&] { return q->started.load() == 1; }));
    EXPECT_EQ(QueueFlagReschedule | QueueFlagImmediate | 4 | 8 | 16, q->seen.load());
    // FlagQueue does not touch the schedule, so the scheduler itself must have removed the entry
    // before calling startDelivery().
    EXPECT_FALSE(schedule.contains(Ptr<EmailQueue>(q)));
    t->interrupt();
    // The "stopped" line is logged as the thread ends, so the log is read only after the join.
    t->join();
    std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(contains(lines, "SMTP Scheduler starting"));
    EXPECT_TRUE(contains(lines, "SMTP Scheduler stopped"));
}

}  // namespace
