/*
 * Checks that a fatal signal leaves a record in a crash log, and that such a log is then copied
 * into the main log, deleted and mailed to the postmasters. The signal tests crash a forked child
 * and let the parent read the file the child left in the shared test folder. The report tests
 * write a crash log by hand and call the processing functions directly. They work on process-wide
 * state, such as the current configuration, the main log and the queues, so they reset or empty it
 * before they end.
 */
#include "daemon/ov_crash.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "acct/AccountingWriter.h"
#include "daemon/DaemonFixture.h"
#include "io/FileHandle.h"
#include "io/StringLineWriter.h"
#include "queue/Queues.h"
#include "queue/RegistryFixture.h"
#include "runtime/ov_log.h"
#include "runtime/ov_thread.h"
#include "spool/SpoolFixture.h"

namespace {

// raise() delivers the signal to the calling thread, so the handler runs on a thread that has an
// OvThread object and therefore a name to record.
class Crasher : public OvThread {
public:
    explicit Crasher(int signal) : OvThread(String("Crasher")), _signal(signal) {}
    void run() override { ::raise(_signal); }

private:
    int _signal;
};

// Started with plain pthread_create, so no OvThread object stands behind the crashing thread and
// there is no name for the record.
void* crashWithoutThreadObject(void*)
{
    ::raise(SIGABRT);
    return nullptr;
}

// In a child process: the handlers as start-up installs them (without core
// files), the crash directory prepared, then the crash.
void crashInChild(const std::string& directory, bool serviceThread, int signal)
{
    String error;
    // The exit codes 100 and 101 tell a failed set-up from a signal that was survived. Either one
    // fails the KilledBySignal expectation in the parent.
    if (!InitCrashHandler(error))
        _exit(100);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prepareCrashLog(CString(directory.c_str()));
    if (serviceThread) {
        Ptr<Crasher> thread(new Crasher(signal));
        thread->start();
        // Holds the child's main thread until the crash; without the join, the _exit below could
        // end the process before the signal is raised.
        thread->join();
    } else {
        pthread_t thread;
        pthread_create(&thread, nullptr, crashWithoutThreadObject, nullptr);
        pthread_join(thread, nullptr);
    }
    _exit(101);  // not reached: the signal ends the process
}

class OvCrashTest : public testing::Test {
protected:
    // The child must see the folder of this test: fork, do not re-execute.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    ConfigDir dir;
};

TEST_F(OvCrashTest, FatalSignalOnAServiceThreadIsRecordedAndEndsTheProcess)
{
    // The process must still die of the original signal after the record is written; an ordinary
    // exit from the handler would fail this check.
    EXPECT_EXIT(crashInChild(dir.root, true, SIGSEGV), testing::KilledBySignal(SIGSEGV), "");
    std::string log = readWholeFile(dir.root + "/crashlog");
    // The diagnostic script is not installed here: the shell says so, into
    // the crash log.
    ASSERT_EQ(0u, log.find("Signal: 11\nThread: Crasher\n")) << log;
    // Skips the two header lines just matched: "Signal: 11" with its newline is 11 characters and
    // "Thread: Crasher" with its newline is 16, together 27.
    std::string rest = log.substr(27);
    EXPECT_NE(std::string::npos, rest.find("/etc/orvn//mkcrashlog")) << log;
    // Only the owner may read or write the crash log.
    EXPECT_EQ(0600u, fileMode(dir.root + "/crashlog"));

    // A second crash appends its record.
    EXPECT_EXIT(crashInChild(dir.root, true, SIGFPE), testing::KilledBySignal(SIGFPE), "");
    // The first record must still open the file unchanged, and the second must start exactly where
    // it ended, at offset log.size().
    std::string both = readWholeFile(dir.root + "/crashlog");
    EXPECT_EQ(0u, both.find(log)) << both;
    EXPECT_EQ(log.size(), both.find("Signal: 8\nThread: Crasher\n")) << both;
}

TEST_F(OvCrashTest, FatalSignalOnAForeignThreadHasNoThreadLine)
{
    EXPECT_EXIT(crashInChild(dir.root, false, SIGABRT), testing::KilledBySignal(SIGABRT), "");
    std::string log = readWholeFile(dir.root + "/crashlog");
    ASSERT_EQ(0u, log.find("Signal: 6\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("Thread:")) << log;
}

TEST_F(OvCrashTest, WithoutACrashDirectoryTheSignalStillEndsTheProcess)
{
    EXPECT_EXIT(crashInChild("", true, SIGSEGV), testing::KilledBySignal(SIGSEGV), "");
    // A mode of 0 stands for a file that does not exist, here and in the tests below.
    EXPECT_EQ(0u, fileMode(dir.root + "/crashlog"));
}

// Before the abort of an uncaught exception, the audit log's buffer
// reaches its file.
TEST(OvTerminationTest, TheAuditLogIsSynced)
{
    ConfigDir dir;
    newAccountingRegistries();
    // The audit log writer is a global, so the previous one is kept and put back at the end; the
    // test works on a fresh writer that points into its own folder.
    Ptr<VevAuditLogWriter> saved = gVevAuditLog;
    gVevAuditLog = new VevAuditLogWriter();
    gVevAuditLog->setDirectory(CString(dir.root.c_str()));
    gVevAuditLog->writeData(SSTR("d\tid\tline\t\n"));
    // Called directly rather than through an uncaught exception, so the process lives on to look
    // at the file.
    OrvnTerminationHandler().uponTermination();
    std::string written;
    // The writer chooses the file name, so the test gathers the content of the files whose names
    // begin with "mta".
    for (const auto& entry : std::filesystem::directory_iterator(dir.root))
        if (entry.path().filename().string().rfind("mta", 0) == 0)
            written += readWholeFile(entry.path().string());
    EXPECT_EQ("d\tid\tline\t\n", written);
    gVevAuditLog->setDirectory(CString(""));
    gVevAuditLog = saved;
}

class OvCrashReportTest : public testing::Test {
protected:
    void TearDown() override
    {
        gMainLog.OpenStdout();
        OvConfig::setCurrent(nullptr);
    }
    Ptr<OvConfig const> config(const std::string& extra = "")
    {
        return loadTestConfig(dir, "host-name mta.example.com\nspool " + dir.root + "/spool\nlog-file " + dir.root +
                                       "/orvn.log\ncrash-dir " + dir.root + "/crash/\n" + extra);
    }
    ConfigDir dir;
};

TEST_F(OvCrashReportTest, CrashLogIsCopiedIntoTheLogAndDeleted)
{
    Ptr<OvConfig const> c = config();
    openLog(c);
    // With no crash log present the result is false; the same call returns true once the file has
    // been written.
    EXPECT_FALSE(processCrashLog(c));
    dir.write("crash/crashlog", "Signal: 11\nThread: Stats\nbacktrace\n");
    EXPECT_TRUE(processCrashLog(c));
    gMainLog.flush();
    EXPECT_EQ("crash log contents: ------------------------------------------------\nSignal: 11\nThread: Stats\n"
              "backtrace\n--------------------------------------------------------------------\n",
              unstamped(readWholeFile(dir.root + "/orvn.log")));
    EXPECT_EQ(0u, fileMode(dir.root + "/crash/crashlog"));
}

TEST_F(OvCrashReportTest, CheckForCrashLogNeedsAPostmaster)
{
    OvConfig::setCurrent(config());
    openLog(OvConfig::getCurrent());
    String error;
    EXPECT_TRUE(CheckForCrashLog(error));  // no crash log
    EXPECT_EQ(0, error.length);

    dir.write("crash/crashlog", "Signal: 6\n");
    // A crash log without a postmaster to tell is an error, yet the file is used up all the same:
    // it is gone afterwards, so a second call would not find it again.
    EXPECT_FALSE(CheckForCrashLog(error));
    EXPECT_STREQ("No postmaster e-mail address configured", error.c_str());
    EXPECT_EQ(0u, fileMode(dir.root + "/crash/crashlog"));
}

TEST_F(OvCrashReportTest, CrashReportIsStoredAndQueuedForEveryPostmaster)
{
    // The report is a real message, so a working spool is needed before anything can be stored and
    // queued.
    spoolfix::SpoolEnv env;
    ASSERT_TRUE(env.start()) << env.error;
    gLog = &gMainLog;
    OvConfig::setCurrent(config("postmaster admin@one.test\npostmaster ops@two.test\n"));
    openLog(OvConfig::getCurrent());
    gMainLog.Write("before the crash");
    dir.write("crash/crashlog", "Signal: 11\nThread: Ticker\n");

    String error;
    EXPECT_TRUE(CheckForCrashLog(error)) << error.c_str();
    EXPECT_EQ(0u, fileMode(dir.root + "/crash/crashlog"));

    Ptr<Message> message;
    for (const char* domain : {"one.test", "two.test"}) {
        Ptr<ConcreteEmailQueue> q = gQueues.findQueue(StringDsc(domain), SSTR(""));
        ASSERT_TRUE(q) << domain;
        List2<Recipient> all;
        // The recipients are taken out of the queue by hand: getAll moves them into groups, one
        // group with one recipient is expected per domain, and deductRemoved then tells the queue
        // that they have left it.
        q->getAll(all);
        List<Recipient> group;
        ASSERT_TRUE(all.UnlinkFirst(group));
        ASSERT_EQ(1u, group.Count());
        // Held beyond the loop so that the message's spool file can be read below; it is released
        // again before the queues are purged.
        message = group.First()->message;
        q->deductRemoved(group);
        group.Drop();
    }
    std::string content = spoolfix::readFile(std::string(message->spoolFile.fileName.c_str()));
    for (std::string part : {std::string("Subject: Oravane crash (") + gOvVersionText,
                             std::string("that Oravane has crashed on mta.example.com.\r\n"),
                             std::string(" before the crash\r\n"), std::string(" Thread: Ticker\r\n"),
                             std::string("--====boundary====--\r\n")})
        EXPECT_NE(std::string::npos, content.find(part)) << part << "\n" << content;
    message = nullptr;
    clearAllSchedules();
    gQueues.purge();
}

// Builds the lines numbered from (included) to to (excluded). The line numbered emptyAt has no
// text, only its newline; the default -1 matches no line.
std::string lines(int from, int to, int emptyAt = -1)
{
    std::string text;
    for (int i = from; i < to; ++i)
        text += i == emptyAt ? "\n" : "line " + std::to_string(i) + "\n";
    return text;
}

TEST_F(OvCrashReportTest, AppendFileSendsTheLastFiveThousandLines)
{
    struct Case {
        int count;
        int emptyAt;
        std::string expected;
    } cases[] = {
        {10, -1, lines(0, 10)},
        {10, 3, lines(0, 10, 3)},
        {7000, -1, lines(2000, 7000)},
        // The ring ends at 1000: lines 1000 to 4999 are its older part, where
        // an empty line is left out; in the newer part it is kept.
        {6000, 2000, lines(1000, 2000) + lines(2001, 6000)},
        {6000, 5500, lines(1000, 6000, 5500)},
    };
    for (const Case& c : cases) {
        std::string path = dir.write("big.log", lines(0, c.count, c.emptyAt));
        StringLineWriter mail;
        appendFile(mail, CString(path.c_str()));
        EXPECT_EQ(c.expected, mail._text.c_str()) << c.count << " " << c.emptyAt;
    }
    StringLineWriter mail;
    // A missing file is the caller's to handle: appendFile throws, and writeCrashReport is
    // expected to turn that into a line of text, as the next test shows.
    EXPECT_THROW(appendFile(mail, CString((dir.root + "/missing.log").c_str())), FileNotFoundException);
}

TEST_F(OvCrashReportTest, ReportTextCarriesTheEndOfTheLog)
{
    Ptr<OvConfig const> c = config();
    const std::string head = std::string("Subject: Oravane crash (") + gOvVersionText + ", main@1)\n" +
                             "MIME-Version: 1.0\n"
                             "Content-Type: multipart/mixed; boundary=\"====boundary====\"\n"
                             "\n"
                             "--====boundary====\n"
                             "Content-Type: text/plain; charset=\"us-ascii\"\n"
                             "\n"
                             "This message is being generated automatically to notify you\n"
                             "that Oravane has crashed on mta.example.com.\n"
                             "\n"
                             "As the information below is likely to be essential for debugging\n"
                             "the problem, please forward this message to <" +
                             gOvSupportAddress +
                             ">.\n"
                             "Thank you.\n"
                             "\n"
                             "--====boundary====\n"
                             "Content-Type: text/plain; charset=\"us-ascii\"\n"
                             "\n";
    const std::string tail = "\n--====boundary====--\n";

    // No log file exists yet. The report must still be complete, with the error text where the
    // log's lines would be and the closing boundary after it, so that the mail stays well formed.
    StringLineWriter missing;
    writeCrashReport(missing, c);
    EXPECT_EQ(head + "Error reading logging file (" + dir.root + "/orvn.log): Error opening " + dir.root +
                  "/orvn.log, status = ENOENT\n" + tail,
              missing._text.c_str());

    dir.write("orvn.log", "first\nsecond\n");
    StringLineWriter mail;
    writeCrashReport(mail, c);
    EXPECT_EQ(head + "first\nsecond\n" + tail, mail._text.c_str());
}

}  // namespace
