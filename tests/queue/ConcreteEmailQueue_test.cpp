/*
 * Drives the queues of one domain through their calls and checks what each step leaves in the
 * domain, the schedule and the totals they share. Mail enters with enter, is taken with get, and
 * then leaves for good with updateRemoved or returns with putBackForRetry. A burst of deliveries
 * lies between signalDlvBegin and signalDlvEnd, and its last end decides when the queue is due
 * again. Most waits are checked against a clock the test sets, so due times are exact. Calls whose
 * names end in L are made while the domain's monitor is held.
 */
#include "queue/ConcreteEmailQueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "config/ConfigReaderFixture.h"
#include "config/FileSystem.h"
#include "config/NullTraceSink.h"
#include "queue/QueueDomainFixture.h"
#include "queue/QueueFixture.h"
#include "support/TestThread.h"
#include "util/Timer.h"
#include "xml/XmlProcessor.h"

namespace {

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Start of the fake time in seconds. Due times below are written as sums from it, such as T0 + 600
// for the default retry-after.
const int64_t T0 = 1800000000;

// The fake time applies to the whole process, so the destructor clears it even when a failed
// assertion leaves the test early. Tests declare it before their queues and timers, which are then
// destroyed while it still holds.
class FakeClock {
public:
    explicit FakeClock(int64_t t) { set(t); }
    ~FakeClock() { BinaryTime::clearFakeTime(); }
    void set(int64_t t) { BinaryTime::setFakeTime(BinaryTime(t)); }
};

// Enters n recipients of a new message of size bytes into q.
void enterMessage(EmailQueue& q, int n, int size = 1000, const char* jobId = nullptr)
{
    Ptr<Message> m = makeMessage(size, n);
    List<Recipient> l;
    for (int i = 0; i < n; ++i) {
        std::string a = "r" + std::to_string(i) + "@dest.test";
        RcptSpec s{a.c_str()};
        s.jobId = jobId;
        l.Append(makeRecipient(m, s));
    }
    // The queue takes the recipients over and leaves the caller's list empty, which the check
    // below relies on.
    q.enter(l);
    EXPECT_TRUE(l.IsEmpty());
}

// Takes one transaction and removes it for good; the number taken.
int deliverOne(ConcreteEmailQueue& q, int max = 100)
{
    List<Recipient> t;
    if (!q.get(t, false, max))
        return 0;
    // Counted before updateRemoved, which is given the list to dispose of. The 0 returned for an
    // empty queue lets callers loop until nothing is left.
    int n = static_cast<int>(t.Count());
    q.updateRemoved(t);
    return n;
}

std::string thrownText(std::function<void()> f)
{
    // An empty result means that nothing was thrown, so comparing with an expected text also
    // proves the throw. Exceptions of other types pass through and fail the test.
    try {
        f();
    } catch (const Throwable& e) {
        return str(e.getMessage());
    }
    return "";
}

// Scheduled just to wake the timer thread, which then looks at the clock and its other tasks
// again.
class NopTask : public TimerTask {
public:
    void run() override {}
};

// Job listing as "id:rcp" pairs.
class XmlCount : public XmlProcessor {
public:
    void beginElement(const CString& name, const char**) override { _in = str(name); }
    void endElement(const CString&) override { _in.clear(); }
    void handleData(const StringDsc& d) override
    {
        if (_in == "id")
            text += str(d) + ":";
        else if (_in == "rcp")
            text += str(d);
    }
    std::string text;

private:
    // Name of the element being read. The end of an element clears it, so text between elements is
    // ignored. A job J with 5 recipients gives "J:5".
    std::string _in;
};

TEST_F(QueueTest, EnterAndRemoveKeepDomainTotalsAndJobCounts)
{
    Ptr<ConcreteEmailQueue> q = domain.queue("mta1");
    // The queue name is the domain and the virtual MTA joined by a slash. With an empty virtual
    // MTA it is the domain alone.
    EXPECT_EQ("dest.test/mta1", str(q->getQueueName()));
    EXPECT_EQ("dest.test", str(domain.queue("")->getQueueName()));
    enterMessage(*q, 3, 2048, "J1");
    EXPECT_EQ(1, totals.getTotals().domains);
    enterMessage(*q, 2, 1024);
    Monitor::Synchronizer sync(domain);
    EXPECT_EQ(5, domain.getRcptCountL());
    // Bytes count once for each recipient, not once for each message: 3 x 2048 + 2 x 1024 = 8192,
    // which is the 8.0 KB in the totals below.
    EXPECT_EQ(3 * 2048 + 2 * 1024, domain.getByteCountL());
    QueueTotals::Totals t = totals.getTotals();
    EXPECT_EQ(5, t.rcpts);
    EXPECT_EQ(1, t.domains);
    EXPECT_DOUBLE_EQ(8.0, t.kb);
    EXPECT_TRUE(schedule.contains(Ptr<EmailQueue>(q)));
    // Time zero lies before any real time, so new mail makes the queue due at once.
    EXPECT_EQ(BinaryTime::zero(), schedule.getTime(Ptr<EmailQueue>(q)));
    sync.release();

    // One transaction takes recipients of a single message. Although up to 100 are allowed, the
    // first call returns 3 and the second 2.
    EXPECT_EQ(3, deliverOne(*q));
    EXPECT_EQ(1, totals.getTotals().domains);
    EXPECT_EQ(2, deliverOne(*q));
    t = totals.getTotals();
    EXPECT_EQ(0, t.rcpts);
    // The domain counts as one from its first recipient until its last is gone. That is why it was
    // still 1 after the first delivery.
    EXPECT_EQ(0, t.domains);
    EXPECT_DOUBLE_EQ(0.0, t.kb);
    Monitor::Synchronizer again(domain);
    EXPECT_EQ(0, domain.getRcptCountL());
    EXPECT_EQ(0, domain.getByteCountL());
}

TEST_F(QueueTest, NewMailMakesAWaitingQueueDueOnlyWhenAllowed)
{
    FakeClock clock(T0);
    struct Case {
        const char* name;
        bool retryUponNewMail;
        bool paused;
        const char* msgRate;
        bool dueAtOnce;
    } cases[] = {
        {"allowed", true, false, "unlimited", true},
        {"setting off", false, false, "unlimited", false},
        {"paused", true, true, "unlimited", false},
        {"no message allowed", true, false, "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueSettings s;
        s.retryUponNewMail.set(c.retryUponNewMail);
        s.maxMsgRate.set(c.msgRate);
        // The case name serves as the virtual MTA name, so each case gets a queue of its own. Its
        // settings must be in place before domain.queue creates it.
        domain.settings[c.name] = s;
        Ptr<ConcreteEmailQueue> q = domain.queue(c.name);
        enterMessage(*q, 1);
        int flags;
        // Takes the entry out as the scheduler would, so the time checked after the burst comes
        // from the burst's end and not from the first message.
        ASSERT_EQ(q.get(), schedule.get(flags).get());
        // A burst that delivers nothing waits retry-after (600 s).
        q->signalDlvBegin();
        q->signalDlvEnd();
        EXPECT_EQ(BinaryTime(T0 + 600), schedule.getTime(Ptr<EmailQueue>(q)));
        if (c.paused)
            q->pause();
        enterMessage(*q, 1);
        // Mail that can't be sent now must not pull the queue forward, or it would be started just
        // to be refused. In those cases the retry time from the burst stays.
        EXPECT_EQ(c.dueAtOnce ? BinaryTime::zero() : BinaryTime(T0 + 600), schedule.getTime(Ptr<EmailQueue>(q)));
        if (c.paused)
            q->resume();
        // The next case expects its own queue from schedule.get, so no entry of this one may
        // remain.
        schedule.clear();
    }
}

TEST_F(QueueTest, EndOfBurstSchedulesByProgressModeAndRateWait)
{
    FakeClock clock(T0);
    // Progress makes the queue due now, and no progress makes it wait 600 s, or 3600 s in backoff
    // mode. A lost worker says nothing about the destination, so the queue is due now as well.
    // With 1/hr the one message allowed was used at T0, so even after progress it waits until T0 +
    // 3600.
    struct Case {
        const char* name;
        bool backoff;
        int delivered;
        bool interrupted;
        const char* msgRate;
        int64_t due;
    } cases[] = {
        {"progress", false, 1, false, "unlimited", T0},
        {"no progress", false, 0, false, "unlimited", T0 + 600},
        {"no progress in backoff", true, 0, false, "unlimited", T0 + 3600},
        {"lost a worker", false, 0, true, "unlimited", T0},
        {"progress within a rate window", false, 1, false, "1/hr", T0 + 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueSettings s;
        s.maxMsgRate.set(c.msgRate);
        domain.settings[c.name] = s;
        Ptr<ConcreteEmailQueue> q = domain.queue(c.name);
        enterMessage(*q, 3);
        // Entering mail scheduled the queue already. Without this the check that the first end
        // schedules nothing would find the old entry.
        schedule.clear();
        if (c.backoff)
            q->setBackoff(true, SSTR("test"));
        q->signalDlvBegin();
        q->signalDlvBegin();
        if (c.delivered) {
            // Uses up the rate allowance as a real delivery does before it takes mail. In the 1/hr
            // case this opens the window that sets the due time.
            q->updateMsgRate();
            EXPECT_EQ(1, deliverOne(*q, 1));
        }
        q->signalDlvEnd();
        EXPECT_FALSE(schedule.contains(Ptr<EmailQueue>(q)));   // one delivery still runs
        if (c.interrupted)
            q->signalWorkerInterrupted();
        // The last delivery to end decides for the whole burst, whichever delivery made the
        // progress.
        q->signalDlvEnd();
        EXPECT_EQ(BinaryTime(c.due), schedule.getTime(Ptr<EmailQueue>(q)));
        if (c.backoff)
            q->setBackoff(false, SSTR("test"));
        schedule.clear();
    }
}

TEST_F(QueueTest, RateLimitsRefuseWithTheirTexts)
{
    QueueSettings s;
    // A rate of 0 allows nothing at all, so the calls refuse at once instead of waiting for a
    // window to end.
    s.maxMsgRate.set("0");
    s.backoffMaxMsgRate.set("0/hr");
    s.maxConnectRate.set("0");
    domain.base = s;
    Ptr<ConcreteEmailQueue> q = domain.queue("");
    EXPECT_EQ("message rate limit reached (based on max-msg-rate in configuration)",
              thrownText([&] { q->checkMsgRate(); }));
    EXPECT_EQ("message rate limit reached (based on max-msg-rate in configuration)",
              thrownText([&] { q->updateMsgRate(); }));
    EXPECT_EQ("connect rate limit reached", thrownText([&] { q->updateConnectRate(); }));
    // Backoff mode switches to its own limit, and the text names the setting in force so that an
    // operator knows which one to change.
    q->setBackoff(true, SSTR("test"));
    EXPECT_EQ("message rate limit reached (based on backoff-max-msg-rate in configuration)",
              thrownText([&] { q->checkMsgRate(); }));
    q->setBackoff(false, SSTR("test"));
    q->pause();
    // All rates are still 0 here, so getting "queue paused" shows that the pause is checked before
    // the limits.
    for (auto f : {&ConcreteEmailQueue::checkMsgRate, &ConcreteEmailQueue::updateMsgRate,
                   &ConcreteEmailQueue::updateConnectRate})
        EXPECT_EQ("queue paused", thrownText([&] { ((*q).*f)(); }));
    q->resume();
}

TEST_F(QueueTest, MessageRateWaitsWithinTheMaximumWait)
{
    FakeClock clock(T0);
    QueueSettings s;
    s.maxMsgRate.set("1/min");   // one message per 60-second window
    s.rateLimitMaxWait.set(10);
    domain.base = s;
    Ptr<ConcreteEmailQueue> q = domain.queue("");
    // Uses the one message of the window that runs from T0 to T0 + 60.
    q->updateMsgRate();
    clock.set(T0 + 30);   // 30 s left in the window, more than 10
    EXPECT_EQ("message rate limit reached (based on max-msg-rate in configuration)",
              thrownText([&] { q->checkMsgRate(); }));
    // The 30 s left now fit within the maximum wait, so the same call waits instead of refusing.
    s.rateLimitMaxWait.set(60);
    q->updateSettings(s);
    std::atomic<int> done{0};
    Ptr<FnThread> t = startThread([&] {
        q->updateMsgRate();
        done = 1;
    });
    EXPECT_FALSE(waitFor([&] { return done.load() != 0; }, 100));
    // Moving the fake clock wakes nobody. The waiting thread sees the new time when the settings
    // update below wakes it.
    clock.set(T0 + 60);   // the window has ended
    q->updateSettings(s);   // settings updates wake the rate waits
    EXPECT_TRUE(waitFor([&] { return done.load() != 0; }));
    t->join();
}

TEST_F(QueueTest, BackoffNoticesAndTimedReturn)
{
    FakeClock clock(T0);
    Ptr<Timer> timer(new Timer());
    // A domain of its own, since this test needs a timer that runs tasks.
    TestDomain d("dest.test", schedule, totals, nullptr, Ptr<Object>(timer));
    QueueSettings s;
    s.backoffNotify.set("ops@x.test, boss@y.test");
    s.backoffToNormalAfter.set(3600);
    d.base = s;
    Ptr<ConcreteEmailQueue> q = d.queue("mta1");
    q->setBackoff(true, SSTR("command execution"));
    // The queue is in backoff mode already, so the second call changes nothing and sends no second
    // notice.
    q->setBackoff(true, SSTR("command execution"));
    std::vector<std::string> n = d.notifier->taken();
    ASSERT_EQ(1u, n.size());
    // A recorded notice is the addresses, the subject and the text, joined by bars.
    EXPECT_EQ("ops@x.test,boss@y.test|dest.test/mta1 entered backoff mode|"
              "dest.test/mta1 entered backoff mode due to command execution",
              n[0]);
    Ptr<ConcreteEmailQueue::ToNormalTimerTask> first;
    {
        Monitor::Synchronizer sync(d);
        first = q->getToNormalTaskL();
        ASSERT_TRUE(first);
        EXPECT_EQ(BinaryTime(T0 + 3600), first->getTime());
        EXPECT_NE(std::string::npos, str(q->dbgGetSummaryL()).find(" backoff toNormal="));
    }
    // Leaving by command cancels the timer; a stale run of it later never
    // ends the next backoff.
    q->setBackoff(false, SSTR("command execution"));
    EXPECT_FALSE(first->isScheduled());
    clock.set(T0 + 100);
    // The second backoff starts at T0 + 100 and so ends at T0 + 3700. The first one's task was due
    // at T0 + 3600, and running it now must have no effect on a backoff it doesn't belong to.
    q->setBackoff(true, SSTR("again"));
    first->run();
    {
        Monitor::Synchronizer sync(d);
        EXPECT_TRUE(q->isBackoffL());
    }
    // The current task ends it at its time: the timer thread sees the new
    // time when something wakes it.
    clock.set(T0 + 3700);
    // The timer thread sleeps in real time and doesn't notice the fake clock. The one-hour delay
    // keeps this task itself from coming due during the test.
    timer->schedule(Ptr<TimerTask>(new NopTask()), 3600 * 1000);
    ASSERT_TRUE(waitFor([&] {
        Monitor::Synchronizer sync(d);
        return !q->isBackoffL();
    }));
    // The notice goes out after the queue left backoff mode.
    ASSERT_TRUE(waitFor([&] { return d.notifier->taken().size() >= 4; }));
    n = d.notifier->taken();
    // Two backoffs, each entered and left, make four notices. The last gives the start of the
    // second one, T0 + 100.
    ASSERT_EQ(4u, n.size());
    EXPECT_EQ("ops@x.test,boss@y.test|dest.test/mta1 left backoff mode|dest.test/mta1 left backoff mode due to "
              "backoff-to-normal setting (started on " + str(BinaryTime(T0 + 100).formatLocal()) + ")",
              n[3]);
    timer->cancel();
}

TEST_F(QueueTest, LongBackoffReturnsAtItsOwnTimeAndStaysAfterNever)
{
    FakeClock clock(T0);
    Ptr<Timer> timer(new Timer());
    TestDomain d("dest.test", schedule, totals, nullptr, Ptr<Object>(timer));
    QueueSettings s;
    // Thirty days are 2,592,000,000 ms, more than the 2,147,483,647 a signed 32-bit number can
    // hold.
    s.backoffToNormalAfter.set(30 * 86400);   // beyond the timer's longest wait
    d.base = s;
    Ptr<ConcreteEmailQueue> q = d.queue("");
    q->setBackoff(true, SSTR("test"));
    Ptr<ConcreteEmailQueue::ToNormalTimerTask> task;
    {
        Monitor::Synchronizer sync(d);
        task = q->getToNormalTaskL();
    }
    // The timer wait is capped near 24.8 days, not wrapped to "now".
    EXPECT_GT(task->getTime().compareTo(BinaryTime(T0 + 24 * 86400)), 0);
    // Taken off the timer so that the test alone decides when it runs.
    task->cancel();
    // Past the capped wait but five days short of the real end. The run has to put a new task in
    // place for the rest and not end the backoff early.
    clock.set(T0 + 25 * 86400);
    task->run();
    {
        Monitor::Synchronizer sync(d);
        EXPECT_TRUE(q->isBackoffL());
        // Fetched again, because the queue now holds a task for the remaining time.
        task = q->getToNormalTaskL();
        ASSERT_TRUE(task);
        EXPECT_EQ(BinaryTime(T0 + 30 * 86400), task->getTime());
    }
    // Settings with "never" cancel the pending return; the mode stays.
    s.backoffToNormalAfter.set(-1);
    q->updateSettings(s);
    EXPECT_FALSE(task->isScheduled());
    {
        Monitor::Synchronizer sync(d);
        EXPECT_TRUE(q->isBackoffL());
        EXPECT_FALSE(q->getToNormalTaskL());
    }
    // Settings of another queue type are ignored.
    QueueSettings pipe = s;
    pipe.type.set(QueueSettings::TYPE_PIPE);
    pipe.retryAfter.set(5);
    q->updateSettings(pipe);
    // The pipe settings carried a retry-after of 5 s. The default 600 s still being there shows
    // that none of them was taken over.
    EXPECT_EQ(600, q->getQueueSettings().retryAfter.value);
    q->setBackoff(false, SSTR("test"));
    timer->cancel();
}

TEST_F(QueueTest, FailedNoticesAreLoggedAndChangeNothingElse)
{
    QueueSettings s;
    s.backoffNotify.set("ops@x.test");
    s.backoffRerouteToVirtualMta.set("other");
    domain.base = s;
    // The target needs settings without a reroute of its own, so that the mail stays there.
    domain.settings["other"] = QueueSettings();
    Ptr<ConcreteEmailQueue> q = domain.queue("mta1");
    enterMessage(*q, 2);
    domain.notifier->failWith = [] { throw IOException(SSTR("spool full"), 1020010); };
    // An IOException from the notifier is caught and logged, and the mode change goes on. The two
    // recipients move as if the notice had gone out.
    q->setBackoff(true, SSTR("test"));
    std::vector<std::string> log = domain.trace->taken();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(0u, log[0].find("Unable to email notification: spool full, status = "));
    Ptr<ConcreteEmailQueue> other = domain.queue("other");
    {
        Monitor::Synchronizer sync(domain);
        EXPECT_EQ(0, q->getRcptCountL());
        EXPECT_EQ(2, other->getRcptCountL());
    }
    // A notice that fails otherwise still lets the recipients move.
    q->setBackoff(false, SSTR("test"));
    enterMessage(*q, 1);
    domain.notifier->failWith = [] { throw IllegalStateException(SSTR("broken")); };
    // Other exceptions reach the caller, but after the recipients have moved. The counts below
    // show it: q is empty and the third recipient is in the other queue.
    EXPECT_THROW(q->setBackoff(true, SSTR("test")), IllegalStateException);
    Monitor::Synchronizer sync(domain);
    EXPECT_EQ(0, q->getRcptCountL());
    EXPECT_EQ(3, other->getRcptCountL());
    EXPECT_EQ(3, domain.getRcptCountL());
    sync.release();
    // Leaving backoff mode sends a notice too, which would throw again.
    domain.notifier->failWith = nullptr;
    q->setBackoff(false, SSTR("test"));
}

TEST_F(QueueTest, ReroutingFollowsChainsAndRefusesLoops)
{
    auto reroute = [&](const char* vmta, const char* target) {
        QueueSettings s;
        s.rerouteToVirtualMta.set(target);
        domain.settings[vmta] = s;
    };
    // The settings hold a chain from a over b to c, a loop between x and y, and a queue that names
    // itself in other letter case. The queue c has no reroute, so the chain ends there.
    reroute("a", "b");
    reroute("b", "c");
    reroute("x", "y");
    reroute("y", "x");
    reroute("self", "SELF");
    struct Case {
        // Mail in a loop has nowhere to go, so it stays in the queue it entered and an error is
        // logged.
        const char* entered;
        const char* endsIn;
    } cases[] = {{"a", "c"}, {"b", "c"}, {"x", "x"}, {"self", "self"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entered);
        enterMessage(*domain.queue(c.entered), 1);
        Monitor::Synchronizer sync(domain);
        for (const char* v : {"a", "b", "c", "x", "y", "self"})
            EXPECT_EQ(std::string(v) == c.endsIn ? 1 : 0, domain.queue(v)->getRcptCountL()) << v;
        sync.release();
        // Empties the queue, so that the counts of the next case start from zero.
        EXPECT_EQ(1, deliverOne(*domain.queue(c.endsIn)));
    }
    std::vector<std::string> log = domain.trace->taken();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("Unable to reroute messages: Queue rerouting loop detected: dest.test/x -> dest.test/y -> dest.test/x",
              log[0]);
}

TEST_F(QueueTest, BackoffRerouteMovesWaitingAndReturningRecipients)
{
    QueueSettings s;
    s.backoffRerouteToVirtualMta.set("cold");
    domain.settings["warm"] = s;
    Ptr<ConcreteEmailQueue> warm = domain.queue("warm");
    Ptr<ConcreteEmailQueue> cold = domain.queue("cold");
    enterMessage(*warm, 2);
    enterMessage(*warm, 3);
    List<Recipient> out;
    // One recipient is out for delivery when the backoff starts. It still counts for warm, which
    // gives the 1 beside the 4 that move.
    ASSERT_TRUE(warm->get(out, false, 1));   // out for delivery
    warm->setBackoff(true, SSTR("test"));
    // Both counts are read under one hold of the monitor, so no recipient can be seen in both
    // queues or in neither.
    auto counts = [&] {
        Monitor::Synchronizer sync(domain);
        return std::make_pair(warm->getRcptCountL(), cold->getRcptCountL());
    };
    EXPECT_EQ(std::make_pair(1, 4), counts());
    List2<Recipient> back;
    back.LinkAfter(nullptr, out);
    // The returning recipient follows the reroute as well, since the queue it comes back to is
    // still in backoff mode.
    warm->putBackForRetry(back);
    EXPECT_EQ(std::make_pair(0, 5), counts());
    warm->setBackoff(false, SSTR("test"));
    enterMessage(*warm, 1);
    EXPECT_EQ(std::make_pair(1, 5), counts());
    // The messages had 2, 3 and 1 recipients. Moves between queues of one domain leave the total
    // unchanged.
    EXPECT_EQ(6, totals.getRcptCount());
}

// A queue whose enter always fails, to see that moves lose nothing.
class RefusingQueue : public ConcreteEmailQueue {
public:
    using ConcreteEmailQueue::ConcreteEmailQueue;
    void enter(List<Recipient>&) override { throw IOException(SSTR("refused"), 1020009); }
};

TEST_F(QueueTest, AFailedMoveToARerouteTargetKeepsTheRecipients)
{
    QueueSettings s;
    s.backoffRerouteToVirtualMta.set("refusing");
    domain.settings["src"] = s;
    // Lets the domain create a queue that refuses all mail for this one name. Other names get the
    // usual queue.
    domain.maker = [this](TestDomain& d, const StringDsc& vmta, const QueueSettings& qs) -> Ptr<EmailQueue> {
        if (StringDsc(vmta).equalsIgnoreCase(SSTR("refusing")))
            return Ptr<EmailQueue>(new RefusingQueue(d, vmta, qs, totals, nullptr, schedule, Ptr<EmailNotifier>(),
                                                     Ptr<TraceSink>(), Ptr<Object>()));
        return Ptr<EmailQueue>(d.make(vmta, qs));
    };
    Ptr<ConcreteEmailQueue> q = domain.queue("src");
    // Two messages of one job, so a failed move could go wrong within the group it was moving or
    // in the one still waiting.
    enterMessage(*q, 2, 100, "J");
    enterMessage(*q, 3, 100, "J");
    EXPECT_THROW(q->setBackoff(true, SSTR("test")), IOException);
    Monitor::Synchronizer sync(domain);
    // The recipients have to be back in their queue and counted once each in the queue, the
    // domain, the totals and the job.
    EXPECT_EQ(5, q->getRcptCountL());
    EXPECT_EQ(5, domain.getRcptCountL());
    EXPECT_EQ(5, totals.getRcptCount());
    sync.release();
    XmlCount jobs;
    domain.jobs->serialize(jobs);
    EXPECT_EQ("J:5", jobs.text);
    int left = 0;
    // Counts alone could be right while recipients are lost, so they are really taken out: 2 and 3
    // make the 5.
    while (int n = deliverOne(*q))
        left += n;
    EXPECT_EQ(5, left);
}

TEST_F(QueueTest, PauseCountsBalanceAndWaitUntilPaused)
{
    Ptr<ConcreteEmailQueue> q = domain.queue("");
    auto paused = [&] {
        Monitor::Synchronizer sync(domain);
        return q->getPauseCountL();
    };
    // A user's pause is a state and not a count: two userPause calls are undone by one userResume.
    // Calls to pause add up, and the user's pause adds one to them.
    q->userPause();
    q->userPause();
    q->userResume();
    EXPECT_EQ(0, paused());
    q->pause();
    q->userPause();
    q->resume();
    EXPECT_EQ(1, paused());
    q->userResume();
    EXPECT_EQ(0, paused());
    // An unbalanced resume fails its check and leaves the count usable.
    std::string text = thrownText([&] { q->resume(); });
    EXPECT_NE(std::string::npos, text.find("`_paused >= 0' false")) << text;
    EXPECT_NE(std::string::npos, text.find("_paused=-1 queue=dest.test")) << text;
    EXPECT_EQ(0, paused());
    q->pause();
    EXPECT_EQ(1, paused());
    q->resume();

    // A queue that isn't paused gives false at once. Waiting without limit for a pause that nobody
    // has asked for could hang the caller.
    EXPECT_FALSE(q->waitUntilPaused(WaitingTime::indefinite()));
    q->pause();
    EXPECT_TRUE(q->waitUntilPaused(WaitingTime::indefinite()));
    q->signalDlvBegin();
    // The queue counts as paused when no delivery runs any more. One still does, so the wait ends
    // after its 20 ms.
    EXPECT_FALSE(q->waitUntilPaused(WaitingTime(20)));
    std::atomic<int> result{0};
    // The value 0 stands for still waiting, 1 for paused and 2 for not paused, so the main thread
    // can tell a wait that has ended from its outcome.
    Ptr<FnThread> t = startThread([&] { result = q->waitUntilPaused(WaitingTime::indefinite()) ? 1 : 2; });
    EXPECT_FALSE(waitFor([&] { return result.load() != 0; }, 50));
    q->signalDlvEnd();   // the last delivery of a paused queue wakes the waiters
    ASSERT_TRUE(waitFor([&] { return result.load() != 0; }));
    EXPECT_EQ(1, result.load());
    t->join();
    // The end of the delivery may have left an entry. Clearing it makes sure that the one checked
    // below comes from the resume.
    schedule.clear();
    q->resume();
    EXPECT_TRUE(schedule.contains(Ptr<EmailQueue>(q)));   // resumed: due at once
}

TEST_F(QueueTest, StatisticsPurgeAndDebugTexts)
{
    FakeClock clock(T0);
    QueueSettings s;
    s.maxEventsRecorded.set(2u);
    domain.base = s;
    Ptr<ConcreteEmailQueue> a = domain.queue("a");
    Ptr<ConcreteEmailQueue> b = domain.queue("B");
    enterMessage(*a, 1, 1536);
    a->signalError(SSTR("e1"));
    // The clock moves before each further error, which gives the entries different times and the
    // merged list below a definite order.
    clock.set(T0 + 1);
    a->signalError(SSTR("e2"));
    clock.set(T0 + 2);
    a->signalError(SSTR("e3"));   // only the newest two are kept
    clock.set(T0 + 3);
    b->signalError(SSTR("b1"));
    // The star asks for the whole domain, so the numbers of both queues are added and no single
    // queue is named.
    std::unique_ptr<QueueStats> st(domain.getStats(SSTR("*")));
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->queue);
    EXPECT_EQ(1, st->rcpts);
    EXPECT_EQ(1536, st->bytes);
    std::string events;
    Ptr<ListIterator> it = st->events->iterator();
    while (it->hasNext())
        events += str(static_cast<MemLog::Entry*>(it->next().get())->_text) + " ";
    // The events of both queues are merged with the newest first. The first error fell out when
    // the third came, since each queue keeps two.
    EXPECT_EQ("b1 e3 e2 ", events);
    std::unique_ptr<QueueStats> qs(domain.getStats(SSTR("b")));
    ASSERT_TRUE(qs);
    EXPECT_EQ("dest.test", str(qs->name));
    EXPECT_FALSE(domain.getStats(SSTR("nope")));
    Ptr<LinkedList> found(new LinkedList());
    domain.getQueues(found, SSTR("A"));
    domain.getQueues(found, SSTR("a*"));
    // The star works alone and not as part of a pattern: "A" finds one queue and "a*" none. The
    // later "*" adds both queues to the same list, also the one already there, which makes 3.
    EXPECT_EQ(1, found->size());
    domain.getQueues(found, SSTR("*"));
    EXPECT_EQ(3, found->size());
    // The list holds references to the queues, and a referenced queue is not purged.
    found = nullptr;
    std::string summary = str(domain.dbgGetSummary());
    EXPECT_EQ(0u, summary.find("dest.test rcpts=1 kb=1.5 queues=2\n  \"")) << summary;
    EXPECT_NE(std::string::npos, summary.find("\"B\" rcpts=0 kb=0.0 new=0 tried=0 earliestEntry=infinite dlv=0 refCount="))
        << summary;
    EXPECT_NE(std::string::npos, summary.find(" maxConnectRate=unlimited")) << summary;

    // Purging keeps queues with mail, in backoff, paused or referenced.
    schedule.clear();
    b->setBackoff(true, SSTR("test"));
    EXPECT_FALSE(domain.purge());
    EXPECT_EQ(2, domain.getQueueCount());   // a has mail, b is in backoff
    b->setBackoff(false, SSTR("test"));
    EXPECT_FALSE(domain.purge());
    EXPECT_EQ(2, domain.getQueueCount());   // the test still holds b
    b = nullptr;
    EXPECT_FALSE(domain.purge());
    EXPECT_EQ(1, domain.getQueueCount());
    EXPECT_TRUE(domain.inUse());
    EXPECT_EQ(1, deliverOne(*a));
    a = nullptr;
    // The queue object still exists here, but without mail or another holder. The purge below
    // removes it and returns true because no queue is left.
    EXPECT_FALSE(domain.inUse());
    EXPECT_TRUE(domain.purge());
}

TEST_F(QueueTest, VirtualMtaStatisticsAddUpPerName)
{
    enterMessage(*domain.queue("MTA1"), 2, 100);
    enterMessage(*domain.queue(""), 1, 100);
    domain.queue("empty");
    VirtualMtaStats stats;
    domain.updateVmtaStats(stats);
    // The total includes mail without a virtual MTA, while entries are made for named ones that
    // have mail. That gives 3 recipients but a single entry.
    EXPECT_EQ(3, stats.getTotal());
    EXPECT_EQ(1, stats.size());
    ASSERT_TRUE(stats.find(SSTR("mta1")));
    EXPECT_EQ(2, stats.find(SSTR("mta1"))->rcpts);
    EXPECT_EQ(200, stats.find(SSTR("mta1"))->bytes);
}

}  // namespace

namespace {

TEST_F(QueueTest, ABurstThatFoundTheQueueEmptyLeavesLaterArrivalsDue)
{
    // Mail that enters after the burst's last look was never tried by it:
    // a burst that took nothing from an empty queue does not wait
    // retry-after, one that took mail and kept it does.
    FakeClock clock(T0);
    struct Case {
        const char* name;
        bool tookAndKept;
        int64_t due;
    } cases[] = {
        {"took nothing", false, T0},
        {"took and kept one", true, T0 + 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        domain.settings[c.name] = QueueSettings();
        Ptr<ConcreteEmailQueue> q = domain.queue(c.name);
        if (c.tookAndKept)
            enterMessage(*q, 1);
        schedule.clear();
        q->signalDlvBegin();
        List<Recipient> out;
        EXPECT_EQ(c.tookAndKept, q->get(out, false, 1));
        List<Recipient> none;
        EXPECT_FALSE(q->get(none, false, 1));   // the worker's last look
        List2<Recipient> back;
        if (c.tookAndKept)
            back.LinkAfter(nullptr, out);
        // With nothing taken the list is empty, and the call is made all the same, as by a worker
        // that goes home without mail.
        q->putBackForRetry(back);
        // Arrives after the look; the scheduler takes its entry and leaves it
        // to the worker still counted on the queue.
        enterMessage(*q, 1);
        schedule.clear();
        q->signalDlvEnd();
        // Both cases now hold mail that came after the last look. Just the second also holds mail
        // that was tried and kept, and that is what calls for the wait.
        EXPECT_EQ(BinaryTime(c.due), schedule.getTime(Ptr<EmailQueue>(q)));
        schedule.clear();
    }
}

TEST_F(QueueTest, AWorkerTakenAwayWhileOthersRunIsMadeUpAtOnce)
{
    Ptr<ConcreteEmailQueue> q = domain.queue("");
    enterMessage(*q, 3);
    schedule.clear();
    q->signalDlvBegin();
    q->signalDlvBegin();
    q->signalWorkerInterrupted();
    q->signalDlvEnd();
    // The first end follows an interruption while another delivery still runs. The queue becomes
    // due at once for a replacement and does not wait for the burst to end.
    EXPECT_EQ(BinaryTime::zero(), schedule.getTime(Ptr<EmailQueue>(q)));
    schedule.clear();
    q->signalDlvEnd();   // made up already: the burst waits retry-after
    // This test uses the real clock. The default wait is 600 s, and asking for more than 500
    // leaves room for a slow run.
    EXPECT_GT(schedule.getTime(Ptr<EmailQueue>(q)).compareTo(BinaryTime::now()), 500);
}

}  // namespace

namespace {

TEST_F(QueueTest, ActivationGivesEveryQueueItsResolvedSettings)
{
    ConfigDir dir;
    ::chmod(dir.write("r/config-defaults", "").c_str(), 0600);
    ::chmod(dir.write("r/config", "host-name a.example.com\nlog-file /var/log/orvn/orvn.log\n"
                                  "spool /var/spool/orvn-q\n"
                                  "<domain dest.test>\n  retry-after 7m\n  queue-priority 80\n"
                                  "  max-events-recorded 0\n</domain>\n"
                                  "<domain other.test>\n  retry-after 1m\n</domain>\n")
                  .c_str(),
            0600);
    std::string resolv = dir.write("resolv.conf", "nameserver 192.0.2.53\n");
    List<IpAddrItem> none;
    Ptr<OvConfig> config = OvConfig::loadConfig(CString((dir.root + "/r/").c_str()),
                                                Ptr<FileSystem>(new RealFileSystem()), none,
                                                Ptr<TraceSink>(new NullTraceSink()), CString(resolv.c_str()));
    // Created before the configuration is applied, so it starts with the default settings and has
    // to be reached by the update.
    Ptr<ConcreteEmailQueue> q = domain.queue("");
    q->signalError(SSTR("kept until the new settings"));
    EXPECT_EQ(600, q->getQueueSettings().retryAfter.value);
    domain.updateSettings(Ptr<const OvConfig>(config));
    // Seven minutes are 420 s. The 1m of other.test would show up as 60 if the settings of the
    // wrong domain were used.
    EXPECT_EQ(420, q->getQueueSettings().retryAfter.value);
    EXPECT_EQ(80, q->getQueuePriority());
    std::unique_ptr<QueueStats> stats(q->getStats());
    // The new limit applies to what is already recorded, so the error signalled above is gone and
    // not just later ones.
    EXPECT_EQ(0, stats->events->size());   // max-events-recorded 0 keeps none
}

}  // namespace

namespace {

TEST_F(QueueTest, PurgeWaitsForAnOpenRateWindowAndEmptyDomainsReportZero)
{
    // A domain without queues still gives a result with zeros for "*", whereas a single name that
    // isn't found gives null.
    std::unique_ptr<QueueStats> none(domain.getStats(SSTR("*")));
    ASSERT_TRUE(none);
    EXPECT_EQ(0, none->rcpts);
    EXPECT_EQ(0, none->bytes);
    EXPECT_EQ(0, none->connections);
    EXPECT_EQ(0, none->events->size());

    FakeClock clock(T0);
    QueueSettings s;
    s.maxConnectRate.set("10/hr");
    domain.base = s;
    // The reference is dropped at the end of this statement and the queue has no mail, so the open
    // window alone keeps it. Purging it would forget the connection already counted.
    domain.queue("")->updateConnectRate();   // opens a one-hour window
    EXPECT_FALSE(domain.purge());
    EXPECT_EQ(1, domain.getQueueCount());
    // The window opened at T0 and lasts 3600 s, so it is over at exactly this second.
    clock.set(T0 + 3600);
    EXPECT_TRUE(domain.purge());
    // Mode changes of a queue without backoff-notify send nothing.
    domain.queue("")->setBackoff(true, SSTR("test"));
    domain.queue("")->setBackoff(false, SSTR("test"));
    EXPECT_TRUE(domain.notifier->taken().empty());
}

}  // namespace

namespace {

TEST_F(QueueTest, AFailureInTheTimedReturnIsLoggedAndKeepsTheMail)
{
    FakeClock clock(T0);
    Ptr<Timer> timer(new Timer());
    TestDomain d("dest.test", schedule, totals, nullptr, Ptr<Object>(timer));
    QueueSettings s;
    s.rerouteToVirtualMta.set("refusing");   // only in normal mode
    s.backoffToNormalAfter.set(60);
    d.settings["src"] = s;
    d.maker = [this, &d](TestDomain&, const StringDsc& vmta, const QueueSettings& qs) -> Ptr<EmailQueue> {
        if (StringDsc(vmta).equalsIgnoreCase(SSTR("refusing")))
            return Ptr<EmailQueue>(new RefusingQueue(d, vmta, qs, totals, nullptr, schedule, Ptr<EmailNotifier>(),
                                                     Ptr<TraceSink>(), Ptr<Object>()));
        return Ptr<EmailQueue>(d.make(vmta, qs));
    };
    Ptr<ConcreteEmailQueue> q = d.queue("src");
    // Backoff mode has to come first, because mail entering in normal mode would be sent to the
    // refusing queue right away.
    q->setBackoff(true, SSTR("test"));
    enterMessage(*q, 2);   // no reroute in backoff mode: the mail stays
    Ptr<ConcreteEmailQueue::ToNormalTimerTask> task;
    {
        Monitor::Synchronizer sync(d);
        task = q->getToNormalTaskL();
    }
    ASSERT_TRUE(task);
    // Keeps the timer thread from running the task as well, so the log holds the one failure of
    // the run below.
    task->cancel();
    clock.set(T0 + 60);
    task->run();   // leaving backoff moves the mail to a queue that refuses it
    std::vector<std::string> log = d.trace->taken();
    // The task logs the exception itself. Nobody waits for a timer task, so there is no caller to
    // pass it to.
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(0u, log[0].find("Error leaving backoff mode: refused")) << log[0];
    Monitor::Synchronizer sync(d);
    // The mode had already changed when the move failed, and it isn't changed back. The two
    // recipients stay in this queue and remain counted.
    EXPECT_FALSE(q->isBackoffL());
    EXPECT_EQ(2, q->getRcptCountL());
    EXPECT_EQ(2, d.getRcptCountL());
    sync.release();
    timer->cancel();
}

}  // namespace
