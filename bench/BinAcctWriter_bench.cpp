// repDlv records of a delivery's accounting tree written from 32 producer
// threads into the binary accounting file, against a peer measured in the
// same run: the same record formatted into memory and appended by stdio
// (fwrite into a FILE under a std::mutex). The counter max_lock_wait_us is
// the longest time one producer waited for the writer's lock (the peer's
// mutex).
//
// Files go to $ORVN_BENCH_DIR (default /var/tmp).
// g++ 12 reports a false -Wrestrict inside std::string concatenation at -O2
// and above (GCC bug 105329), as the tests' build notes.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "acct/AcctFixture.h"
#include "acct/BinaryAccountingWriter.h"
#include "acct/BinaryFixture.h"
#include "acct/RepDlvRecordFormatter.h"
#include "bench/BenchSupport.h"
#include "bench/ProcessTimer.h"
#include "io/BinaryWriter.h"
#include "runtime/ov.h"
#include "support/TextOutput.h"

namespace {

using namespace acctfix;
using Clock = benchsup::LockWait::Clock;

std::string gDir;
Ptr<BinaryAccountingWriter> gWriter;
FILE* gPeer = nullptr;
std::mutex gPeerLock;
benchsup::LockWait gWait;

// A delivery with one reported failure, as the queue reader hands it over.
Ptr<XmlTree> bounced(const std::string& rcpt)
{
    return acctfix::Tree()
        .open("delivery")
        .field("timeLogged", "1277856000")
        .field("orig", "sender@example.com")
        .open("source")
        .field("type", "smtp")
        .field("mta", "client.example.com (192.0.2.1)")
        .close()
        .field("dlvFrom", "192.0.2.10")
        .field("vmta", "vmta1")
        .open("perRcptStat")
        .field("timeQueued", "1277855000")
        .field("r", rcpt)
        .field("action", "failed")
        .field("status", "05010100")
        .field("remMTA", "mx.example.net (192.0.2.20)")
        .field("diag", "smtp;550 5.1.1 no such user")
        .field("report", "1")
        .close()
        .close()
        .tree();
}

void start(const benchmark::State& state, bool writer)
{
    if (state.thread_index() != 0)
        return;
    if (gDir.empty()) {
        gDir = benchsup::makeScratchDir("ovbin.");
        // The daemon's timer, which writes the file's buffer out.
        benchsup::startProcessTimer();
    }
    gWait.reset();
    if (writer) {
        std::filesystem::remove(gDir + "/acct.dat");
        gWriter = new BinaryAccountingWriter(Ptr<binfix::FixedStatus>(new binfix::FixedStatus()));
        gWriter->open(binfix::binaryOutput(gDir + "/acct.dat"));
    } else {
        gPeer = fopen((gDir + "/peer.dat").c_str(), "w");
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
        fclose(gPeer);
        gPeer = nullptr;
    }
    gWait.report(state);
}

void run(benchmark::State& state, bool writer)
{
    start(state, writer);
    Ptr<XmlTree> tree = bounced("r" + std::to_string(state.thread_index()) + "@example.net");
    RepDlvRecordFormatter records(tree, nullptr);
    for (auto _ : state) {
        Clock::time_point begin = Clock::now();
        if (writer) {
            // The writer's own monitor is its lock: taking it first measures
            // the wait; write takes it again (it is recursive).
            Monitor::Synchronizer sync(*gWriter);
            gWait.note(begin);
            gWriter->write(records);
        } else {
            std::lock_guard<std::mutex> lock(gPeerLock);
            gWait.note(begin);
            TextOutput out;
            BinaryWriter w(out);
            records.writeAcct(w);
            fwrite(out.text.data(), 1, out.text.size(), gPeer);
        }
    }
    state.SetItemsProcessed(state.iterations());
    stop(state);
}

void BinaryFileWriter(benchmark::State& state) { run(state, true); }
void PeerStdioFile(benchmark::State& state) { run(state, false); }

BENCHMARK(BinaryFileWriter)->Threads(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(PeerStdioFile)->Threads(32)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    return benchsup::runWithProcessTimer(argc, argv);
}
