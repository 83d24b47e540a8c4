// The housekeeping ticker: the queue-size line, its period, the saving of
// the cold virtual-MTA counters and the log rotation at a new day.
#include "daemon/ov_ticker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "daemon/DaemonFixture.h"
#include "lang/Exception.h"
#include "queue/Queues.h"
#include "runtime/ov_log.h"

namespace {

// Drives the ticker by hand: no thread is started, and each tick() call counts as 30 seconds. A
// fixture test publishes a configuration and a fake local time with startAt(), calls begin() once
// and then tick() as often as it needs, and reads the effects from the files in its own folder.
// begin() refuses to work until gRunState.starting is set. The tests ahead of the fixture check
// the queue-size figures, their text and the rounding of an interval to ticks.
TEST(QueueSizeLineTest, PluralsAndFigures)
{
    // The kilobytes are chosen at the rounding edge. 0.25 is exact in binary and the tie goes to
    // the even digit, giving 0.2; 12.35 is stored slightly below its decimal value and gives 12.3.
    struct Case {
        QueueSizeFigures figures;
        const char* expected;
    } const cases[] = {
        {{}, "Queue size: 0 rcpts, 0 domains, 0 queues, 0.0 KB; 0/0 files, 0 dirs; vuRevirirer=0"},
        {{1, 1, 1, 0.25, 1, 1, 1, 0}, "Queue size: 1 rcpt, 1 domain, 1 queue, 0.2 KB; 1/1 file, 1 dir; vuRevirirer=0"},
        {{5, 2, 3, 12.35, 4, 4096, 2, 7},
         "Queue size: 5 rcpts, 2 domains, 3 queues, 12.3 KB; 4/4096 files, 2 dirs; vuRevirirer=7"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.expected, c.figures.format().c_str());
}

TEST(QueueSizeLineTest, FiguresComeFromTheRunStatus)
{
    EXPECT_THROW(QueueSizeFigures::take(), IllegalStateException) << "before start-up";
    StartingForTest starting;
    // The expected figures leave the feedback loop type out: 3 + 2 = 5 recipients, and 3 x 1024 +
    // 2 x 2048 = 7168 bytes, which is 7.0 KB. The second argument is therefore a size per
    // recipient, not a total.
    gQueues.getTotals(QueueSettings::TYPE_SMTP).add(3, 1024, 0);
    gQueues.getTotals(QueueSettings::TYPE_GM_IMPRINTER).add(2, 2048, 0);
    gQueues.getTotals(QueueSettings::TYPE_FBL_PROCESSOR).add(5, 2048, 0);
    QueueSizeFigures f = QueueSizeFigures::take();
    // The totals are global, so what was added is taken off again before the checks; f already
    // holds its own figures.
    gQueues.getTotals(QueueSettings::TYPE_SMTP).subtract(3, 1024, 3);
    gQueues.getTotals(QueueSettings::TYPE_GM_IMPRINTER).subtract(2, 2048, 2);
    gQueues.getTotals(QueueSettings::TYPE_FBL_PROCESSOR).subtract(5, 2048, 5);
    starting.end();
    EXPECT_EQ(5, f.recipients);
    EXPECT_EQ(2, f.domains);
    EXPECT_DOUBLE_EQ(7.0, f.kilobytes);
    EXPECT_EQ(2, f.revirirerRecipients);
    EXPECT_EQ(0, f.files);
}

// An interval is divided by 30 seconds and rounded up, so 61 seconds become 3 ticks. Zero and
// negative intervals give 0, which means no report.
TEST(QueueSizeLineTest, ReportTicksRoundUp)
{
    const std::pair<int32_t, int> cases[] = {{0, 0}, {-5, 0}, {1, 1}, {30, 1}, {45, 2}, {60, 2}, {61, 3}, {600, 20}};
    for (const auto& c : cases)
        EXPECT_EQ(c.second, TickerThread::reportTicks(c.first)) << c.first;
}

class TickerTest : public testing::Test {
protected:
    // Undoes the process-wide state that startAt() sets. The log goes back to stdout here, while
    // the folder holding its file still exists.
    void TearDown() override
    {
        BinaryTime::clearFakeTime();
        gMainLog.OpenStdout();
        OvConfig::setCurrent(nullptr);
        Monitor::Synchronizer sync(gRunState);
        gRunState.starting = false;
    }

    // Publishes a configuration with the log in the test folder, opens the
    // log there and marks the process started at the local time start.
    void startAt(const char* start, const std::string& extra)
    {
        Ptr<OvConfig const> config =
            loadTestConfig(dir, "host-name mta.example.com\nspool " + dir.root + "/spool\nlog-file " + dir.root +
                                    "/orvn.log\nlog-rotate 2\n" + extra);
        OvConfig::setCurrent(config);
        openLog(config);
        // The fake time must be set before now() is read below, or the start time would come from
        // the real clock.
        BinaryTime::setFakeLocalTime(StringDsc(start));
        Monitor::Synchronizer sync(gRunState);
        gRunState.starting = true;
        gRunState.startTime = BinaryTime::now();
    }
    std::string log(const std::string& name = "orvn.log")
    {
        // Lines may still be buffered, so they are flushed before the file is read.
        gMainLog.flush();
        return unstamped(readWholeFile(dir.root + "/" + name));
    }
    static int count(const std::string& text, const std::string& part)
    {
        int n = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // is found twice in "aaa".
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    ConfigDir dir;
};

TEST_F(TickerTest, RefusedBeforeStartUp)
{
    TickerThread ticker(nullptr);
    try {
        ticker.begin();
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ("Oravane not yet started", e.getMessage().c_str());
    }
}

TEST_F(TickerTest, FirstTickOfANewDayRotatesTheLog)
{
    // Interval 0 turns the queue-size lines off, so the whole log can be compared exactly.
    startAt("2026-03-01 23:59:10", "debug-log-stats-interval 0\n");
    TickerThread ticker(nullptr);
    ticker.begin();
    gMainLog.Write("yesterday");
    BinaryTime::setFakeLocalTime(SSTR("2026-03-01 23:59:40"));
    ticker.tick();
    EXPECT_EQ("yesterday\n", log());
    BinaryTime::setFakeLocalTime(SSTR("2026-03-02 00:00:10"));
    ticker.tick();
    gMainLog.Write("today");
    BinaryTime::setFakeLocalTime(SSTR("2026-03-02 00:00:40"));
    ticker.tick();  // the same day: no second rotation
    // The rotation notice is written before the files are switched, so it ends the old file and
    // the new one starts empty.
    EXPECT_EQ("yesterday\nRotating logging files...\n", log("orvn.log.1"));
    EXPECT_EQ("today\n", log());
}

// A clock set back across midnight starts no second day: the day after the
// last one handled rotates once, and only the next forward day again.
TEST_F(TickerTest, AClockSetBackStartsNoSecondDay)
{
    startAt("2026-03-01 23:59:35", "debug-log-stats-interval 0\n");
    TickerThread ticker(nullptr);
    ticker.begin();
    gMainLog.Write("the first");
    // The first step enters 2 March and rotates. The next two lie on 1 March again, the fourth
    // crosses the same midnight a second time and the last is still 2 March, so none of these four
    // may rotate.
    const char* const steps[] = {"2026-03-02 00:00:05", "2026-03-01 23:00:35", "2026-03-01 23:59:50",
                                 "2026-03-02 00:00:20", "2026-03-02 12:00:00"};
    for (const char* step : steps) {
        BinaryTime::setFakeLocalTime(StringDsc(step));
        ticker.tick();
    }
    gMainLog.Write("the second");
    // A further rotation would have moved this text on from orvn.log.1, so finding it here proves
    // there was just one.
    EXPECT_EQ("the first\nRotating logging files...\n", log("orvn.log.1"));
    EXPECT_EQ("the second\n", log());
    BinaryTime::setFakeLocalTime(SSTR("2026-03-03 00:00:05"));
    ticker.tick();
    EXPECT_EQ("the second\nRotating logging files...\n", log("orvn.log.1"));
}

TEST_F(TickerTest, NoRotationWithAutoRotationOff)
{
    startAt("2026-03-01 23:59:50", "debug-log-stats-interval 0\nlog-auto-rotation no\n");
    TickerThread ticker(nullptr);
    ticker.begin();
    BinaryTime::setFakeLocalTime(SSTR("2026-03-02 00:00:20"));
    ticker.tick();
    EXPECT_EQ(-1, ::access((dir.root + "/orvn.log.1").c_str(), F_OK));
    EXPECT_EQ(0, count(log(), "Rotating"));
}

TEST_F(TickerTest, QueueSizeLineFollowsTheInterval)
{
    // The first line is due after a full interval, not at the first tick: with 60 seconds, 5 ticks
    // report at ticks 2 and 4, which makes 2 lines and not 3.
    struct Case {
        const char* interval;
        int ticks;
        int lines;
    } const cases[] = {
        {"60", 5, 2},   // every second tick
        {"45", 4, 2},   // rounded up to two ticks
        {"30", 3, 3},
        {"0", 4, 0},
    };
    // Each case starts with the old log file removed, so that only its own lines are counted.
    for (const Case& c : cases) {
        ::unlink((dir.root + "/orvn.log").c_str());
        startAt("2026-03-01 12:00:00", std::string("debug-log-stats-interval ") + c.interval + "\n");
        TickerThread ticker(nullptr);
        ticker.begin();
        for (int i = 0; i < c.ticks; ++i)
            ticker.tick();
        EXPECT_EQ(c.lines, count(log(), "Queue size: ")) << c.interval;
    }
}

TEST_F(TickerTest, ColdVmtaCountersAreSavedAtTheirInterval)
{
    // Without counters a save removes the state file: its disappearance
    // shows when the save ran.
    startAt("2026-03-01 12:00:00", "debug-log-stats-interval 0\ncold-vmta-save-interval 90\n");
    std::string state = dir.write("cold-vmtas.state", "2,old\n");
    TickerThread ticker(Ptr<File>(new File(StringDsc(state.c_str()))));
    ticker.begin();
    ticker.tick();
    ticker.tick();
    // Two ticks make 60 of the 90 seconds, so the file must still be there; the third tick
    // completes the interval and saves.
    EXPECT_EQ(0, ::access(state.c_str(), F_OK));
    ticker.tick();
    EXPECT_EQ(-1, ::access(state.c_str(), F_OK));

    // A failing save is logged and the ticks go on: here the state file is
    // a directory that cannot be removed.
    dir.write("busy.state/inside", "x");
    TickerThread failing(Ptr<File>(new File(StringDsc((dir.root + "/busy.state").c_str()))));
    failing.begin();
    // Three ticks reach the 90 seconds once, so one error line is expected, and an exception
    // leaving tick() would fail the test.
    for (int i = 0; i < 3; ++i)
        failing.tick();
    EXPECT_EQ(1, count(log(), "Error saving cold vmta counters: ")) << log();
}

}  // namespace
