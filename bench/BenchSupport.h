// What several benchmarks share: reading a corpus, a monotonic clock, the
// peak resident set, a scratch directory and the longest wait of producer
// threads for a lock.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace benchsup {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Seconds on the monotonic clock.
inline double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The peak resident set of the process so far, in KiB.
inline long peakRssKib()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The files of the folder not starting with "."; empty when it cannot be
// read.
inline std::vector<std::string> readCorpus(const std::string& folder)
{
    std::vector<std::string> corpus;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                corpus.push_back(readFile(folder + "/" + entry->d_name));
        }
        closedir(dir);
    }
    return corpus;
}

// A new directory $ORVN_BENCH_DIR/<prefix>XXXXXX (default base /var/tmp);
// /var/tmp itself when none can be made.
inline std::string makeScratchDir(const char* prefix)
{
    const char* base = getenv("ORVN_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/var/tmp") + "/" + prefix + "XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "/var/tmp";
}

// The longest time a producer waited for the lock since the last reset.
class LockWait {
public:
    using Clock = std::chrono::steady_clock;

    void reset() { _maxNs = 0; }
    void note(Clock::time_point start)
    {
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        int64_t seen = _maxNs.load();
        while (ns > seen && !_maxNs.compare_exchange_weak(seen, ns)) {
        }
    }
    // The counter max_lock_wait_us.
    void report(benchmark::State& state) const
    {
        state.counters["max_lock_wait_us"] = static_cast<double>(_maxNs.load()) / 1000.0;
    }

private:
    std::atomic<int64_t> _maxNs{0};
};

}  // namespace benchsup
