// Loading domain blocks and resolving queue settings: a generated
// configuration with N domain blocks is read, resolved and indexed, and N
// queues (destination domains) are resolved against it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/ConfigurationParser.h"
#include "config/DomainBlockLoader.h"
#include "config/FileSystem.h"
#include "config/NullTraceSink.h"
#include "config/QueueSettingsResolver.h"

namespace {

// N blocks: "*", one [*.] block per 100 blocks, a few *. and range blocks,
// one macro block, and exact domains for the rest.
std::string generateConfig(int blocks)
{
    std::string text = "domain-macro partners partner1.example,partner2.example,partner3.example\n";
    text += "<domain *>\n  max-smtp-out 10\n  retry-after 20m\n</domain>\n";
    text += "<domain $partners>\n  max-smtp-out 40\n</domain>\n";
    // The two blocks above are already counted, so the file ends up with exactly the requested
    // number of blocks as long as that is at least 2.
    int made = 2;
    for (int i = 0; made < blocks; ++i) {
        std::string n = std::to_string(i);
        std::string zone = "zone" + std::to_string(i % 100) + ".example";
        // The first 100 numbers each give the block of one zone. There are never more than 100 of
        // these, however large the file is.
        if (i < 100) {
            text += "<domain [*.]" + zone + ">\n  bounce-after 2d\n  retry-after 5m\n</domain>\n";
        } else if (i % 97 == 0) {
            // For example, 194 is a multiple of 97 and gives *.sub194.zone94.example.
            text += "<domain *.sub" + n + "." + zone + ">\n  max-smtp-out 3\n</domain>\n";
        } else if (i % 89 == 0) {
            text += "<domain [10." + std::to_string(i % 256) + ".0.0/16]>\n  max-smtp-out 2\n</domain>\n";
        } else {
            // The values vary with the number, so neighbouring blocks differ: 101 gives
            // host101.zone1.example with max-smtp-out 2 and queue-priority 1.
            text += "<domain host" + n + "." + zone + ">\n  max-smtp-out " + std::to_string(1 + i % 50) +
                    "\n  queue-priority " + std::to_string(i % 100) + "\n</domain>\n";
        }
        ++made;
    }
    return text;
}

// Destinations: blocks of their own, subdomains of zones, unknown domains.
std::vector<std::string> generateQueues(int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        std::string zone = "zone" + std::to_string(i % 100) + ".example";
        switch (i % 4) {
        case 0:
        case 1:
            // Adding 100 skips the numbers used for zone blocks and leaves the zone unchanged, so
            // the name agrees with the generated blocks: 1 gives host101.zone1.example. Where that
            // number has no block of its own, broader blocks have to serve.
            names.push_back("host" + std::to_string(100 + i) + "." + zone);
            break;
        case 2:
            // The same number appears in both labels, to fit the *.sub blocks: 194 gives
            // mx194.sub194.zone94.example.
            names.push_back("mx" + std::to_string(i) + ".sub" + std::to_string(i) + "." + zone);
            break;
        default:
            // No generated block names this domain, which leaves the "*" block.
            names.push_back("other" + std::to_string(i) + ".example.org");
            break;
        }
    }
    return names;
}

// A generated configuration in a temporary file that exists as long as the object does.
class ConfigFile {
public:
    explicit ConfigFile(int blocks)
    {
        // A writable array, because mkstemp replaces the X characters with the final name.
        char templ[] = "/tmp/orvn_qs_bench_XXXXXX";
        int fd = ::mkstemp(templ);
        if (fd < 0)
            abort();
        ::close(fd);
        path = templ;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before anyone loads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << generateConfig(blocks);
    }
    ~ConfigFile() { ::unlink(path.c_str()); }
    std::string path;
};

// Reads the file into a builder, then turns the builder into the map that the resolver searches.
Ptr<QueueSettingsResolver> load(const std::string& path)
{
    Ptr<DomainBlockHandler> handler(new DomainBlockHandler());
    Ptr<TraceSink> sink(new NullTraceSink());
    // The handler needs its sink and its builder before parsing starts, because the parser passes
    // it the file's contents.
    handler->sink = sink;
    Ptr<QueueSettingsBuilder> config(new QueueSettingsBuilder());
    handler->current = config;
    ConfigurationParser::readConfigFile(CString(path.c_str()), Ptr<FileSystem>(new RealFileSystem()),
                                        Ptr<ConfigurationParser::Handler>(handler), sink, 0);
    // The macro table is finished after the whole file has been read and before the blocks are
    // resolved with it.
    handler->macros->finish();
    Ptr<StringSet> local(new StringSet());
    local->add("mail.example.net");
    Ptr<QueueSettingsResolver> resolver(new QueueSettingsResolver());
    resolver->setConfigMap(config->getQueueSettings(local, handler->macros));
    return resolver;
}

// One load: read N blocks, expand, order, inherit and index them.
void BM_LoadDomainBlocks(benchmark::State& state)
{
    // Writing the file happens outside the loop, so only reading and processing it are timed.
    ConfigFile file(int(state.range(0)));
    for (auto _ : state) {
        Ptr<QueueSettingsResolver> resolver = load(file.path);
        benchmark::DoNotOptimize(resolver.get());
    }
    state.counters["blocks"] = double(state.range(0));
}
BENCHMARK(BM_LoadDomainBlocks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Fills a builder without a file, so that parsing doesn't enter the measurement. The keys follow
// the same pattern as the generated blocks: 5 gives [*.]zone5.example, and 105 gives
// host105.zone5.example.
Ptr<QueueSettingsBuilder> filledBuilder(int blocks)
{
    Ptr<QueueSettingsBuilder> builder(new QueueSettingsBuilder());
    // This entry sets only maxSmtpOut and the others only retryAfter, which leaves settings for
    // the inheritance to fill in. It counts as one block, hence blocks - 1 below.
    builder->getEntry("*")->maxSmtpOut.set(10);
    for (int i = 0; i < blocks - 1; ++i) {
        std::string zone = "zone" + std::to_string(i % 100) + ".example";
        std::string key = i < 100 ? "[*.]" + zone : "host" + std::to_string(i) + "." + zone;
        builder->getEntry(key.c_str())->retryAfter.set(60 + i);
    }
    return builder;
}

// Resolution only: N blocks already in a builder become a resolved map.
void BM_ResolveBuilder(benchmark::State& state)
{
    Ptr<DomainMacroTable> macros(new DomainMacroTable());
    // An empty table is finished too, as load does before it resolves.
    macros->finish();
    Ptr<StringSet> local(new StringSet());
    for (auto _ : state) {
        // Each iteration gets a fresh builder, so none starts from one that has been resolved
        // before. Filling it is kept off the clock.
        state.PauseTiming();
        Ptr<QueueSettingsBuilder> builder = filledBuilder(int(state.range(0)));
        state.ResumeTiming();
        Ptr<DomainPatternMap> map = builder->getQueueSettings(local, macros);
        benchmark::DoNotOptimize(map.get());
    }
}
BENCHMARK(BM_ResolveBuilder)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The ordering and inheritance steps alone, without moving the result into
// a DomainPatternMap.
void BM_OrderAndInherit(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Ptr<QueueSettingsBuilder> builder = filledBuilder(int(state.range(0)));
        List<DomainPatternMap::MapItem> list;
        state.ResumeTiming();
        // The order matters: this fills and sorts the list on which the inheritance step then
        // works.
        builder->extractIntoSortedList(list);
        builder->propagateInheritance(list);
        benchmark::DoNotOptimize(list.First());
    }
}
BENCHMARK(BM_OrderAndInherit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// N queue resolutions (config map, no virtual MTA) against N blocks; the
// reported time is per resolution.
void BM_ResolveQueues(benchmark::State& state)
{
    // The argument sets both the number of blocks and the number of queues, so the work grows in
    // both at once.
    const int n = int(state.range(0));
    ConfigFile file(n);
    Ptr<QueueSettingsResolver> resolver = load(file.path);
    std::vector<std::string> queues = generateQueues(n);
    for (auto _ : state) {
        for (const std::string& q : queues) {
            QueueSettings s = resolver->getQueueSettings(CString(q.c_str()));
            benchmark::DoNotOptimize(s.maxSmtpOut.value);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(queues.size()));
    // The flags multiply the number of queues by the iterations, divide by the time and invert the
    // result, which gives seconds per resolution: 1000 queues in 0.5 ms show as 0.5 microseconds.
    state.counters["per_resolution_ns"] =
        benchmark::Counter(double(queues.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResolveQueues)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same lookups by walking the ordered map, for comparison.
void BM_ResolveQueuesByWalk(benchmark::State& state)
{
    // The file and the queue names are the same as in BM_ResolveQueues, so the two results can be
    // compared directly.
    const int n = int(state.range(0));
    ConfigFile file(n);
    Ptr<QueueSettingsResolver> resolver = load(file.path);
    Ptr<const DomainPatternMap> map = resolver->getConfigMap();
    std::vector<std::string> queues = generateQueues(n);
    for (auto _ : state) {
        for (const std::string& q : queues) {
            QueueSettings s;
            // If no block matches, the settings keep their initial values. Otherwise they are
            // filled from the entry that was found.
            if (Ptr<QueueSettingsObject> found = Ptr<QueueSettingsObject>(map->find(CString(q.c_str()))))
                s.inheritFrom(*found);
            benchmark::DoNotOptimize(s.maxSmtpOut.value);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(queues.size()));
}
BENCHMARK(BM_ResolveQueuesByWalk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
