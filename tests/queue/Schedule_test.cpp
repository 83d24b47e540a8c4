/*
 * Checks when and in which order a Schedule hands out queues, using stub queues and mostly a fixed
 * clock. enter files a queue under a time, a priority and flags; getEntryDue moves entries that
 * have come due into a set ordered by priority and returns the best one. get does the same by the
 * clock, waiting if necessary, and also ends the queue's membership, which getEntryDue leaves in
 * place. A waiting get rereads the clock only when woken, so a test that moves the fake time must
 * also notify the schedule.
 */
#include "queue/Schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lang/Exception.h"
#include "queue/StubQueue.h"
#include "support/TestThread.h"

namespace {

std::string str(const String& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Each call makes a separate queue, so several queues may carry the same name and still be
// scheduled side by side.
Ptr<EmailQueue> queue(const char* name) { return Ptr<EmailQueue>(new StubQueue(name)); }

// Fixes the clock for a test and restores it afterwards.
class FakeClock {
public:
    explicit FakeClock(int64_t t) { BinaryTime::setFakeTime(BinaryTime(t)); }
    // This drops the fake time altogether instead of returning to an earlier one, so two of these
    // objects must not overlap.
    ~FakeClock() { BinaryTime::clearFakeTime(); }
    void set(int64_t t) { BinaryTime::setFakeTime(BinaryTime(t)); }
};

const int64_t T0 = 1800000000;

// Names of the entries due at now, in hand-out order.
std::string handOut(Schedule& s, int64_t now)
{
    std::string out;
    // The time comes from the argument, not the clock. A null entry ends the loop when nothing
    // more is due.
    while (Ptr<Schedule::Entry> e = s.getEntryDue(BinaryTime(now))) {
        if (!out.empty())
            out += ",";
        out += str(e->_queue->getQueueName()) + ":" + std::to_string(e->_priority);
    }
    return out;
}

TEST(ScheduleTest, EnterKeepsOrReplacesAnEntryByTheRescheduleFlag)
{
    FakeClock clock(T0);
    Schedule s(SSTR("SMTP"));
    Ptr<EmailQueue> a = queue("a");
    s.enter(a, BinaryTime(T0 + 600), 50, 4);
    s.enter(a, BinaryTime(T0 + 10), 90, 0);   // earlier, but no reschedule
    EXPECT_EQ(BinaryTime(T0 + 600), s.getTime(a));
    EXPECT_EQ(1, s.size());
    s.enter(a, BinaryTime(T0 + 10), 90, QueueFlagReschedule | 8);
    EXPECT_EQ(BinaryTime(T0 + 10), s.getTime(a));
    EXPECT_EQ("", handOut(s, T0 + 9));
    int flags = 0;
    // Time zero is due at once, so get returns without waiting although a is not due for another
    // 10 seconds.
    s.enter(queue("due-now"), BinaryTime::zero(), 10, 0);
    EXPECT_EQ("due-now", str(s.get(flags)->getQueueName()));
    // a is due at T0 + 10: move it to the due set, then reschedule it later.
    Ptr<Schedule::Entry> e = s.getEntryDue(BinaryTime(T0 + 10));
    ASSERT_TRUE(e);
    // The new flags replace the old ones: the 4 from the first enter is gone, and the reschedule
    // flag is stored along with the 8.
    EXPECT_EQ(QueueFlagReschedule | 8, e->_flags);
    EXPECT_TRUE(s.contains(a));   // handed out by getEntryDue, still mapped until get()
}

TEST(ScheduleTest, DueEntriesGoByPriorityAndImmediateFirst)
{
    FakeClock clock(T0);
    Schedule s(SSTR("SMTP"));
    std::vector<Ptr<EmailQueue>> keep;
    struct In {
        const char* name;
        int64_t time;
        int priority;
        int flags;
    } ins[] = {
        {"low", T0 - 5, 10, 0}, {"high", T0, 90, 0},       {"later", T0 + 1, 100, 0},
        {"imm", T0, 5, QueueFlagImmediate}, {"mid", 0, 50, 0}, {"mid2", T0 - 100, 50, 0},
    };
    for (const In& i : ins) {
        keep.push_back(queue(i.name));
        s.enter(keep.back(), BinaryTime(i.time), i.priority, i.flags);
    }
    std::string dump = str(s.dbgShowSchedule());
    // The word immediate in the dump stands for time zero, as mid has, and not for the immediate
    // flag, which imm carries.
    EXPECT_NE(std::string::npos, dump.find("Scheduled: ------------\nimmediate pri=50 mid\n"));
    // Entries move to the due set only when someone asks for them, so before the first getEntryDue
    // it is empty even though five entries are due.
    EXPECT_EQ(0u, dump.find("Due: ------------------\n\nScheduled"));
    // The immediate flag lifts imm from priority 5 to 101, above the 100 used by later. Priority
    // outweighs age: low is overdue by 5 seconds but comes last.
    std::string order = handOut(s, T0);
    // Equal priorities both come out; their relative order is by address.
    EXPECT_TRUE(order == "imm:101,high:90,mid:50,mid2:50,low:10" || order == "imm:101,high:90,mid2:50,mid:50,low:10")
        << order;
    EXPECT_EQ("later:100", handOut(s, T0 + 1));
}

TEST(ScheduleTest, DumpShowsDueThenScheduledEntries)
{
    Schedule s(SSTR("SMTP"));
    std::vector<Ptr<EmailQueue>> keep = {queue("a.test/v"), queue("b.test"), queue("c.test"), queue("d.test")};
    s.enter(keep[0], BinaryTime(T0 - 10), 20, 0);
    s.enter(keep[1], BinaryTime(T0 - 5), 7, QueueFlagImmediate);
    s.enter(keep[2], BinaryTime::zero(), 60, 0);
    s.enter(keep[3], BinaryTime(T0 + 60), 30, 0);
    // Move the entries due at T0 - 10 into the due set without handing any
    // out: take the best and put it back with a reschedule.
    Ptr<Schedule::Entry> first = s.getEntryDue(BinaryTime(T0 - 10));
    ASSERT_TRUE(first);
    EXPECT_EQ("c.test", str(first->_queue->getQueueName()));
    // The reschedule flag is needed because c.test is still mapped after getEntryDue; a plain
    // enter would keep the existing entry.
    s.enter(first->_queue, BinaryTime(T0 + 30), 60, QueueFlagReschedule);
    EXPECT_EQ("Due: ------------------\n"
              "pri=20 a.test/v\n"
              "\n"
              "Scheduled: ------------\n" +
                  str(BinaryTime(T0 - 5).formatLocal()) + " pri=101 b.test\n" +
                  str(BinaryTime(T0 + 30).formatLocal()) + " pri=60 c.test\n" +
                  str(BinaryTime(T0 + 60).formatLocal()) + " pri=30 d.test\n",
              str(s.dbgShowSchedule()));
}

TEST(ScheduleTest, ComparatorsNeverCallTwoEntriesEqual)
{
    Ptr<Schedule::Entry> a(new Schedule::Entry(queue("a"), BinaryTime(5), 50, 0));
    Ptr<Schedule::Entry> b(new Schedule::Entry(queue("b"), BinaryTime(5), 50, 0));
    // The placements are set by hand because these entries bypass the schedule. They break the tie
    // between equal times, so a sorts before b.
    a->_placement = 1;
    b->_placement = 2;
    Schedule::PriorityComparator pri;
    Schedule::TimeComparator time;
    EXPECT_NE(0, pri.compare(a, b));
    EXPECT_EQ(-pri.compare(a, b), pri.compare(b, a));
    EXPECT_EQ(0, pri.compare(a, a));
    EXPECT_LT(time.compare(a, b), 0);
    EXPECT_GT(time.compare(b, a), 0);
    // Many entries of one priority and one time all survive.
    Schedule s(SSTR("Pipe"));
    std::vector<Ptr<EmailQueue>> keep;
    for (int i = 0; i < 200; ++i) {
        keep.push_back(queue("q"));
        s.enter(keep.back(), BinaryTime(7), 50, 0);
    }
    int n = 0;
    while (s.getEntryDue(BinaryTime(7)))
        n++;
    EXPECT_EQ(200, n);
}

TEST(ScheduleTest, QueueHashesSpreadOverTheLowBits)
{
    // Hash tables pick buckets from the low bits; queue addresses alone
    // would all end in the same bits.
    std::vector<Ptr<EmailQueue>> keep;
    std::vector<bool> seen(16);
    for (int i = 0; i < 64; ++i) {
        // Keeping the queues alive stops the allocator from reusing an address, which could make
        // the same hash appear repeatedly.
        keep.push_back(queue("q"));
        seen[keep.back()->hashCode() & 15] = true;
    }
    int used = 0;
    for (bool b : seen)
        used += b;
    // Half of the 16 buckets is enough, as the exact spread depends on where the queues were
    // allocated.
    EXPECT_GE(used, 8);
}

TEST(ScheduleTest, WaitIsCappedAndTimeOfUnscheduledQueueFails)
{
    Schedule s(SSTR("SMTP"));
    // With nothing scheduled the wait is the cap of 900 seconds, the same as for an entry two
    // hours away.
    EXPECT_EQ(900, s.waitTimeL(BinaryTime(T0)));
    Ptr<EmailQueue> a = queue("a");
    s.enter(a, BinaryTime(T0 + 7200), 50, 0);
    EXPECT_EQ(900, s.waitTimeL(BinaryTime(T0)));
    // Below the cap the wait is the exact remainder: 7200 - 7170 = 30.
    EXPECT_EQ(30, s.waitTimeL(BinaryTime(T0 + 7170)));
    EXPECT_EQ("", handOut(s, T0 + 7199));
    FakeClock clock(T0 + 7200);
    // Starts at -1 so that the 0 checked below must have been written by get.
    int flags = -1;
    EXPECT_EQ(a.get(), s.get(flags).get());
    EXPECT_EQ(0, flags);
    // Unlike getEntryDue, get also removes the mapping, which is why getTime fails below.
    EXPECT_FALSE(s.contains(a));
    try {
        s.getTime(a);
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ("queue not scheduled", str(e.getMessage()));
    }
}

TEST(ScheduleTest, GetWaitsForTheFakeClockWithoutSleeping)
{
    FakeClock clock(T0);
    Schedule s(SSTR("SMTP"));
    Ptr<EmailQueue> a = queue("two-hours");
    s.enter(a, BinaryTime(T0 + 7200), 50, 16);
    std::atomic<int> got{0};
    std::atomic<int> flags{0};
    Ptr<FnThread> t = startThread([&] {
        int f = 0;
        // The flags are stored before got, so once the test sees got change, the flags are already
        // there.
        Ptr<EmailQueue> q = s.get(f);
        flags = f;
        got = q.get() == a.get() ? 1 : 2;
    });
    // The scheduler looks again whenever it is woken and reads the clock.
    auto wake = [&] {
        Monitor::Synchronizer sync(s);
        s.notifyAll();
    };
    clock.set(T0 + 3600);
    wake();
    // Half the time has passed, so the woken thread has to find nothing due and wait again.
    EXPECT_FALSE(waitFor([&] { return got.load() != 0; }, 100));
    clock.set(T0 + 7200);
    wake();
    ASSERT_TRUE(waitFor([&] { return got.load() != 0; }));
    EXPECT_EQ(1, got.load());
    EXPECT_EQ(16, flags.load());
    t->join();
    // An entry with time zero wakes a waiting scheduler at once.
    got = 0;
    Ptr<FnThread> t2 = startThread([&] {
        int f = 0;
        got = s.get(f).isNull() ? 2 : 1;
    });
    // The thread must still be waiting at this point; the enter that follows then has to wake it
    // without the help of wake.
    EXPECT_FALSE(waitFor([&] { return got.load() != 0; }, 50));
    s.enter(queue("now"), BinaryTime::zero(), 50, 0);
    ASSERT_TRUE(waitFor([&] { return got.load() != 0; }));
    t2->join();
}

}  // namespace
