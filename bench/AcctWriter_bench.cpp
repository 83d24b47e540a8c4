// Accounting records written from 32 producer threads: the CSV file output
// and the CSV pipe output (into "cat > /dev/null"), each against a peer
// measured in the same run: the same formatted lines appended by stdio
// (fwrite into a FILE under a std::mutex) to a file, and to a popen'ed
// "cat > /dev/null". The counter max_lock_wait_us is the longest time one
// producer waited for the writer's lock (the peer's mutex).
//
// Files go to $ORVN_BENCH_DIR (default /var/tmp).
// g++ 12 reports a false -Wrestrict inside std::string concatenation at -O2
// and above (GCC bug 105329), as the tests' build notes.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "acct/AcctFixture.h"
#include "acct/CsvRecordFormatter.h"
#include "acct/FileCsvAccountingWriter.h"
#include "acct/PipeCsvAccountingWriter.h"
#include "bench/BenchSupport.h"
#include "bench/ProcessTimer.h"
#include "runtime/ov.h"

namespace {

using namespace acctfix;
using Clock = benchsup::LockWait::Clock;

std::string gDir;
Ptr<CsvAccountingWriter> gWriter;
FILE* gPeer = nullptr;
bool gPeerIsPipe = false;
std::mutex gPeerLock;
benchsup::LockWait gWait;
Ptr<StringMap> gLayout;

Ptr<AccountingFileConfig> config(const std::string& target)
{
    if (target[0] == '|')
        return output(target, {{"records", "d"}, {"record-fields", "d", "timeLogged,orig,rcpt,dsnAction,dsnStatus"}});
    return output(target, {{"records", "d"}, {"record-fields", "d", "timeLogged,orig,rcpt,dsnAction,dsnStatus"},
                           {"max-size", "1g"}, {"delete-after", "never"}});
}

void setUpOnce()
{
    if (!gDir.empty())
        return;
    ::signal(SIGPIPE, SIG_IGN);
    // The daemon's timer, which writes the file's buffer out.
    benchsup::startProcessTimer();
    gDir = benchsup::makeScratchDir("ovacct.");
    Ptr<AccountingFileConfig> c = config(gDir + "/peer.csv");
    Ptr<LinkedList> columns = CsvAccountingWriter::combineFields(c->getRecords());
    gLayout = CsvAccountingWriter::makeSquare(c->getRecords(), columns);
}

void start(const benchmark::State& state, int kind)
{
    if (state.thread_index() != 0)
        return;
    setUpOnce();
    gWait.reset();
    switch (kind) {
    case 0: {
        Ptr<FileCsvAccountingWriter> w(new FileCsvAccountingWriter());
        std::filesystem::remove_all(gDir + "/file");
        std::filesystem::create_directories(gDir + "/file");
        w->open(config(gDir + "/file/acct.csv"));
        gWriter = w;
        break;
    }
    case 1: {
        Ptr<PipeCsvAccountingWriter> w(new PipeCsvAccountingWriter());
        w->open(config("|/bin/sh -c \"cat >/dev/null\""));
        gWriter = w;
        break;
    }
    case 2:
        gPeer = fopen((gDir + "/peer.csv").c_str(), "w");
        gPeerIsPipe = false;
        break;
    default:
        gPeer = popen("cat >/dev/null", "w");
        gPeerIsPipe = true;
        break;
    }
}

void stop(benchmark::State& state)
{
    if (state.thread_index() != 0)
        return;
    if (gWriter) {
        gWriter->close();
        gWriter = nullptr;
    }
    if (gPeer) {
        if (gPeerIsPipe)
            pclose(gPeer);
        else
            fclose(gPeer);
        gPeer = nullptr;
    }
    gWait.report(state);
}

void run(benchmark::State& state, int kind)
{
    start(state, kind);
    std::string rcpt = "r" + std::to_string(state.thread_index()) + "@example.com";
    Ptr<XmlTree> tree = delivery(rcpt);
    CsvRecordFormatter records(tree, nullptr);
    for (auto _ : state) {
        Clock::time_point begin = Clock::now();
        if (kind < 2) {
            // The writer's own monitor is its lock: taking it first measures
            // the wait; write takes it again (it is recursive).
            Monitor::Synchronizer sync(*gWriter);
            gWait.note(begin);
            gWriter->write(records);
        } else {
            std::lock_guard<std::mutex> lock(gPeerLock);
            gWait.note(begin);
            String text = records.getRecords(*gLayout, true);
            fwrite(text.c_str(), 1, static_cast<size_t>(text.length), gPeer);
            if (gPeerIsPipe)
                fflush(gPeer);
        }
    }
    state.SetItemsProcessed(state.iterations());
    stop(state);
}

void CsvFileWriter(benchmark::State& state) { run(state, 0); }
void CsvPipeWriter(benchmark::State& state) { run(state, 1); }
void PeerStdioFile(benchmark::State& state) { run(state, 2); }
void PeerStdioPipe(benchmark::State& state) { run(state, 3); }

BENCHMARK(CsvFileWriter)->Threads(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(PeerStdioFile)->Threads(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(CsvPipeWriter)->Threads(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(PeerStdioPipe)->Threads(32)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    return benchsup::runWithProcessTimer(argc, argv);
}
