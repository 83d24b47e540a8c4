// Receiving messages into the spool with synced completion (the writer, the
// store and the release that empties the file again), 1, 8 and 50
// concurrent writers, 4 KiB and 100 KiB messages, against the raw rate of a
// 4 KiB append plus fdatasync on one file measured in the same run.
//
// The spool lives in $ORVN_BENCH_DIR (default /var/tmp), which should be on
// the file system under test.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/CfgChecker.h"
#include "config/FileSystem.h"
#include "config/OvConfig.h"
#include "io/TraceSink.h"
#include "spool/SpoolFileWriter.h"
#include "spool/ov_spool.h"
#include "util/ArgList.h"

namespace {

std::string gDir;

class NoChecks : public CfgChecker {
public:
    void check(const CString&, const StringDsc&) override {}
};

class Quiet : public TraceSink {
public:
    void writeLines(const StringDsc&) override {}
};

void setUp()
{
    const char* base = getenv("ORVN_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/var/tmp") + "/ovbench.XXXXXX";
    gDir = mkdtemp(tmpl.data()) ? tmpl : "";
    std::filesystem::create_directory(gDir + "/spool");
    Ptr<FileSystem> files(new RealFileSystem());
    Ptr<OvConfig> config(new OvConfig("/etc/orvn/", files));
    OvConfig::ReadContext context;
    context.fileSystem = files;
    ArgList args;
    args.append(StringDsc(), (gDir + "/spool").c_str());
    config->set(StringDsc("spool"), args, context, Ptr<CfgChecker>(new NoChecks()), Ptr<TraceSink>(new Quiet()));
    gSpool.setOwner(-1, -1);
    gSpool.reloadConfig(config);
    String error;
    if (!gSpool.initializePhase1(error, config))
        abort();
}

void RawFdatasync(benchmark::State& state)
{
    std::string name = gDir + "/raw";
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::string block(4096, 'x');
    for (auto _ : state) {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fdatasync(fd) != 0)
            state.SkipWithError("write failed");
    }
    ::close(fd);
    ::unlink(name.c_str());
    state.SetItemsProcessed(state.iterations());
}

void Receive(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::string line(998, 'm');
    SpoolFileWriter writer;
    for (auto _ : state) {
        Ptr<Message> m = gSpool.newMessage(0);
        writer.open(m);
        writer.setSyncOnClose(true);
        writer.setOriginator(SSTR("sender@example.com"));
        Recipient* r = writer.newRecipient();
        r->address = "rcpt@example.net";
        writer.addRecipient(r);
        delete r;
        writer.writeln(SSTR("Subject: benchmark"));
        writer.writeln(SSTR(""));
        for (size_t written = 0; written < size; written += 1000)
            writer.writeln(StringDsc(line.data(), static_cast<int32_t>(line.size())));
        Ptr<SpoolFileWriter::RecipientList> list = writer.close(nullptr, nullptr);
        m = nullptr;
        list = nullptr;  // delivered at once: the file is emptied for reuse
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(RawFdatasync)->UseRealTime()->MinTime(2.0);
BENCHMARK(Receive)->Arg(4096)->Arg(102400)->Threads(1)->Threads(8)->Threads(50)->UseRealTime()->MinTime(2.0);
BENCHMARK(RawFdatasync)->UseRealTime()->MinTime(2.0)->Name("RawFdatasync/again");

int main(int argc, char** argv)
{
    setUp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gSpool.clear();
    std::filesystem::remove_all(gDir);
    return 0;
}
