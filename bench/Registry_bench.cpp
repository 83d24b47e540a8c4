// Queues::enter from 32 threads over 1,000 domains: recipients per second
// through the registry and the router, against entering the same
// recipients straight into queues looked up beforehand (the peer: no
// registry lookup, no routing), measured in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/NullTraceSink.h"
#include "config/OvConfig.h"
#include "lang/Format.h"
#include "queue/QueueFixture.h"
#include "queue/Queues.h"
#include "queue/Schedule.h"

namespace {

const int kDomains = 1000;
const int kPerThread = 20000;

// Writes a minimal configuration into a fresh temporary directory, loads it and deletes the
// directory again. The result is null when the directory can't be made.
Ptr<OvConfig> loadConfig()
{
    char root[] = "/tmp/orvn_bench_XXXXXX";
    if (!::mkdtemp(root))
        return Ptr<OvConfig>();
    const std::filesystem::path dir(root);
    std::filesystem::create_directories(dir / "r");
    auto write = [&](const char* name, const char* text) {
        std::filesystem::path path = dir / name;
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // file before chmod and the load.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0600);
    };
    write("r/config-defaults", "");
    write("r/config", "host-name mx.example.com\nlog-file /var/log/orvn/orvn.log\nspool /var/spool/orvn-b\n");
    write("resolv.conf", "nameserver 192.0.2.53\n");
    List<IpAddrItem> none;
    // Appending an empty component makes the path end in a slash, as in "/tmp/.../r/".
    std::filesystem::path configRoot = dir / "r" / "";
    std::filesystem::path resolv = dir / "resolv.conf";
    Ptr<OvConfig> config =
        OvConfig::loadConfig(CString(configRoot.c_str()), Ptr<FileSystem>(new RealFileSystem()), none,
                             Ptr<TraceSink>(new NullTraceSink()), CString(resolv.c_str()));
    std::filesystem::remove_all(dir);
    return config;
}

String domainOf(int i)
{
    String name;
    Format(name, "d%d.bench.test", i);
    return name;
}

// Empties every queue of the registry and the schedules.
void drain()
{
    takeAllQueued([](ConcreteEmailQueue*, Recipient*) {});
    gSmtpSchedule.clear();
}

// Runs threads × kPerThread one-recipient entries; recipients per second.
template <class Enter>
double run(int threads, const Ptr<Message>& message, Enter enter)
{
    // One row per thread, filled before any worker starts. Each worker then reads only its own
    // row, so the rows need no lock, and making recipients isn't timed.
    std::vector<std::vector<Recipient*>> made(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            String address;
            Format(address, "r%d@%s", i, domainOf((i * 7 + t * 13) % kDomains).c_str());
            RcptSpec spec{address.c_str()};
            made[static_cast<size_t>(t)].push_back(makeRecipient(message, spec));
        }
    }
    // Start gate: workers report in through ready and spin until go is set. Without it, early
    // threads would run uncontended while later ones were still being created.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the workers run.
        workers.emplace_back([&, t] {
            ready++;
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) {
                List<Recipient> list;
                list.Append(made[static_cast<size_t>(t)][static_cast<size_t>(i)]);
                enter(list, i);
            }
        });
    }
    while (ready.load() < threads)
        std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& w : workers)
        w.join();
    // Read after the last join, so the slowest worker sets the time.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Done outside the timed span, so the next run starts with empty queues.
    drain();
    return threads * static_cast<double>(kPerThread) / seconds;
}

void BM_RegistryEnter(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Ptr<OvConfig> config = loadConfig();
    OvConfig::setCurrent(Ptr<const OvConfig>(config));
    Ptr<Message> message = makeMessage(2000, 1);
    std::vector<Ptr<ConcreteEmailQueue>> queues;
    // Position d holds the queue of domain number d, which lets the direct run find a queue by
    // index alone.
    for (int d = 0; d < kDomains; ++d)
        queues.push_back(gQueues.getQueue(StringDsc(domainOf(d).c_str()), SSTR("")));
    // Overwritten in each iteration, so the counters show the last one.
    double viaRegistry = 0, direct = 0;
    for (auto _ : state) {
        viaRegistry = run(threads, message, [&](List<Recipient>& list, int) {
            Queues::enter(list, Ptr<const OvConfig>(config), 0);
        });
        direct = run(threads, message, [&](List<Recipient>& list, int) {
            // The peer: the queue of the recipient's domain, found without
            // the registry, entered directly.
            const String& address = list.First()->address;
            int at = address.indexOf('@');
            int d = atoi(address.c_str() + at + 2);
            queues[static_cast<size_t>(d)]->enter(list);
        });
    }
    state.counters["registry_rcpt_per_s"] = viaRegistry;
    state.counters["direct_rcpt_per_s"] = direct;
    state.counters["ratio"] = viaRegistry / direct;
    queues.clear();
    gQueues.purge();
}
// The work happens in threads that run() starts, so wall time is used; the main thread's CPU time
// would miss it.
BENCHMARK(BM_RegistryEnter)->Arg(32)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
