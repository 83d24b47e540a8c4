// Loading an aliases file: a generated file is read and its table finished,
// as a configuration load does. Two shapes that a table which stored every
// alias's whole expansion made grow faster than the file: a chain of N
// aliases each naming the next, and K aliases each naming one list of M
// addresses. Counters: the file's entries and bytes, the time per entry and
// the heap that the loaded table holds.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "config/FileSystem.h"
#include "config/OvConfig.h"

namespace {

// The bytes of the heap in use, in KiB.
long heapKib()
{
    return static_cast<long>(::mallinfo2().uordblks / 1024);
}

// Appended piece by piece: g++ 12 warns falsely on "text" + std::string.
void add(std::string& text, const char* prefix, int number)
{
    text.append(prefix).append(std::to_string(number));
}

std::string chainFile(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i) {
        add(text, "c", i);
        add(text, ": c", i + 1);
        add(text, ", own", i);
        text.append("@dst.test\n");
    }
    add(text, "c", depth);
    text.append(": end@dst.test\n");
    return text;
}

std::string sharedListFile(int aliases, int addresses)
{
    std::string text = "list:";
    for (int i = 0; i < addresses; ++i) {
        add(text, i ? ", m" : " m", i);
        text.append("@dst.test");
    }
    text.append("\n");
    for (int i = 0; i < aliases; ++i) {
        add(text, "l", i);
        add(text, ": list, own", i);
        text.append("@dst.test\n");
    }
    return text;
}

void load(benchmark::State& state, const std::string& text, int entries)
{
    const std::string dir = benchsup::makeScratchDir("orvn_alias_bench_");
    const std::string path = dir + "/aliases";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    Ptr<FileSystem> files(new RealFileSystem());
    long grown = 0;
    double seconds = 0;
    for (auto _ : state) {
        const long before = heapKib();
        const double start = benchsup::now();
        Ptr<OvConfig> config(new OvConfig("/etc/orvn/", files));
        config->readAliasesFile(files, CString(path.c_str()));
        config->addLocalDomain(SSTR("mx.example.com"));
        config->aliasTable().finishTable(SSTR("mx.example.com"), Ptr<StringSet const>(config->localDomains()));
        seconds += benchsup::now() - start;
        grown = std::max(grown, heapKib() - before);
        benchmark::DoNotOptimize(config.get());
    }
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    state.counters["entries"] = entries;
    state.counters["file_kib"] = double(text.size()) / 1024;
    state.counters["us_per_entry"] = seconds * 1e6 / double(state.iterations()) / entries;
    state.counters["heap_kib"] = double(grown);
}

// A chain 2,000 to 16,000 deep: the time per entry stays flat.
void BM_AliasChain(benchmark::State& state)
{
    const int depth = static_cast<int>(state.range(0));
    load(state, chainFile(depth), depth + 1);
}
BENCHMARK(BM_AliasChain)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond);

// 50 to 200 aliases naming one list of 20,000: the memory follows the file,
// not aliases times addresses.
void BM_AliasSharedList(benchmark::State& state)
{
    const int aliases = static_cast<int>(state.range(0));
    const int addresses = static_cast<int>(state.range(1));
    load(state, sharedListFile(aliases, addresses), aliases + 1);
}
BENCHMARK(BM_AliasSharedList)
    ->Args({50, 20000})
    ->Args({200, 20000})
    ->Args({200, 40000})
    ->Unit(benchmark::kMillisecond);

// 100,000 and 400,000 plain entries of two addresses each.
void BM_AliasPlainEntries(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    std::string text;
    for (int i = 0; i < count; ++i) {
        add(text, "u", i);
        add(text, ": box", i);
        text.append("@dst.test, copy@dst.test\n");
    }
    load(state, text, count);
}
BENCHMARK(BM_AliasPlainEntries)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
