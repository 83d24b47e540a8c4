// The queue commands over large registries and queues:
// - showQueues over 50,000 queues with the default 20 kept records: time per
//   call and the growth of the peak resident set over 20 calls after the
//   first (flat memory: the list never holds more than its 20 records);
// - listQueue of one queue of 100,000 recipients stored in real spool files:
//   the whole listing's time and the longest time the domain's monitor was
//   held, as a second thread that keeps asking the queue for its figures
//   waited for it; with maxItems 1,000 (the default) and 100,000.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "bench/BenchSupport.h"
#include "config/NullTraceSink.h"
#include "control/CommandThread.h"
#include "control/SortedQueueStatsList.h"
#include "lang/Format.h"
#include "queue/QueueFixture.h"
#include "queue/RegistryFixture.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "support/TextOutput.h"
#include "xml/StreamXmlProcessor.h"

namespace {

// Times two queue commands by calling their functions directly on a large, prepared registry. Each
// benchmark loads a test configuration, fills the global gQueues, runs the command with its output
// collected in memory, and reports its own figures as counters. The listing also runs beside a
// second thread that keeps asking the queue for its statistics, and the longest wait of that
// thread shows how long the command blocks others. Both benchmarks share gQueues, so each takes
// its recipients out again at the end.
void BM_ShowQueues50k(benchmark::State& state)
{
    ConfigDir dir;
    PublishedConfig config(loadTestConfig(dir, registryConfigText()));
    const int queues = 50000;
    Ptr<Message> message = makeMessage(1000, 1);
    for (int i = 0; i < queues; ++i) {
        String domain;
        Format(domain, "d%d.bench.test", i);
        Ptr<ConcreteEmailQueue> q = gQueues.getQueue(domain, SSTR("v1"));
        List<Recipient> rcpts;
        for (int n = i % 7; n >= 0; --n)
            rcpts.Append(makeRecipient(message, RcptSpec{"x@bench.test"}));
        q->enter(rcpts);
    }
    clearAllSchedules();
    ArgList args;
    args.append(SSTR("queue"), SSTR("*/*"));
    args.append(SSTR("sort"), SSTR("rcpt"));
    auto once = [&] {
        SortedQueueStatsList list;
        Ptr<StringObject> text = CommandThread::doShowQueues(list, args);
        TextOutput out;
        StreamXmlProcessor xml(out);
        list.serialize(xml);
        benchmark::DoNotOptimize(out.text.size());
    };
    once();
    double before = static_cast<double>(benchsup::peakRssKib());
    double total = 0;
    int calls = 0;
    for (auto _ : state) {
        double start = benchsup::now();
        for (int i = 0; i < 20; ++i)
            once();
        total += benchsup::now() - start;
        calls += 20;
    }
    state.counters["ms_per_call"] = total / calls * 1000.0;
    state.counters["peak_rss_growth_kb"] = static_cast<double>(benchsup::peakRssKib()) - before;
    state.counters["peak_rss_kb"] = static_cast<double>(benchsup::peakRssKib());
    takeAllQueued([](ConcreteEmailQueue*, Recipient*) {});
}

// The setup writes 1,000 spool files of 100 recipients each and is not part of the listing time.
void BM_ListQueue100k(benchmark::State& state)
{
    KeepMainLog keep;
    ConfigDir dir;
    PublishedConfig config(loadTestConfig(dir, registryConfigText()));
    spoolfix::SpoolEnv env;
    // Without a working spool there is nothing to list, so the benchmark is reported as skipped
    // with the reason.
    if (!env.start()) {
        state.SkipWithError(env.error.c_str());
        return;
    }
    const int messages = 1000;
    const int perMessage = 100;
    Ptr<ConcreteEmailQueue> queue = gQueues.getQueue(SSTR("list.bench.test"), SSTR("v1"));
    SpoolFileWriter writer;
    for (int m = 0; m < messages; ++m) {
        writer.open(gSpool.newMessage(0));
        writer.setOriginator(SSTR("s@x.example"));
        for (int r = 0; r < perMessage; ++r) {
            Recipient* rcpt = writer.newRecipient();
            // The message and recipient numbers make each address unique: recipient 42 of message
            // 7 is r7.42.
            Format(rcpt->address, "r%d.%d@list.bench.test", m, r);
            writer.addRecipient(rcpt);
            // The writer leaves this object to the caller. The recipients that enter the queue are
            // the ones close returns.
            delete rcpt;
        }
        writer.writeln(SSTR("Subject: bench"));
        writer.writeln(SSTR(""));
        writer.writeln(SSTR("body"));
        Ptr<SpoolFileWriter::RecipientList> stored = writer.close(nullptr, nullptr);
        List<Recipient> mine;
        mine.AppendFrom(stored->list);
        queue->enter(mine);
    }
    clearAllSchedules();

    ArgList args;
    args.append(SSTR("queue"), SSTR("list.bench.test/v1"));
    String max;
    // The benchmark's argument, 1000 or 100000, becomes the maxItems of the command.
    max.append(static_cast<int>(state.range(0)));
    args.append(SSTR("maxItems"), max);
    double listing = 0;
    benchsup::LockWait wait;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        wait.reset();
        // Started before the listing, so that it is already asking when the command takes the
        // monitor.
        std::thread probe([&] {
            while (!done) {
                auto start = benchsup::LockWait::Clock::now();
                // Only the time the call takes matters. The figures it returns belong to the
                // caller and are thrown away.
                delete queue->getStats();
                wait.note(start);
                // The short sleep keeps the probe from holding up the listing all the time by its
                // own calls.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        TextOutput out;
        double start = benchsup::now();
        CommandThread::doListQueue(out, args);
        listing = benchsup::now() - start;
        // Set after the time has been taken, so stopping the probe isn't measured. Without it the
        // join would never return.
        done = true;
        probe.join();
        benchmark::DoNotOptimize(out.text.size());
    }
    state.counters["listing_ms"] = listing * 1000.0;
    wait.report(state);
    // Has to follow report, which supplies the wait that is read back here. Microseconds are
    // divided by microseconds: a wait of 500 in a listing of 0.05 s gives 0.01.
    state.counters["lock_hold_share"] =
        static_cast<double>(state.counters["max_lock_wait_us"]) / (listing * 1e6);
    takeAllQueued([](ConcreteEmailQueue*, Recipient*) {});
}

}  // namespace

// The functions do their own timing, and the setup is expensive, so a single iteration is enough.
BENCHMARK(BM_ShowQueues50k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListQueue100k)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
