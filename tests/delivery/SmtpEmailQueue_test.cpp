// The SMTP queue: what it posts to the SMTP-out pool's roster after a
// resolution, and the mail-host lists its work hands to successive workers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/SmtpEmailQueue.h"
#include "dns/Resolver.h"
#include "queue/QueueDomainFixture.h"
#include "queue/QueueFixture.h"
#include "queue/Schedule.h"
#include "runtime/WorkerPool.h"
#include "runtime/WorkerTestSupport.h"

namespace {

// Checks the work an SMTP queue posts to a worker pool and the mail-host list each worker gets
// from it. QueueEnv joins a pool, a schedule and a TestDomain whose maker builds the real
// SmtpEmailQueue. The tests report a resolution or start a delivery, then compare the pending part
// of the pool's roster text with a literal. The last test goes round the pool: it hands one
// DeliveryWork to several ListWorkers itself and reads the host names they recorded.
std::string text(const String& s) { return std::string(s.c_str(), static_cast<size_t>(s.length)); }

struct QueueEnv {
    explicit QueueEnv(int rcpts, int minOut = 1, int maxOut = 20)
        : pool(nullptr, OvThreads::getThreadGroup(), Ptr<TraceSink>(new LockedSink())),
          schedule(SSTR("SMTP")),
          domain("dest.test", schedule, totals, &pool)
    {
        // Far above the queue limits used here (3 and 20), so the worker count in the roster
        // follows from the queue's settings and not from the pool.
        pool.setMaximum(100);
        QueueSettings s;
        s.minSmtpOut.set(minOut);
        s.maxSmtpOut.set(maxOut);
        s.queuePriority.set(40);
        domain.base = s;
        // Has to be set before getQueue below: the queue it returns is then held as an
        // SmtpEmailQueue, which is what this maker creates.
        domain.maker = [](TestDomain& d, const StringDsc& vmta, const QueueSettings& settings) {
            return Ptr<EmailQueue>(new SmtpEmailQueue(d, vmta, settings, d.totals_, d.pool_, d.schedule_,
                                                      Ptr<EmailNotifier>(d.notifier), Ptr<TraceSink>(d.trace),
                                                      d.timer_));
        };
        queue = Ptr<SmtpEmailQueue>(domain.getQueue(StringDsc("")));
        if (rcpts > 0) {
            Ptr<Message> m = makeMessage(100, rcpts);
            List<Recipient> l;
            for (int i = 0; i < rcpts; ++i)
                l.Append(makeRecipient(m, RcptSpec{"r@dest.test"}));
            queue->enter(l);
        }
    }
    // Runs before the members are destroyed. They then go in reverse order, the queue first and
    // the pool last.
    ~QueueEnv() { pool.shutdown(); }

    std::string pending() const
    {
        std::string roster = text(pool.dbgWorkRosterToString());
        // The 14 skips the 13 dashes and the newline that were searched for, so the text starts at
        // the first row under the rule.
        size_t begin = roster.find("-------------\n") + 14;
        // The newline before the next heading is cut off but each row keeps its own. With no rows
        // the length is 0 and the result is an empty string.
        return roster.substr(begin, roster.find("\nWork in progress") - begin);
    }

    // Declared first so that it outlives the domain, which is given a pointer to it.
    WorkerPool pool;
    Schedule schedule;
    QueueTotals totals;
    TestDomain domain;
    Ptr<SmtpEmailQueue> queue;
};

TEST(SmtpEmailQueueTest, ResolutionResultsPostWorkForTheRoster)
{
    struct Case {
        const char* name;
        unsigned status;
        int flags;
        int maxOut;
        bool paused;
        const char* pending;
    } cases[] = {
        {"resolved: the queue's share", 0, 0, 3, false, "dest.test pri=40 workersNeeded=3\n"},
        {"failed: one worker carries the failure", MailhostList::StatusDnsQueryFailed, 0, 3, false,
         "dest.test pri=40 workersNeeded=1\n"},
        {"immediate: one worker at 101", 0, QueueFlagImmediate, 3, false, "dest.test pri=101 workersNeeded=1\n"},
        {"no worker wanted: nothing pending", MailhostList::StatusDnsNameError, 0, 3, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new environment for each case, so neither a pending row nor a pause carries over. Ten
        // recipients against a maximum of 3 give workersNeeded=3 in the first case.
        QueueEnv env(10, 1, c.maxOut);
        if (c.paused)
            env.queue->pause();
        env.queue->resolutionDone(Ptr<MailhostList const>(new MailhostList(c.status)), c.flags);
        EXPECT_EQ(c.pending, env.pending());
    }
}

TEST(SmtpEmailQueueTest, AWithdrawnWorkReplacesThePendingOne)
{
    QueueEnv env(10, 1, 3);
    env.queue->resolutionDone(Ptr<MailhostList const>(new MailhostList()), 0);
    EXPECT_EQ("dest.test pri=40 workersNeeded=3\n", env.pending());
    env.queue->pause();
    // The pause makes this second result ask for no worker. The row for 3 workers has to go, or
    // the pool would still serve a paused queue.
    env.queue->resolutionDone(Ptr<MailhostList const>(new MailhostList()), 0);
    EXPECT_EQ("", env.pending());
}

TEST(SmtpEmailQueueTest, StartingAQueueThatNeedsNoWorkerDoesNothing)
{
    // The expectations below hold without a resolver, so the test stops here if one is already
    // installed in the process.
    ASSERT_FALSE(Resolver::getInstance());
    // Filled with ten recipients, so that the pause and not an empty queue is the reason for no
    // work.
    QueueEnv paused(10);
    paused.queue->pause();
    paused.queue->startDelivery(0);
    EXPECT_EQ("", paused.pending());

    // Without a resolver the start still posts one worker, whose empty list
    // carries the failure.
    QueueEnv running(10);
    running.queue->startDelivery(0);
    EXPECT_EQ("dest.test pri=40 workersNeeded=1\n", running.pending());
}

// Records the mail hosts each worker was given.
class ListWorker : public QueueWorker {
public:
    // Used without a pool: assignToWorker is called on it directly, so work() has nothing to do.
    ListWorker() : QueueWorker(String("list"), nullptr) {}
    void work() override {}
    // Appends each name with a trailing space, so a worker given two lists would show both. The
    // ASSERT returns early if the data is not a mail-host list.
    void assignWork(Ptr<EmailQueue>, int flags, Ptr<Object const> data) override
    {
        this->flags = flags;
        const MailhostList* list = dynamic_cast<const MailhostList*>(data.get());
        ASSERT_TRUE(list);
        for (const Mailhost* h = list->First(); h; h = list->Next(h))
            names += text(h->_name) + " ";
    }
    std::string names;
    int flags = 0;
};

TEST(SmtpEmailQueueTest, EachWorkerGetsTheListRotatedOnceMore)
{
    Ptr<MailhostList> list(new MailhostList());
    list->Append(new Mailhost(10, SSTR("a.test"), 0));
    list->Append(new Mailhost(10, SSTR("b.test"), 0));
    list->Append(new Mailhost(20, SSTR("c.test"), 0));
    // The queue is null because ListWorker ignores it. The flags value 6 has no meaning here, it
    // just has to reach each worker unchanged.
    SmtpEmailQueue::DeliveryWork work(Ptr<EmailQueue>(), 3, 50, Ptr<MailhostList const>(list), 6);
    std::vector<std::string> seen;
    // The two hosts of rank 10 swap places at each turn while c.test, of rank 20, stays last.
    // After two turns the first order is back.
    for (int i = 0; i < 3; ++i) {
        Ptr<ListWorker> w(new ListWorker());
        work.assignToWorker(Ptr<Object>(w));
        seen.push_back(w->names);
        EXPECT_EQ(6, w->flags);
    }
    EXPECT_EQ((std::vector<std::string>{"a.test b.test c.test ", "b.test a.test c.test ", "a.test b.test c.test "}),
              seen);

    // Hosts of different rank keep their order.
    Ptr<MailhostList> ranked(new MailhostList());
    ranked->Append(new Mailhost(10, SSTR("a.test"), 0));
    ranked->Append(new Mailhost(20, SSTR("b.test"), 0));
    SmtpEmailQueue::DeliveryWork work2(Ptr<EmailQueue>(), 2, 50, Ptr<MailhostList const>(ranked), 0);
    for (int i = 0; i < 2; ++i) {
        Ptr<ListWorker> w(new ListWorker());
        work2.assignToWorker(Ptr<Object>(w));
        EXPECT_EQ("a.test b.test ", w->names);
    }
}

}  // namespace
