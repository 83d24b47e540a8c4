// The work roster's book-keeping: pending work per queue, bookings, limits
// per virtual MTA, the choice of a worker to interrupt, and the dump.
#include <gtest/gtest.h>

#include <string>

#include "lang/Exception.h"
#include "runtime/WorkerTestSupport.h"
#include "runtime/ov_thread.h"
#include "util/DebugCmd.h"

namespace {

// gtest builds a new fixture for each test, so each starts with an empty roster and no limits. The
// helpers build work from test doubles; the tests then compare object identity or look for lines
// in the dump, which is their main view of the counters.
class WorkRosterTest : public ::testing::Test {
protected:
    Ptr<WorkRoster::Work> work(const Ptr<EmailQueue>& queue, int workers, int priority)
    {
        return Ptr<WorkRoster::Work>(new TestWork(queue, workers, priority));
    }
    Ptr<EmailQueue> queue(const char* name, const char* vmta, bool allow = true)
    {
        return Ptr<EmailQueue>(new TestQueue(name, vmta, allow));
    }
    Ptr<Thread> thread() { return Ptr<Thread>(new Thread(String("t"))); }
    std::string dump() { return roster.dbgToString().c_str(); }
    // Limits add up across calls because the map is kept in the fixture: a second call hands the
    // roster both entries, and a repeated name replaces its earlier number.
    void limit(const char* vmta, int n)
    {
        if (!limits)
            limits = new StringMap();
        limits->put(StringDsc(vmta), Ptr<Object>(new Integer(n)));
        roster.configure(limits);
    }

    WorkRoster roster;
    Ptr<StringMap> limits;
};

TEST_F(WorkRosterTest, EmptyDumpHasOnlyTheHeadings)
{
    EXPECT_EQ(dump(),
              "Pending work:\n-------------\n\nWork in progress:\n-----------------\n\n"
              "Per-VMTA worker counts:\n-----------------------\n");
    EXPECT_FALSE(roster.peekNextWork());
    EXPECT_FALSE(roster.peekInterruptibleWorker(101));
}

TEST_F(WorkRosterTest, LaterWorkOfAQueueReplacesItsPendingWorkAndZeroWithdrawsIt)
{
    Ptr<EmailQueue> q = queue("d.example/v1", "v1");
    roster.addWork(work(q, 3, 10));
    Ptr<WorkRoster::Work> second = work(q, 2, 30);
    roster.addWork(second);
    // The newer work stands in for the older one with its own numbers, so 2 workers are needed and
    // not 3 + 2 = 5.
    EXPECT_EQ(roster.peekNextWork().get(), second.get());
    EXPECT_NE(dump().find("d.example/v1 pri=30 workersNeeded=2\n"), std::string::npos);
    EXPECT_EQ(dump().find("pri=10"), std::string::npos);

    roster.addWork(work(q, 0, 30));
    EXPECT_FALSE(roster.peekNextWork());

    // Zero workers for a queue with nothing pending creates no counter.
    roster.addWork(work(queue("other.example/v9", "v9"), 0, 5));
    EXPECT_EQ(dump().find("v9"), std::string::npos);
}

TEST_F(WorkRosterTest, BookingCountsDownAndShowsUnderBothHeadings)
{
    Ptr<EmailQueue> q = queue("d.example/v1", "v1");
    Ptr<WorkRoster::Work> w = work(q, 3, 40);
    roster.addWork(w);
    Ptr<Thread> a = thread(), b = thread(), c = thread();
    roster.signalWorkerStarting(a, w);
    roster.signalWorkerStarting(b, w);
    // Each booking takes one off the work's own counter: 3 - 2 = 1.
    EXPECT_EQ(w->_workersNeeded, 1);
    EXPECT_NE(dump().find("d.example/v1 pri=40 workersNeeded=1\n"), std::string::npos) << dump();
    EXPECT_NE(dump().find("d.example/v1 pri=40 workers=2 allowInt=yes\n"), std::string::npos) << dump();
    EXPECT_NE(dump().find("v1 2\n"), std::string::npos);
    // The third booking uses up the last needed worker, which takes the work off the pending list
    // although it is still in progress.
    roster.signalWorkerStarting(c, w);
    EXPECT_FALSE(roster.peekNextWork());
    // A fourth booking of the same work is an internal error.
    EXPECT_THROW(roster.signalWorkerStarting(thread(), w), AssertionError);

    roster.signalWorkerStopped(a);
    roster.signalWorkerStopped(a);  // a second return changes nothing
    roster.signalWorkerStopped(thread());  // never booked
    EXPECT_NE(dump().find("v1 2\n"), std::string::npos);
    roster.signalWorkerStopped(b);
    roster.signalWorkerStopped(c);
    // The virtual MTA's counter line stays, at 0, after its last worker has gone.
    EXPECT_EQ(dump(),
              "Pending work:\n-------------\n\nWork in progress:\n-----------------\n\n"
              "Per-VMTA worker counts:\n-----------------------\nv1 0\n");
}

TEST_F(WorkRosterTest, LimitsPerVirtualMta)
{
    limit("capped", 1);
    limit("zero", 0);
    Ptr<WorkRoster::Work> capped = work(queue("a/capped", "capped"), 2, 80);
    Ptr<WorkRoster::Work> zero = work(queue("z/zero", "zero"), 1, 90);
    Ptr<WorkRoster::Work> free = work(queue("b/free", "free"), 1, 20);
    roster.addWork(capped);
    roster.addWork(zero);
    roster.addWork(free);
    // Zero never gets a worker; capped gets one, then lower work goes first.
    EXPECT_EQ(roster.peekNextWork().get(), capped.get());
    Ptr<Thread> t = thread();
    roster.signalWorkerStarting(t, capped);
    // "capped" still wants a second worker at priority 80 but has used its limit of 1, so the
    // roster passes over it, and over "zero" at 90, to reach priority 20.
    EXPECT_EQ(roster.peekNextWork().get(), free.get());
    EXPECT_NE(dump().find("capped 1/1\n"), std::string::npos);
    EXPECT_NE(dump().find("zero 0/0\n"), std::string::npos);

    // Lowering below the count stops nobody; lifting the limit frees the work.
    limit("capped", 0);
    EXPECT_NE(dump().find("capped 1/0\n"), std::string::npos);
    Ptr<StringMap> none(new StringMap());
    roster.configure(none);
    // configure() replaces the limits as a whole, so an empty map lifts both and the work at
    // priority 90 comes first.
    EXPECT_EQ(roster.peekNextWork().get(), zero.get());
    EXPECT_NE(dump().find("capped 1\n"), std::string::npos);
    roster.signalWorkerStopped(t);
}

TEST_F(WorkRosterTest, InterruptibleWorkerIsOnStrictlyLowerWorkThatAllowsIt)
{
    struct Booked {
        const char* name;
        int priority;
        bool allow;
    };
    // The lowest-priority work refuses interruption. Were that flag ignored, it would be the pick
    // in the cases above priority 10.
    const Booked booked[] = {{"p10/no", 10, false}, {"p30/yes", 30, true}, {"p50/yes", 50, true}};
    std::vector<Ptr<Thread>> threads;
    for (const Booked& b : booked) {
        Ptr<WorkRoster::Work> w = work(queue(b.name, "v", b.allow), 1, b.priority);
        roster.addWork(w);
        threads.push_back(thread());
        roster.signalWorkerStarting(threads.back(), w);
    }
    // Priority 30 finds nobody: p10 refuses and p30 isn't strictly lower. At 31 p30 qualifies;
    // from 51 on p50 does too, but the lower-priority p30 is still taken.
    struct Case {
        int priority;
        int expected;  // index into threads, -1 for none
    } const cases[] = {{10, -1}, {30, -1}, {31, 1}, {50, 1}, {51, 1}, {101, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        Ptr<Thread> got = roster.peekInterruptibleWorker(c.priority);
        if (c.expected < 0)
            EXPECT_FALSE(got);
        else
            EXPECT_EQ(got.get(), threads[size_t(c.expected)].get());
    }
    // Once the priority-30 worker is gone, only the priority-50 one remains
    // for work above it.
    roster.signalWorkerStopped(threads[1]);
    // Equal priority isn't enough: p50 can't be displaced by work at 50, and p10 still refuses.
    EXPECT_FALSE(roster.peekInterruptibleWorker(50));
    EXPECT_EQ(roster.peekInterruptibleWorker(101).get(), threads[2].get());
    EXPECT_NE(dump().find("p10/no pri=10 workers=1 allowInt=no\n"), std::string::npos) << dump();
}

// Two works of equal priority must still compare as different, or a container sorted by this
// comparator would take them for one entry. The address breaks the tie, lower first, and swapping
// the arguments flips the sign. Higher priorities sort first.
TEST_F(WorkRosterTest, ComparatorOrdersByPriorityThenAddressAndNeverMergesTwoWorks)
{
    WorkRoster::PriorityComparator cmp;
    Ptr<EmailQueue> q = queue("q", "v");
    Ptr<Object> hi(work(q, 1, 90)), lo(work(q, 1, 10)), a(work(q, 1, 50)), b(work(q, 1, 50));
    EXPECT_LT(cmp.compare(hi, lo), 0);
    EXPECT_GT(cmp.compare(lo, hi), 0);
    EXPECT_EQ(cmp.compare(a, a), 0);
    int ab = cmp.compare(a, b);
    EXPECT_NE(ab, 0);
    EXPECT_EQ(ab < 0, a.get() < b.get());
    EXPECT_EQ(cmp.compare(b, a), -ab);
}

}  // namespace

namespace {

TEST(WorkRosterCommandTest, ShowsTheRosterOfTheSmtpOutPool)
{
    DebugCmd* cmd = DebugCmd::Find(SSTR("Show-Smtp-Work-Roster"));
    // Checked before the global is touched, since a failed ASSERT leaves the test at once.
    ASSERT_TRUE(cmd);
    WorkerPool* saved = gSmtpOutThreadPool;
    // With no factory this pool can't start a worker, so the work added below stays pending.
    WorkerPool pool(nullptr, Ptr<ThreadGroup>(), Ptr<TraceSink>());
    gSmtpOutThreadPool = &pool;
    Ptr<StringMap> limits(new StringMap());
    limits->put(SSTR("v1"), Ptr<Object>(new Integer(2)));
    pool.setPerVmtaLimits(limits);
    pool.addWork(Ptr<WorkRoster::Work>(new TestWork(Ptr<EmailQueue>(new TestQueue("a.test/v1", "v1", true)), 3, 40)));
    String out;
    bool ok = cmd->Execute(out, ArgList());
    // Put back before the checks and before the local pool goes out of scope, so the global isn't
    // left pointing at a destroyed object.
    gSmtpOutThreadPool = saved;
    EXPECT_TRUE(ok);
    EXPECT_STREQ("Pending work:\n-------------\na.test/v1 pri=40 workersNeeded=3\n\n"
                 "Work in progress:\n-----------------\n\n"
                 "Per-VMTA worker counts:\n-----------------------\nv1 0/2\n",
                 out.c_str());
}

}  // namespace
