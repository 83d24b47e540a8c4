/*
 * Checks how the main log is opened, switched and rotated, when a log is due for rotation, and
 * what the start-up report says. Each test loads a small configuration whose log file lies in the
 * fixture's directory, hands it to the functions under test and writes through the global
 * gMainLog. It flushes before reading text back, since unflushed lines might be missing. gMainLog,
 * gRunState and gStartOptions outlive a test, so the fixture moves the log back to standard output
 * and the tests reset the flags they set.
 */
#include "runtime/ov_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "daemon/DaemonFixture.h"
#include "lang/Exception.h"

namespace {

class OvLogTest : public testing::Test {
protected:
    // With this mask a plain create could not give 0644, only 0640, so the mode checks show that
    // openLog applies the configured mode itself.
    void SetUp() override { _mask = ::umask(027); }
    void TearDown() override
    {
        // Runs before dir is destroyed, so the log no longer points at a file of this test.
        gMainLog.OpenStdout();
        ::umask(_mask);
    }

    // Text in extra is appended as it stands, so each directive in it needs its own newline.
    Ptr<OvConfig const> config(const std::string& logName, const std::string& extra = "")
    {
        return loadTestConfig(dir, "host-name mta.example.com\nspool " + dir.root + "/spool\nlog-file " + dir.root +
                                       "/" + logName + "\n" + extra);
    }
    std::string path(const std::string& name) { return dir.root + "/" + name; }
    std::string log(const std::string& name) { return unstamped(readWholeFile(path(name))); }

    ConfigDir dir;
    mode_t _mask;
};

TEST_F(OvLogTest, OpenLogCreatesWithTheConfiguredModeAndSwitchesFiles)
{
    Ptr<OvConfig const> a = config("a.log", "log-file-world-readable yes\n");
    openLog(a);
    gMainLog.Write("one");
    openLog(a);  // the same file: no switch line
    gMainLog.Write("two");
    // The switch line goes to the old file as its last entry; the new one starts with "three".
    openLog(config("b.log"));
    gMainLog.Write("three");
    gMainLog.flush();
    EXPECT_EQ("one\ntwo\nChanging to new logging file...\n", log("a.log"));
    EXPECT_EQ("three\n", log("b.log"));
    // Exactly the configured modes, whatever the umask.
    EXPECT_EQ(0644u, fileMode(path("a.log")));
    EXPECT_EQ(0640u, fileMode(path("b.log")));

    // A log that existed keeps its mode.
    ::chmod(path("a.log").c_str(), 0600);
    // Reopening a.log must keep 0600 although the configuration asks for a world-readable log.
    openLog(a);
    EXPECT_EQ(0600u, fileMode(path("a.log")));
}

// On standard output (the start-up) and on a file (a reload): the log stays
// where it is and tells the failure there.
TEST_F(OvLogTest, OpenLogFailureLeavesTheLogWhereItWas)
{
    Ptr<OvConfig const> missing = config("no-such-dir/orvn.log");
    const std::string error = "Error opening log file " + path("no-such-dir/orvn.log") + ", status = ENOENT";
    // Standard output comes first, when a.log does not exist yet and is expected to read as empty.
    for (bool onFile : {false, true}) {
        SCOPED_TRACE(onFile);
        if (onFile)
            openLog(config("a.log"));
        else
            gMainLog.OpenStdout();
        // Capturing starts once the log has its destination, so the output holds just the failure
        // line and "after".
        testing::internal::CaptureStdout();
        try {
            openLog(missing);
            ADD_FAILURE() << "no failure";
        } catch (const IOException& e) {
            EXPECT_EQ(error, e.toString().c_str());
        }
        gMainLog.Write("after");
        gMainLog.flush();
        std::string out = unstamped(testing::internal::GetCapturedStdout());
        EXPECT_EQ(onFile ? "" : error + "\nafter\n", out);
        EXPECT_EQ(onFile ? error + "\nafter\n" : "", log("a.log"));
    }
}

TEST_F(OvLogTest, DebugLeavesTheLogOnStandardOutput)
{
    // With this flag neither opening nor rotating may touch the configured file; the mode 0 below
    // stands for a file that does not exist.
    gStartOptions.logToStdout = true;
    Ptr<OvConfig const> c = config("debug.log", "log-rotate 2\n");
    openLog(c);
    rotateLogging(c);
    gStartOptions.logToStdout = false;
    EXPECT_EQ(0u, fileMode(path("debug.log")));
}

TEST_F(OvLogTest, RotationKeepsTheConfiguredGenerations)
{
    // The count includes the current file: 3 keeps r.log, r.log.1 and r.log.2. After four
    // rotations generations 4 and 3 remain, while 1 and 2 have been dropped.
    Ptr<OvConfig const> c = config("r.log", "log-rotate 3\n");
    openLog(c);
    for (int i = 1; i <= 4; ++i) {
        gMainLog.Write("generation %d", i);
        rotateLogging(c);
    }
    gMainLog.Write("current");
    gMainLog.flush();
    EXPECT_EQ("current\n", log("r.log"));
    EXPECT_EQ("generation 4\nRotating logging files...\n", log("r.log.1"));
    EXPECT_EQ("generation 3\nRotating logging files...\n", log("r.log.2"));
    EXPECT_EQ(0u, fileMode(path("r.log.3")));
    EXPECT_EQ(0640u, fileMode(path("r.log")));

    // Zero turns rotation off: the file stays in place and not even the "Rotating" line is
    // written.
    Ptr<OvConfig const> off = config("r.log", "log-rotate 0\n");
    rotateLogging(off);
    gMainLog.flush();
    EXPECT_EQ("current\n", log("r.log"));
}

TEST_F(OvLogTest, NeedsRotationComparesCalendarDaysWithTheStart)
{
    Ptr<File> file(new File(StringDsc(path("day.log").c_str())));
    {
        Monitor::Synchronizer sync(gRunState);
        gRunState.starting = false;
        gRunState.running = false;
    }
    EXPECT_FALSE(needsRotation(file));  // missing: no question of the start
    dir.write("day.log", "x\n");
    // The file exists now, so the start time is needed, but neither starting nor running is set.
    EXPECT_THROW(needsRotation(file), IllegalStateException);

    time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    // Noon leaves room on both sides: 11 hours earlier or later is still the same calendar day,
    // whatever time the test runs.
    local.tm_hour = 12;
    local.tm_min = local.tm_sec = 0;
    time_t noon = ::mktime(&local);
    {
        Monitor::Synchronizer sync(gRunState);
        gRunState.starting = true;
        gRunState.startTime = BinaryTime::fromTimet(noon);
    }
    struct Case {
        time_t mtime;
        bool rotate;
    } cases[] = {
        {noon, false},
        {noon - 11 * 3600, false},  // earlier the same day
        {noon + 11 * 3600, false},
        {noon - 24 * 3600, true},
        {noon - 366 * 24 * 3600, true},
        // Changed on a later day: the clock was set back before the start.
        {noon + 24 * 3600, false},
        {noon + 366 * 24 * 3600, false},
    };
    // Only a file last changed on a day before the start is due. The 366-day cases always fall in
    // another year, so the year has to count as well.
    for (const Case& c : cases) {
        struct utimbuf times = {c.mtime, c.mtime};
        ASSERT_EQ(0, ::utime(path("day.log").c_str(), &times));
        EXPECT_EQ(c.rotate, needsRotation(file)) << c.mtime - noon;
    }
    Monitor::Synchronizer sync(gRunState);
    gRunState.starting = false;
}

TEST_F(OvLogTest, StartupReportLines)
{
    Ptr<OvConfig const> c = config("info.log", "domain-suffix example.net\nname-server 192.0.2.7\n");
    openLog(c);
    logUsefulInfo(c);
    gMainLog.flush();
    std::string text = log("info.log");
    // The time varies, so only the label of the first line is checked. The host line is searched
    // for the configured name, and everything after it must match exactly.
    std::string first = text.substr(0, text.find('\n'));
    EXPECT_EQ(0u, first.find("Current time: ")) << first;
    std::string rest = text.substr(first.size() + 1);
    EXPECT_EQ(0u, rest.find("Host names: ")) << rest;
    EXPECT_NE(std::string::npos, rest.find(" mta.example.com")) << rest;
    rest = rest.substr(rest.find('\n') + 1);
    EXPECT_EQ("Domain suffix: example.net\nName servers: 192.0.2.7\nSMTP source IP addresses:\n"
              "    global:  (any local)\nDomain Keys:\n",
              rest);
    EXPECT_STREQ("main@1", getSvnRevision().c_str());
}

}  // namespace
