// Service threads: priorities to attributes, ids, starting through the
// registry, refused scheduling, resource limits, "show-threads" and the
// one-time start-up of the pools.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "config/MtaInfo.h"
#include "config/OvConfig.h"
#include "lang/Exception.h"
#include "runtime/WorkerTestSupport.h"
#include "runtime/ov_thread.h"

namespace {

// Runs body in a child process; a non-empty result is a failure text.
void inChild(const std::function<std::string()>& body)
{
    // The threadsafe style runs the test program again for the child, so it does not inherit a
    // fork of a process with running threads. Statements before inChild in a test would run there
    // too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Expectations failing inside body would not reach the parent, so body returns its failure as
    // text, which becomes exit status 1. The explicit flush is needed because _exit does not flush
    // stdio buffers.
    EXPECT_EXIT(
        {
            std::string failure = body();
            if (!failure.empty())
                fprintf(stderr, "FAILED: %s\n", failure.c_str());
            fflush(stderr);
            _exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OvThreadsTest, PrioritiesGiveTheAttributesOfTheConfiguredRange)
{
    // The range goes from the nice value of "lowest" (min) to that of "highest" (max), and min may
    // be the larger number. Levels between are quarter steps, cut towards min: for 15 to 0, "high"
    // is 15 - 11 = 4, as three quarters of 15 is 11.25; for 0 to 10 it is 7. Real-time names count
    // as "highest" while real-time use is off; when it is on they select SCHED_RR, and a name
    // without a digit means priority 1.
    struct Case {
        int min, max;
        bool realtime;
        const char* priority;
        int policy, rtPriority, nice;
    } const cases[] = {
        {15, 0, false, "highest", SCHED_OTHER, 0, 0},
        {15, 0, false, "high", SCHED_OTHER, 0, 4},
        {15, 0, false, "normal", SCHED_OTHER, 0, 8},
        {15, 0, false, "low", SCHED_OTHER, 0, 12},
        {15, 0, false, "lowest", SCHED_OTHER, 0, 15},
        {15, 0, false, "realtime3", SCHED_OTHER, 0, 0},
        {15, 0, false, "Realtime", SCHED_OTHER, 0, 0},
        {0, 10, false, "high", SCHED_OTHER, 0, 7},
        {0, 10, false, "normal", SCHED_OTHER, 0, 5},
        {0, 10, false, "low", SCHED_OTHER, 0, 2},
        {0, 10, false, "highest", SCHED_OTHER, 0, 10},
        {15, 0, true, "realtime3", SCHED_RR, 3, 0},
        {15, 0, true, "realtime2", SCHED_RR, 2, 0},
        {15, 0, true, "realtime", SCHED_RR, 1, 0},
        {15, 0, true, "highest", SCHED_OTHER, 0, 0},
    };
    // One registry serves all cases, so NewThreadAttr has to use the range set just before the
    // call, not values from an earlier one.
    OvThreads registry;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.priority) + " " + std::to_string(c.min) + ".." + std::to_string(c.max) +
                     (c.realtime ? " rt" : ""));
        registry.minPriority = c.min;
        registry.maxPriority = c.max;
        registry.useRealtime = c.realtime;
        // The caller owns the returned attributes, hence the unique_ptr.
        std::unique_ptr<Thread::Attributes> a(registry.NewThreadAttr(Priority(StringDsc(c.priority))));
        EXPECT_EQ(a->scope, 0);
        EXPECT_EQ(a->stackSize, 131072u);
        EXPECT_EQ(a->policy, c.policy);
        EXPECT_EQ(a->param.sched_priority, c.rtPriority);
        EXPECT_EQ(a->nice, c.nice);
    }
}

// A thread that runs until told to stop, with a chosen state text and chosen attributes. Set stop
// before joining it, or join never returns.
class NamedThread : public OvThread {
public:
    explicit NamedThread(const char* name, const char* state = "", const Attributes* attributes = nullptr)
        : OvThread(String(name)), _state(state), _attributes(attributes)
    {
    }
    void run() override
    {
        while (!stop.load())
            usleep(1000);
    }
    String getState() const override { return String(_state); }
    const Attributes* getAttributes() const override { return _attributes; }
    // Atomic because the test thread sets it while run is polling it.
    std::atomic<bool> stop{false};

private:
    // Both pointers are borrowed: the text and the attributes must outlive the thread object.
    const char* _state;
    const Attributes* _attributes;
};

TEST(OvThreadsTest, IdsAreSequential)
{
    // Ids are given at construction, and a is built before b, so b gets the next number.
    Ptr<NamedThread> a(new NamedThread("a")), b(new NamedThread("b"));
    EXPECT_GT(a->getId(), 0);
    EXPECT_EQ(b->getId(), a->getId() + 1);
}

TEST(OvThreadsTest, AFailedStartLeavesTheGroupLogsAndThrows)
{
    MainLogCapture log;
    Thread::Attributes bad = {};
    bad.policy = 77;  // no such policy
    bad.stackSize = 131072;
    Ptr<NamedThread> t(new NamedThread("Broken", "", &bad));
    // A thread is a member of the group while it runs, so a failed start must undo the joining.
    // Otherwise the table would go on listing a thread that never ran.
    int before = OvThreads::getThreadGroup()->count();
    EXPECT_THROW(gOvThreads.start(Ptr<Thread>(t)), RuntimeException);
    EXPECT_FALSE(t->getGroup());
    EXPECT_EQ(OvThreads::getThreadGroup()->count(), before);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 is a "starts with" test; the status name after the prefix is left
    // open.
    EXPECT_EQ(lines[0].rfind("Error starting Broken thread: Error setting thread scheduling policy, status = ", 0), 0u)
        << lines[0];

    String table;
    appendThreadTable(table, OvThreads::getThreadGroup());
    EXPECT_EQ(std::string(table.c_str()).find("Broken"), std::string::npos);
}

TEST(OvThreadsTest, ShowThreadsListsMembersInJoinOrder)
{
    // A private group keeps other threads of the process out of the expected table.
    Ptr<ThreadGroup> group(new ThreadGroup());
    Ptr<NamedThread> running(new NamedThread("Runner", "serving 10.0.0.1"));
    Ptr<NamedThread> waiting(new NamedThread("A rather long thread name", "idle"));
    running->joinGroup(group);
    running->start();
    waiting->joinGroup(group);
    // getPid throws until the new thread has recorded its id. Taking the table earlier could miss
    // the part of the line that a running thread has.
    ASSERT_TRUE(waitFor([&] {
        try {
            return running->getPid() > 0;
        } catch (const IllegalStateException&) {
            return false;
        }
    }));
    String table;
    appendThreadTable(table, group);
    // The table is taken before this point, while Runner still runs. The second thread was never
    // started, so it has to be removed from the group by hand.
    running->stop = true;
    running->join();
    waiting->leaveGroup();

    std::string text = table.c_str();
    char first[64], second[96];
    snprintf(first, sizeof first, "%4d %-19s ", running->getId(), "Runner");
    // The name has 25 characters. It is not cut to the 19-character column but pushes the state to
    // the right.
    snprintf(second, sizeof second, "%4d %-19s idle\n", waiting->getId(), "A rather long thread name");
    std::string expectedStart = std::string("  id type\n---- -------------------\n") + first;
    ASSERT_EQ(text.rfind(expectedStart, 0), 0u) << text;
    std::string rest = text.substr(expectedStart.size());
    // The times and the number after "t=" differ from run to run, so they are matched by form:
    // minutes, seconds and milliseconds, with an optional part of up to three digits in front.
    std::regex runnerLine("( ?[0-9]{1,3}:)?[0-9]{2}:[0-9]{2}\\.[0-9]{3} ( ?[0-9]{1,3}:)?[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                          "t=[0-9]+ serving 10\\.0\\.0\\.1\n");
    size_t eol = rest.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_TRUE(std::regex_match(rest.substr(0, eol + 1), runnerLine)) << rest;
    // A thread that has not been started shows its state alone, without times.
    EXPECT_EQ(rest.substr(eol + 1), second);

    ShowThreadsCmd cmd;
    String out;
    // The command lists threads that this test does not control, so only the heading is checked.
    EXPECT_TRUE(cmd.Execute(out, ArgList()));
    EXPECT_EQ(std::string(out.c_str()).rfind("  id type\n", 0), 0u);
}

// The globals' first state holds only in a fresh process: other tests of
// this program change them, so the checks run in a new run of it.
TEST(OvThreadsTest, ProcessGlobalsStartEmpty)
{
    // The variable marks the new run. Without it the test would start itself again without end.
    if (!getenv("ORVN_FRESH_PROCESS")) {
        // The link is resolved here because inside the shell started by system it would name the
        // shell.
        std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string cmd = "ORVN_FRESH_PROCESS=1 '" + exe + "' --gtest_filter=OvThreadsTest.ProcessGlobalsStartEmpty";
        EXPECT_EQ(0, std::system(cmd.c_str()));
        return;
    }
    EXPECT_EQ(gLog, &gMainLog);
    {
        Monitor::Synchronizer sync(gRunState);
        EXPECT_TRUE(gRunState.startTime.isZero());
        EXPECT_FALSE(gRunState.starting || gRunState.running || gRunState.stopping);
    }
    EXPECT_FALSE(gStartOptions.debug || gStartOptions.logToStdout || gStartOptions.dontRestart ||
                 gStartOptions.dontSend || gStartOptions.runAsRoot);
    EXPECT_TRUE(gStartOptions.dumpStats.isEmpty());
    EXPECT_FALSE(gAccWriters || gBinAccWriters || gCsvAccWriters || gTimer);
    EXPECT_TRUE(gCoreDumpRevision.isEmpty());
    std::string revision = makeRevisionText().c_str();
    std::string expected = std::string("##Revision## ") + gOvBranchName + " r" + std::to_string(gOvRevisionNumber) +
                           " " + gOvVersionText + " " + gOvBuildDate;
    EXPECT_EQ(revision, expected);
    // The different capitals check that commands are found whatever their case.
    EXPECT_NE(DebugCmd::Find(SSTR("Show-Threads")), nullptr);
}

TEST(OvThreadsTest, AThreadWithoutAttributesKeepsItsInheritedNiceValue)
{
    inChild([] {
        // Linux keeps the nice value per thread, and a new thread inherits it from its creator.
        // The change stays within the child process.
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 3) != 0)
            return std::string("setpriority");
        // -100 is outside the range of nice values, so a thread that never stored a result is
        // noticed.
        std::atomic<int> nice(-100);
        Ptr<FnThread> t = startThread([&] { nice = getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
        t->join();
        return nice.load() == 3 ? std::string() : "nice " + std::to_string(nice.load());
    });
}

TEST(OvThreadsTest, ResourceLimitTexts)
{
    struct rlimit l;
    // Only the soft limit is set; the text must not depend on rlim_max.
    l.rlim_cur = RLIM_INFINITY;
    EXPECT_STREQ(formatCurrent(l).c_str(), "unlimited");
    l.rlim_cur = 4096;
    EXPECT_STREQ(formatCurrent(l).c_str(), "4096");
    l.rlim_cur = 0;
    EXPECT_STREQ(formatCurrent(l).c_str(), "0");
}

TEST(OvThreadsTest, RaisingASoftLimitToTheHardOne)
{
    inChild([] {
        struct rlimit l;
        getrlimit(RLIMIT_NOFILE, &l);
        // With a hard limit this small the test is skipped and counts as passed. Otherwise the
        // soft limit of 32 is certain to lie below the hard one and there is something to raise.
        if (l.rlim_max < 64)
            return std::string();
        struct rlimit lowered = l;
        lowered.rlim_cur = 32;
        setrlimit(RLIMIT_NOFILE, &lowered);
        String error;
        struct rlimit now;
        if (!RaiseToHLimit(now, "NOFILE", RLIMIT_NOFILE, error))
            return std::string("raise failed: ") + error.c_str();
        // RaiseToHLimit reports the limits in force afterwards through now, and the hard limit
        // must be unchanged.
        if (now.rlim_cur != l.rlim_max || now.rlim_max != l.rlim_max)
            return std::string("soft limit not raised");
        // Already equal: untouched and true.
        if (!RaiseToHLimit(now, "NOFILE", RLIMIT_NOFILE, error) || now.rlim_cur != l.rlim_max)
            return std::string("second raise");
        // 999 is no known resource, so reading the limit already fails, and the text carries the
        // label passed in.
        if (RaiseToHLimit(now, "BOGUS", 999, error))
            return std::string("bogus resource accepted");
        if (std::string(error.c_str()).rfind("Error retrieving BOGUS resource limit, status = ", 0) != 0)
            return std::string("text: ") + error.c_str();
        return std::string();
    });
}

TEST(OvThreadsTest, RefusedRealtimeAndNiceAreLoggedOnceAndThreadsStillRun)
{
    inChild([] {
        MainLogCapture log;
        // Done while the process still has its privileges, as the log must belong to the user it
        // changes to. For the same reason the group is changed before the user below: after
        // setuid, setgid would be refused.
        if (chown(log.path().c_str(), 65534, 65534) != 0)
            return std::string("chown");
        // Without privileges neither real-time scheduling nor a lower nice
        // value than the one inherited is allowed.
        if (setpriority(PRIO_PROCESS, 0, 5) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return std::string("cannot drop privileges");
        OvThreads registry;
        registry.minPriority = 15;
        registry.maxPriority = 0;
        registry.useRealtime = true;
        // The two attribute sets cover both refusals: "realtime" asks for SCHED_RR, and "highest"
        // for nice 0, which is below the inherited 5.
        std::unique_ptr<Thread::Attributes> rt(registry.NewThreadAttr(Priority(SSTR("realtime"))));
        std::unique_ptr<Thread::Attributes> highest(registry.NewThreadAttr(Priority(SSTR("highest"))));
        // Two rounds with two attribute sets make four starts, yet just two log lines are
        // expected, one for each kind of refusal.
        for (int i = 0; i < 2; ++i) {
            for (Thread::Attributes* a : {rt.get(), highest.get()}) {
                std::atomic<int> nice(-100);
                // Stores the nice value the thread really runs with. It writes through a pointer
                // to a local of the loop body, so the thread must be joined before that scope
                // ends.
                class Probe : public OvThread {
                public:
                    Probe(const Attributes* a, std::atomic<int>* n) : OvThread(String("Probe")), _a(a), _n(n) {}
                    const Attributes* getAttributes() const override { return _a; }
                    void run() override { *_n = getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }
                    const Attributes* _a;
                    std::atomic<int>* _n;
                };
                Ptr<Probe> p(new Probe(a, &nice));
                try {
                    gOvThreads.start(Ptr<Thread>(p));
                } catch (const std::exception& e) {
                    return std::string("start failed: ") + e.what();
                }
                p->join();
                // A refused request is no error: the thread runs on with the inherited 5.
                if (nice.load() != 5)
                    return "thread nice " + std::to_string(nice.load());
            }
        }
        std::vector<std::string> lines = log.lines();
        if (lines.size() != 2)
            return "log lines: " + std::to_string(lines.size());
        // Policy 2 is SCHED_RR on Linux, and priority 1 comes from "realtime" without a digit.
        if (lines[0].rfind("Real-time scheduling refused (policy=2, priority=1), status = ", 0) != 0)
            return "first line: " + lines[0];
        if (lines[1].rfind("Thread nice value 0 refused, status = ", 0) != 0)
            return "second line: " + lines[1];
        return std::string();
    });
}

TEST(OvThreadsTest, InitThreadsCreatesThePoolsOnceAndReportsTheMachine)
{
    // The pools are process-wide and can be created once, so this needs a process of its own.
    inChild([] {
        MainLogCapture log;
        Ptr<OvConfig> config(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())));
        OvConfig::ReadContext context;
        context.fileSystem = Ptr<FileSystem>(new RealFileSystem());
        // Applies a directive with a single value directly, so no configuration file is needed;
        // the checker and the trace sink are left null.
        auto set = [&](const char* name, const char* value) {
            ArgList args;
            args.append(StringDsc(), StringDsc(value));
            config->set(StringDsc(name), args, context, Ptr<CfgChecker>(), Ptr<TraceSink>());
        };
        set("thread-min-priority", "15");
        set("thread-max-priority", "0");
        set("thread-use-realtime", "no");
        set("smtp-out-priority", "high");
        set("thread-reuse", "no");
        String error;
        if (!gOvThreads.InitThreads(error, Ptr<OvConfig const>(config)))
            return std::string("InitThreads: ") + error.c_str();
        // Success must leave the error text empty.
        if (!error.isEmpty())
            return std::string("error text not cleared");
        // The order matters below: index 11 is the outbound SMTP pool, compared again after the
        // second call.
        WorkerPool* pools[] = {gCommandThreadPool, gDummySmtpThreadPool, gHttpThreadPool, gPipeThreadPool,
                               gDiscardThreadPool, gFileThreadPool, gVuRevirirerThreadPool, gKvssSignerThreadPool,
                               gBounceProcessorThreadPool, gFblProcessorThreadPool, gSmtpInThreadPool,
                               gSmtpOutThreadPool};
        // With "thread-reuse no" the pools must still exist, but with a maximum of 0.
        for (WorkerPool* p : pools)
            if (!p || p->getMaximum() != 0)
                return std::string("pool missing");
        // In the range 15 to 0, nice 0 is the level "highest" and 12 is "low". The 4 for outbound
        // SMTP comes from the "high" set above.
        const Thread::Attributes* stats = OvThread::threadAttr(ThreadClass::Stats);
        const Thread::Attributes* ticker = OvThread::threadAttr(ThreadClass::Ticker);
        const Thread::Attributes* out = OvThread::threadAttr(ThreadClass::SmtpOut);
        if (!stats || stats->policy != 0 || stats->nice != 0 || !ticker || ticker->nice != 12 || !out || out->nice != 4)
            return std::string("attributes");
        // Both ways to the initial thread's attributes must give the same object, not equal
        // copies.
        if (InitialThread::threadAttr() != OvThread::threadAttr(ThreadClass::Initial) || !InitialThread::threadAttr())
            return std::string("initial thread");

        std::vector<std::string> lines = log.lines();
        // One pattern for each log line, in the order of the report. Machine-dependent values are
        // matched by form, the configured ones literally.
        const char* patterns[] = {
            "OS: .+ .+ \\(.*\\)",
            "glibc v[0-9.]+ \\(.+\\), NPTL.*",
            "Priority nice range: min\\. 15, max\\. 0",
            "Use of realtime priorities disabled",
            "(1 CPU|[0-9]+/[0-9]+ CPUs) \\(.+\\), [0-9]+ MB memory detected \\([0-9]+ MB usable\\)",
            "Max\\. opened files: ([0-9]+|infinite), max\\. threads: ([0-9]+|infinite)",
            "Max\\. virtual memory: ([0-9]+|unlimited), max\\. data size: ([0-9]+|unlimited)",
            "Thread reuse disabled",
            "Priority for outbound SMTP: high",
        };
        // Checked before the loop, which uses the line number as index into patterns.
        if (lines.size() != sizeof patterns / sizeof patterns[0])
            return "log has " + std::to_string(lines.size()) + " lines";
        for (size_t i = 0; i < lines.size(); ++i)
            if (!std::regex_match(lines[i], std::regex(patterns[i])))
                return "line " + std::to_string(i) + ": " + lines[i];
        // InitThreads is expected to have raised the soft limit for open files to the hard one.
        struct rlimit files;
        getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur != files.rlim_max)
            return std::string("open-file limit not raised");
        // With a hard limit of 1024 the budget would be 1014. An unlimited value has no meaningful
        // int form and is left out.
        if (files.rlim_max != RLIM_INFINITY && gOvThreads.budget.nofile.value() != int(files.rlim_max) - 10)
            return std::string("budget keeps back 10 files");

        // A second call must end in the assertion and leave the pools of the first in place.
        try {
            gOvThreads.InitThreads(error, Ptr<OvConfig const>(config));
            return std::string("second call accepted");
        } catch (const AssertionError& e) {
            if (std::string(e.getCondition().c_str()) != "`!_initialized' false")
                return std::string("assertion text ") + e.getCondition().c_str();
        }
        if (pools[11] != gSmtpOutThreadPool)
            return std::string("second call replaced pools");
        return std::string();
    });
}

}  // namespace
