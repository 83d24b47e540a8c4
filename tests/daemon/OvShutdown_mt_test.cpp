// Shutdown in stages: a thread that outlives its interruptions is reported
// every 10 seconds, and the "Stats" thread is stopped only in the second
// stage, after every other thread has ended.
#include "daemon/ov_startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "daemon/DaemonFixture.h"
#include "daemon/ov_stats.h"
#include "lang/Exception.h"
#include "runtime/ov_log.h"
#include "runtime/ov_thread.h"

namespace {

// Runs shutdownServer() against two threads in the global group: one that swallows interruptions
// for 12 seconds and a stats thread that sleeps until it is interrupted. The atomics carry the
// order of events out: the stubborn thread sets its flag as it ends, and the stats thread records
// what it finds there when its own interruption arrives. The log text shows the report made during
// the wait. A second test calls shutdownServer() with the start flag clear and expects a refusal.
std::atomic<bool> gStubbornEnded{false};
// Stays -1 if the stats thread is never interrupted, becomes 0 if that happens while the stubborn
// thread still runs, and 1 if it happens afterwards.
std::atomic<int> gStatsSawStubbornEnded{-1};

// Ignores interruptions for a while, then ends.
class Stubborn : public OvThread {
public:
    explicit Stubborn(int64_t ms) : OvThread(String("Stubborn")), _ms(ms) {}
    void run() override
    {
        const int64_t end = monotonicMs() + _ms;
        while (monotonicMs() < end) {
            try {
                // An interruption cuts one 20 ms sleep short and the loop goes on, so only the
                // deadline ends the thread.
                Thread::sleep(20);
            } catch (const InterruptedException&) {
            }
        }
        gStubbornEnded = true;
    }
    static int64_t monotonicMs()
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

private:
    int64_t _ms;
};

// Records whether the stubborn thread had ended when it was interrupted.
class WatchingStats : public StatsThread {
public:
    void run() override
    {
        try {
            Thread::sleep(60000);
        } catch (const InterruptedException&) {
            gStatsSawStubbornEnded = gStubbornEnded ? 1 : 0;
        }
    }
};

TEST(ShutdownStagesTest, ASlowThreadIsReportedAndStatsStopsLast)
{
    ConfigDir dir;
    Ptr<OvConfig const> config = loadTestConfig(
        dir, "host-name mta.example.com\nspool " + dir.root + "/spool\nlog-file " + dir.root + "/orvn.log\n");
    openLog(config);
    {
        Monitor::Synchronizer sync(gRunState);
        gRunState.starting = true;
    }
    gOvThreads.start(Ptr<Thread>(new WatchingStats()));
    gOvThreads.start(Ptr<Thread>(new Stubborn(12000)));

    shutdownServer();
    EXPECT_EQ(0, OvThreads::getThreadGroup()->members().Count());
    EXPECT_EQ(1, gStatsSawStubbornEnded.load());
    gMainLog.flush();
    const std::string log = unstamped(readWholeFile(dir.root + "/orvn.log"));
    // The stubborn thread runs for 12 seconds, so the 10-second report appears once; the next
    // would be due at 20 seconds.
    EXPECT_EQ("waiting on 1 thread(s) (0 SMTP-in, 0 SMTP-out, 1 other)\n"
              "  (Stubborn thread active)\n"
              "Stopping remaining threads...\n",
              log);
    {
        Monitor::Synchronizer sync(gRunState);
        EXPECT_TRUE(gRunState.stopping);
        // Cleared because RefusedBeforeStartUp, run later in the same process, needs the server to
        // count as not started.
        gRunState.starting = false;
    }
    gMainLog.OpenStdout();
}

TEST(ShutdownStagesTest, RefusedBeforeStartUp)
{
    try {
        shutdownServer();
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ("Oravane not yet started", e.getMessage().c_str());
    }
}

}  // namespace
