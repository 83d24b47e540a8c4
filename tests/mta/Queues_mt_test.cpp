// Many threads entering, taking, putting back and removing recipients across
// many domains and virtual MTAs while a scheduler hands out due queues and an
// observer reads statistics and purges; the counts must come out exact.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QueueDomainFixture.h"
#include "QueueFixture.h"
#include "SchedulerThread.h"
#include "WorkerPool.h"
#include "ov_thread.h"
#include "support/TestThread.h"
#include "xml/XmlProcessor.h"

namespace {

// Discards the XML. The job table needs a processor to serialize into, but the test looks only at
// the summary it returns.
class NullXml : public XmlProcessor {
public:
    void beginElement(const CString&, const char**) override {}
    void endElement(const CString&) override {}
    void handleData(const StringDsc&) override {}
};

// These give 40 * 3 = 120 queues and 4 * 1500 = 6000 messages of one to four recipients, so 6000
// to 24000 recipients in all.
const int kDomains = 40;
const int kVmtas = 3;
const int kProducers = 4;
const int kTakers = 3;
const int kMessagesPerProducer = 1500;

struct World;
// Lets workers reach the counters, as the pool's factory function passes them nothing but the
// pool. It has to be set before the first recipient enters and stay set until the pool is shut
// down.
World* gWorld = nullptr;

// Takes recipients of the queue it is handed as a delivery would: some are
// finished, some go back for a retry.
class DeliveryWorker : public QueueWorker {
public:
    explicit DeliveryWorker(WorkerPool* pool) : QueueWorker(String("Delivery"), pool) {}
    void assignWork(Ptr<EmailQueue> queue, int, Ptr<Object const>) override;
    void work() override;
    static Ptr<Worker> make(WorkerPool* pool) { return Ptr<Worker>(new DeliveryWorker(pool)); }

private:
    // Guarded by the worker's own monitor: assignWork() fills it and work() empties it, on what
    // may be different threads.
    Ptr<EmailQueue> _queue;
};

struct World {
    World() : schedule(SSTR("SMTP")), pool(&DeliveryWorker::make, OvThreads::getThreadGroup(), Ptr<TraceSink>())
    {
        pool.setMaximum(6);
        pool.setWorkerReuse(true);
        QueueSettings s;
        s.retryUponNewMail.set(true);
        for (int i = 0; i < kDomains; ++i) {
            std::string name = "d" + std::to_string(i) + ".test";
            domains.emplace_back(new TestDomain(name.c_str(), schedule, totals, &pool));
            domains.back()->base = s;
            // One virtual MTA of every domain reroutes to another.
            QueueSettings r = s;
            r.rerouteToVirtualMta.set("v1");
            domains.back()->settings["v2"] = r;
        }
    }
    // The generator belongs to the calling thread, since std::mt19937 has no locking of its own.
    Ptr<ConcreteEmailQueue> queue(std::mt19937& rng)
    {
        TestDomain& d = *domains[rng() % kDomains];
        std::string v = "v" + std::to_string(rng() % kVmtas);
        return d.queue(v.c_str());
    }

    // True when the calling thread holds any domain's monitor.
    bool anyDomainHeld() const
    {
        // The vector is filled in the constructor and not changed afterwards, so threads may walk
        // it without a lock.
        for (const auto& d : domains)
            if (d->ownedByCurrentThread())
                return true;
        return false;
    }

    Schedule schedule;
    QueueTotals totals;
    WorkerPool pool;
    std::atomic<long> lockOrderViolations{0};
    std::atomic<long> deliveries{0};
    // Declared after the pool, and so destroyed before it, because the domains are given a pointer
    // to the pool.
    std::vector<std::unique_ptr<TestDomain>> domains;
    std::atomic<long> entered{0};
    std::atomic<long> removed{0};
};

void DeliveryWorker::assignWork(Ptr<EmailQueue> queue, int, Ptr<Object const>)
{
    // Work is handed out with no domain monitor held.
    if (gWorld->anyDomainHeld())
        gWorld->lockOrderViolations++;
    {
        Monitor::Synchronizer sync(*this);
        _queue = queue;
    }
    // Signals only after the queue is stored, so that the woken work() finds it.
    signalWork();
}

void DeliveryWorker::work()
{
    Ptr<EmailQueue> q;
    {
        Monitor::Synchronizer sync(*this);
        q = _queue;
        // Cleared so that a later run cannot serve the same assignment twice; the delivery itself
        // then runs without the worker's monitor.
        _queue = nullptr;
    }
    if (!q)
        return;
    gWorld->deliveries++;
    q->signalDlvBegin();
    List<Recipient> got;
    for (int i = 0; i < 20 && q->get(got, false, 5); ++i) {
        // Of up to 20 batches, those with i = 3, 7, 11, 15 and 19 go back. They are not counted as
        // removed, since they will be taken again later.
        if (i % 4 == 3) {
            List2<Recipient> back;
            back.LinkAfter(nullptr, got);
            q->putBackForRetry(back);
            continue;
        }
        // Counted while the list still holds the batch, before Drop().
        gWorld->removed += static_cast<long>(got.Count());
        q->updateRemoved(got);
        got.Drop();
    }
    q->signalDlvEnd();
}

TEST(QueuesStressTest, ConcurrentEntryTakingAndPutBackKeepExactCounts)
{
    World w;
    gWorld = &w;
    std::atomic<bool> producing{true};
    std::vector<Ptr<FnThread>> threads;
    for (int p = 0; p < kProducers; ++p) {
        // The index p is captured by value because the loop goes on changing it. The seed built
        // from it gives each producer its own repeatable sequence.
        threads.push_back(startThread([&w, p] {
            std::mt19937 rng(p + 1);
            for (int i = 0; i < kMessagesPerProducer; ++i) {
                int n = 1 + static_cast<int>(rng() % 4);
                Ptr<Message> m = makeMessage(100 + static_cast<int>(rng() % 900), n);
                List<Recipient> l;
                for (int k = 0; k < n; ++k) {
                    RcptSpec s{"r@x"};
                    s.jobId = (k & 1) ? "odd" : nullptr;
                    l.Append(makeRecipient(m, s));
                }
                w.queue(rng)->enter(l);
                // Added after enter(), so removed may briefly run ahead of entered; the two are
                // comparable only once the threads have finished.
                w.entered += n;
            }
        }));
    }
    std::atomic<bool> taking{true};
    for (int t = 0; t < kTakers; ++t) {
        threads.push_back(startThread([&w, &taking, t] {
            std::mt19937 rng(100 + t);
            while (taking.load()) {
                Ptr<ConcreteEmailQueue> q = w.queue(rng);
                q->signalDlvBegin();
                List<Recipient> got;
                while (q->get(got, false, 3)) {
                    if (rng() % 3 == 0) {
                        List2<Recipient> back;
                        back.LinkAfter(nullptr, got);
                        q->putBackForRetry(back);
                        // Ends this round after a put-back, where the delivery worker would go on
                        // with its next batch.
                        break;
                    }
                    w.removed += static_cast<long>(got.Count());
                    q->updateRemoved(got);
                    got.Drop();
                }
                q->signalDlvEnd();
            }
        }));
    }
    Ptr<SchedulerThread> scheduler(new SchedulerThread(w.schedule));
    scheduler->start();
    threads.push_back(startThread([&w, &producing] {
        std::mt19937 rng(7);
        while (producing.load()) {
            TestDomain& d = *w.domains[rng() % kDomains];
            delete d.getStats(SSTR("*"));
            (void)d.dbgGetSummary();
            d.purge();
            Ptr<ConcreteEmailQueue> q = d.queue("v0");
            q->pause();
            q->waitUntilPaused(WaitingTime(5));
            // Resumes whether or not the wait succeeded; a queue left paused could keep the final
            // drain from finishing.
            q->resume();
            (void)w.schedule.dbgShowSchedule();
        }
    }));
    // The observer was added last. The vector holds producers at 0 to 3, takers at 4 to 6 and the
    // observer at 7, and the joins below rely on that order.
    Ptr<FnThread> observer = threads.back();
    for (int p = 0; p < kProducers; ++p)
        threads[p]->join();
    // Stopping goes in stages: first no more entries, then no more pausing or purging, and only
    // then the wait for zero, with takers and scheduler still running to drain the queues.
    producing = false;
    observer->join();
    // Everything entered must be taken in the end.
    ASSERT_TRUE(waitFor([&] { return w.totals.getRcptCount() == 0; }, 60000)) << w.totals.getRcptCount();
    taking = false;
    for (int t = 0; t < kTakers; ++t)
        threads[kProducers + t]->join();
    scheduler->interrupt();
    scheduler->join();

    EXPECT_EQ(w.entered.load(), w.removed.load());
    QueueTotals::Totals t = w.totals.getTotals();
    EXPECT_EQ(0, t.rcpts);
    EXPECT_EQ(0, t.domains);
    EXPECT_EQ(0.0, t.kb);
    // Without a delivery by the pool, the zero lock order violations checked next would prove
    // nothing.
    EXPECT_GT(w.deliveries.load(), 0);
    EXPECT_EQ(0, w.lockOrderViolations.load());
    for (auto& d : w.domains) {
        // The domain's monitor is held for reading its two counters and released before the job
        // table is serialized.
        Monitor::Synchronizer sync(*d);
        EXPECT_EQ(0, d->getRcptCountL());
        EXPECT_EQ(0, d->getByteCountL());
        sync.release();
        NullXml out;
        EXPECT_EQ("Total of 0 jobs.", std::string(d->jobs->serialize(out).c_str()));
    }
    // Must come before gWorld is cleared, since running workers go through that pointer.
    w.pool.shutdown();
    w.schedule.clear();
    gWorld = nullptr;
}

}  // namespace
