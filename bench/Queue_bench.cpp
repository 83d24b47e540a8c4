// Recipient queues and schedules at scale: 1,000,000 recipients in 10,000
// messages entered into and taken from the queues of 100 domains, and
// 100,000 queues entered into, rescheduled in and handed out by a schedule.
// Reports time per recipient or queue and heap bytes per queued recipient.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "queue/QueueDomainFixture.h"
#include "queue/QueueFixture.h"
#include "queue/StubQueue.h"

namespace {

// The sizes must divide evenly. Each message carries 1,000,000 / 10,000 = 100 recipients and each
// domain queue gets 100 messages, so 10,000 recipients. An uneven split would make perGroup round
// down, and the count taken would miss kRecipients.
const int kRecipients = 1000000;
const int kGroups = 10000;
const int kDomains = 100;

double heapInUse()
{
    // In glibc, uordblks covers blocks handed out from the arenas and hblkhd those mapped
    // directly. Large arrays can be mapped, so both are summed.
    struct mallinfo2 mi = mallinfo2();
    return static_cast<double>(mi.uordblks + mi.hblkhd);
}

double nsSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

void BM_EnterAndTakeRecipients(benchmark::State& state)
{
    bool withJobIds = state.range(0) != 0;
    for (auto _ : state) {
        Schedule schedule(SSTR("SMTP"));
        QueueTotals totals;
        std::vector<std::unique_ptr<TestDomain>> domains;
        std::vector<Ptr<ConcreteEmailQueue>> queues;
        for (int i = 0; i < kDomains; ++i) {
            char name[32];
            snprintf(name, sizeof name, "d%d.test", i);
            domains.emplace_back(new TestDomain(name, schedule, totals));
            queues.push_back(domains.back()->queue("mta1"));
        }
        // Read once the domains and queues exist, so their fixed cost stays out of the difference.
        // The messages, recipients and lists made below are counted in it.
        double heapBefore = heapInUse();
        int perGroup = kRecipients / kGroups;
        std::vector<std::unique_ptr<List<Recipient>>> lists;
        lists.reserve(kGroups);
        for (int g = 0; g < kGroups; ++g) {
            Ptr<Message> m = makeMessage(2000, perGroup);
            if (withJobIds)
                m->jobId = "job-42";   // the message's job id, as from an X-Job header
            lists.emplace_back(new List<Recipient>());
            for (int r = 0; r < perGroup; ++r) {
                char a[64];
                snprintf(a, sizeof a, "recipient%d@d%d.test", g * perGroup + r, g % kDomains);
                lists.back()->Append(makeRecipient(m, RcptSpec{a}));
            }
        }
        // Building a million recipients is finished before the clock starts, so only enter() is
        // timed.
        auto start = std::chrono::steady_clock::now();
        for (int g = 0; g < kGroups; ++g)
            queues[g % kDomains]->enter(*lists[g]);
        double enterNs = nsSince(start);
        // Taken before lists.clear(), so the List objects are still part of the bytes per
        // recipient.
        double heapQueued = heapInUse();
        lists.clear();

        start = std::chrono::steady_clock::now();
        long taken = 0;
        for (auto& q : queues) {
            List<Recipient> t;
            // One list serves every round: its entries are counted, reported to updateRemoved()
            // and only then dropped, which leaves it empty for the next get().
            while (q->get(t, false, 100)) {
                taken += t.Count();
                q->updateRemoved(t);
                t.Drop();
            }
        }
        double takeNs = nsSince(start);
        if (taken != kRecipients)
            state.SkipWithError("recipients lost");
        state.counters["enter_ns_per_rcpt"] = enterNs / kRecipients;
        state.counters["take_ns_per_rcpt"] = takeNs / kRecipients;
        state.counters["heap_bytes_per_rcpt"] = (heapQueued - heapBefore) / kRecipients;
        state.counters["sizeof_Recipient"] = sizeof(Recipient);
        state.counters["peak_rss_MB"] = static_cast<double>(benchsup::peakRssKib()) * 1024.0 / 1e6;
        // Locals die in reverse order, so the schedule would outlive the queues and domains; it is
        // emptied while they still exist.
        schedule.clear();
    }
}
BENCHMARK(BM_EnterAndTakeRecipients)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ScheduleQueues(benchmark::State& state)
{
    const int n = 100000;
    for (auto _ : state) {
        std::vector<Ptr<EmailQueue>> queues;
        for (int i = 0; i < n; ++i)
            queues.push_back(Ptr<EmailQueue>(new StubQueue("q")));
        Schedule s(SSTR("SMTP"));
        const int64_t t0 = 1800000000;
        double heapBefore = heapInUse();
        auto start = std::chrono::steady_clock::now();
        // Spreads the due times over one hour: i = 1 gives 7919 % 3600 = 719, so t0 + 719. 7919
        // shares no factor with 3600, so any 3600 consecutive queues fall on different seconds.
        for (int i = 0; i < n; ++i)
            s.enter(queues[i], BinaryTime(t0 + (static_cast<int64_t>(i) * 7919) % 3600), i % 101, 0);
        double enterNs = nsSince(start);
        // Read after the first pass only, so the figure covers fresh entries and not the later
        // passes.
        double heapAfter = heapInUse();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i)
            s.enter(queues[i], BinaryTime(t0), 50, 0);   // already scheduled: kept
        double againNs = nsSince(start);
        start = std::chrono::steady_clock::now();
        // Moves entries to other times: queue 1 goes from t0 + 719 to t0 + 329. The 64-bit cast is
        // needed here, as 99,999 * 104,729 is over ten billion and would overflow an int.
        for (int i = 0; i < n; ++i)
            s.enter(queues[i], BinaryTime(t0 + (static_cast<int64_t>(i) * 104729) % 3600), i % 100, QueueFlagReschedule);
        double rescheduleNs = nsSince(start);
        start = std::chrono::steady_clock::now();
        int got = 0;
        // The latest due time is t0 + 3599, so everything is due at t0 + 3600 and the loop ends
        // when the schedule has nothing left. A count of exactly n shows that the repeated and
        // rescheduled entries were neither lost nor doubled.
        while (s.getEntryDue(BinaryTime(t0 + 3600)))
            got++;
        double getNs = nsSince(start);
        if (got != n)
            state.SkipWithError("entries lost");
        state.counters["enter_new_ns"] = enterNs / n;
        state.counters["enter_scheduled_ns"] = againNs / n;
        state.counters["reschedule_ns"] = rescheduleNs / n;
        state.counters["hand_out_ns"] = getNs / n;
        state.counters["heap_bytes_per_entry"] = (heapAfter - heapBefore) / n;
        s.clear();
    }
}
BENCHMARK(BM_ScheduleQueues)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
