// Fitting the pool maxima into the budget of processes, open files and
// threads, with the texts of every refusal.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <string>

#include "config/OvConfig.h"
#include "daemon/ov_limits.h"
#include "daemon/ov_pools.h"
#include "lang/Exception.h"
#include "runtime/WorkerTestSupport.h"
#include "runtime/ov_thread.h"

namespace {

// Calls calculateMaxThreads() with chosen budgets and compares the maxima it allows and the lines
// it logs. As the expected figures show, the fixed needs come off the budget first: 3 standard
// files, the recycled spool files and the inbound pools in full. The outbound pools then share the
// rest in list order. A pool that gets only some of its workers is cut down, while one that wants
// workers and gets none ends the calculation with ConfigurationException. The last test takes its
// budget from the limits of the process itself.
constexpr int inf = Resources::Resource::infinite;

// Each test gets a fresh configuration and thread group, so neither settings nor threads carry
// over from one test to the next.
class PoolLimitsTest : public ::testing::Test {
protected:
    PoolLimitsTest() : group(new ThreadGroup()), config(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())))
    {
        // Pools without worker classes declare the figures of the table.
        for (WorkerPool*& p : poolArray())
            p = nullptr;
        // Small, round figures; every test sets what it needs.
        const std::map<std::string, std::string> base = {
            {"spool-max-recycled-files", "0"}, {"total-max-smtp-in", "0"},  {"total-max-http", "0"},
            {"total-max-cmd", "0"},            {"total-max-smtp-out", "0"}, {"total-max-pipe", "0"},
            {"total-max-discard", "0"},        {"total-max-file", "0"},     {"total-max-gm-imprinter", "0"},
            {"total-max-bounce-processor", "0"}, {"total-max-feedback-loop-processor", "0"},
            {"total-max-dummy-smtp", "0"},
        };
        // With every maximum at 0, a pool takes nothing from the budget until a test raises it,
        // which keeps the sums in the tests short.
        for (const auto& [name, value] : base)
            set(name.c_str(), value.c_str());
    }
    // Setting the same name again replaces the earlier value; tests use this to change a maximum
    // between two runs.
    void set(const char* name, const char* value)
    {
        OvConfig::ReadContext context;
        context.fileSystem = Ptr<FileSystem>(new RealFileSystem());
        ArgList args;
        args.append(StringDsc(), StringDsc(value));
        config->set(StringDsc(name), args, context, Ptr<CfgChecker>(), Ptr<TraceSink>());
    }
    // Views the pool set as a plain array so the constructor can loop over it. This holds only
    // while PoolSet consists of exactly 11 WorkerPool pointers, so the number here must change
    // together with that type.
    WorkerPool* (&poolArray())[11] { return reinterpret_cast<WorkerPool* (&)[11]>(pools); }

    // The allowed maxima by text; "refused" when the budget was exhausted.
    std::map<std::string, int> run(Resources budget, bool verbose, bool* refused = nullptr)
    {
        List<PoolLimit> limits;
        if (refused)
            *refused = false;
        // A refusal arrives as an exception. A caller that passes no flag expects the budget to
        // suffice, so for it a refusal is a test failure. The entries made before the exception
        // are still collected below.
        try {
            calculateMaxThreads(limits, Ptr<OvConfig const>(config), verbose, budget, group, pools);
        } catch (const ConfigurationException& e) {
            EXPECT_STREQ(e.getMessage().c_str(), "Insufficient process resources");
            if (refused)
                *refused = true;
            else
                ADD_FAILURE() << "refused";
        }
        std::map<std::string, int> result;
        for (PoolLimit* l = limits.First(); l; l = limits.Next(l))
            result[l->text] = l->maximum;
        // The map sorts by text and loses the sequence of the list, so that is kept separately. It
        // is cleared first because a test may call run() more than once.
        order.clear();
        for (PoolLimit* l = limits.First(); l; l = limits.Next(l))
            order.push_back(l->text);
        return result;
    }

    Ptr<ThreadGroup> group;
    Ptr<OvConfig> config;
    PoolSet pools{};
    std::vector<std::string> order;
};

TEST_F(PoolLimitsTest, UnlimitedBudgetKeepsEveryMaximumAndLogsNothing)
{
    MainLogCapture log;
    set("total-max-smtp-in", "30");
    set("total-max-smtp-out", "1200");
    set("total-max-pipe", "10");
    set("spool-max-recycled-files", "1000");
    std::map<std::string, int> got = run(Resources(inf, inf, inf), true);
    EXPECT_EQ(got["incoming smtp connection(s)"], 30);
    EXPECT_EQ(got["outgoing smtp connection(s)"], 1200);
    EXPECT_EQ(got["pipe delivery thread(s)"], 10);
    EXPECT_EQ(got["dummy SMTP connection(s)"], 0);  // no dummy port
    EXPECT_TRUE(log.lines().empty());
    // The inbound pools (SMTP, http, command) come last in the list, although their needs are
    // deducted before the outbound pools are fitted.
    const std::vector<std::string> expectedOrder = {
        "outgoing smtp connection(s)",  "pipe delivery thread(s)",    "discard delivery thread(s)",
        "file delivery thread(s)",      "GM imprinter thread(s)",     "bounce processor thread(s)",
        "feedback loop processor thread(s)", "dummy SMTP connection(s)", "incoming smtp connection(s)",
        "http connection(s)",           "command thread(s)"};
    EXPECT_EQ(order, expectedOrder);
}

TEST_F(PoolLimitsTest, OutboundPoolsAreFittedInOrderIntoWhatIsLeft)
{
    // 100 files: 3 standard, 10 recycled, 10 for 5 SMTP-in workers; 77 left.
    set("spool-max-recycled-files", "10");
    set("total-max-smtp-in", "5");
    set("total-max-smtp-out", "30");  // 60 files: fits, 17 left
    set("total-max-pipe", "10");      // 4 files each: 4 fit, 1 left
    set("total-max-discard", "0");    // skipped
    set("total-max-file", "5");       // 1 fits
    // The 128 files needed count every pool at its configured size, not at the size it was cut to:
    // 3 + 10 + 10 + 60 for SMTP-out + 40 for pipe + 5 for file. The verbose flag changes only the
    // log; the maxima are the same in both cases.
    struct Case {
        bool verbose;
        std::vector<std::string> lines;
    } const cases[] = {
        {true,
         {"Resources allow for at most 4 pipe delivery thread(s)", "Resources allow for at most 1 file delivery thread(s)",
          "Open file limit (ulimit -H -n) too low (100), need at least 128"}},
        {false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verbose);
        MainLogCapture log;
        std::map<std::string, int> got = run(Resources(inf, 100, inf), c.verbose);
        EXPECT_EQ(got["outgoing smtp connection(s)"], 30);
        EXPECT_EQ(got["pipe delivery thread(s)"], 4);
        // A pool configured with 0 workers is passed over, so its 0 does not count as a refusal.
        EXPECT_EQ(got["discard delivery thread(s)"], 0);
        EXPECT_EQ(got["file delivery thread(s)"], 1);
        EXPECT_EQ(got["incoming smtp connection(s)"], 5);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

// SMTP workers, in or out, take 2 files each and command workers 1. The needs are thus 3 + 60 + 20
// = 83, 3 + 40 + 20 = 63, 3 + 10 + 200 = 213 and 3 + 1000 + 4 = 1007. In the last case 1 file is
// left after the fixed needs, too few for even one worker.
TEST_F(PoolLimitsTest, ExhaustedBudgetsAreRefusedWithTheirTexts)
{
    // When the inbound pools alone exceed the budget, no line about a single pool appears, because
    // the outbound pools are never fitted; the need reported still includes them. If several
    // limits are too low, each gets its own line, processes before files.
    struct Case {
        const char* what;
        Resources budget;
        std::map<std::string, std::string> settings;
        std::vector<std::string> lines;
    } const cases[] = {
        {"inbound pools alone exceed the files",
         Resources(inf, 50, inf),
         {{"total-max-smtp-in", "30"}, {"total-max-smtp-out", "10"}},
         {"Open file limit (ulimit -H -n) too low (50), need at least 83"}},
        {"inbound pools exceed processes and files",
         Resources(20, 50, inf),
         {{"total-max-cmd", "20"}, {"total-max-smtp-in", "20"}},
         {"Process limit (ulimit -H -u) too low (20), need at least 60",
          "Open file limit (ulimit -H -n) too low (50), need at least 63"}},
        {"first outbound pool gets nothing",
         Resources(inf, 13, inf),
         {{"total-max-smtp-in", "5"}, {"total-max-smtp-out", "100"}},
         {"Resources allow for at most 0 outgoing smtp connection(s)",
          "Open file limit (ulimit -H -n) too low (13), need at least 213"}},
        {"recycled spool files count in full",
         Resources(inf, 1004, inf),
         {{"spool-max-recycled-files", "1000"}, {"total-max-smtp-out", "2"}},
         {"Resources allow for at most 0 outgoing smtp connection(s)",
          "Open file limit (ulimit -H -n) too low (1004), need at least 1007"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, value] : c.settings)
            set(name.c_str(), value.c_str());
        MainLogCapture log;
        bool refused = false;
        // The run is not verbose, yet lines are expected: a refusal is explained in the log
        // whatever the flag says.
        run(c.budget, false, &refused);
        EXPECT_TRUE(refused);
        EXPECT_EQ(log.lines(), c.lines);
        // The configuration is shared by all cases, so each one puts its settings back to 0 before
        // the next.
        for (const auto& [name, value] : c.settings)
            set(name.c_str(), "0");
        set("spool-max-recycled-files", "0");
    }
}

TEST_F(PoolLimitsTest, ServiceThreadsCountButWorkersAreCountedThroughTheirPools)
{
    // An ordinary thread in the group, charged with the 5 files it declares.
    class Service : public OvThread {
    public:
        Service() : OvThread(String("Service")) {}
        Resources getMaxResources() const override { return Resources(1, 5, 1); }
    };
    // Declares 50 files, more than the whole budget of 30, so counting it by mistake could not go
    // unnoticed.
    class BusyWorker : public Worker {
    public:
        BusyWorker() : Worker(String("Busy"), nullptr) {}
        void work() override {}
        Resources getMaxResources() const override { return Resources(1, 50, 1); }
    };
    Ptr<Service> service(new Service());
    Ptr<BusyWorker> worker(new BusyWorker());
    // Joining the group is enough to be counted; neither thread is ever started.
    service->joinGroup(group);
    worker->joinGroup(group);
    set("total-max-smtp-out", "10");
    MainLogCapture log;
    // 30 files less 3 standard and 5 for the service thread leave 22: 10
    // SMTP-out workers of 2 files each fit, the busy worker is not counted.
    std::map<std::string, int> got = run(Resources(inf, 30, inf), true);
    EXPECT_EQ(got["outgoing smtp connection(s)"], 10);
    EXPECT_TRUE(log.lines().empty());
    set("total-max-smtp-out", "12");
    // 12 workers would need 24 of the 22 files left, so 11 fit.
    got = run(Resources(inf, 30, inf), true);
    EXPECT_EQ(got["outgoing smtp connection(s)"], 11);
    // Both threads joined by hand without running, so they are also taken out by hand before they
    // are destroyed.
    service->leaveGroup();
    worker->leaveGroup();
}

TEST_F(PoolLimitsTest, AWorkerClassDeclaresItsOwnFigures)
{
    // Asks for 10 files per worker, where the table used for pools without a worker class counts 1
    // for file delivery.
    class Heavy : public QueueWorker {
    public:
        explicit Heavy(WorkerPool* pool) : QueueWorker(String("Heavy"), pool) {}
        void work() override {}
        void assignWork(Ptr<EmailQueue>, int, Ptr<Object const>) override {}
        Resources getMaxResources() const override { return Resources(1, 10, 1); }
    };
    WorkerPool heavy([](WorkerPool* p) { return Ptr<Worker>(new Heavy(p)); }, group, Ptr<TraceSink>());
    pools.file = &heavy;
    set("total-max-file", "10");
    MainLogCapture log;
    // 53 files less 3 standard leave 50, enough for 5 workers of 10 files; all 10 would need 3 +
    // 100 = 103. With the figure of the table all 10 would have fitted.
    std::map<std::string, int> got = run(Resources(inf, 53, inf), true);
    EXPECT_EQ(got["file delivery thread(s)"], 5);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Resources allow for at most 5 file delivery thread(s)",
                                                      "Open file limit (ulimit -H -n) too low (53), need at least 103"}));
    EXPECT_EQ(heavy.getStartedWorkers(), 0);  // the probe worker never ran
}

// Run by CTest under prlimit with a hard open-file limit of 150: the budget
// comes from the process's own limits.
TEST(PoolLimitsUnderPrlimit, TheRealOpenFileLimitRefusesTooManyWorkers)
{
    // The expected numbers hold only under the limit of 150, so a run without the variable is
    // skipped.
    if (!getenv("ORVN_UNDER_PRLIMIT"))
        GTEST_SKIP() << "runs under prlimit from CTest";
    MainLogCapture log;
    Ptr<OvConfig> config(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())));
    OvConfig::ReadContext context;
    context.fileSystem = Ptr<FileSystem>(new RealFileSystem());
    const std::pair<const char*, const char*> settings[] = {
        {"spool-max-recycled-files", "10"}, {"total-max-smtp-in", "20"},   {"total-max-http", "5"},
        {"total-max-cmd", "5"},             {"total-max-smtp-out", "100"}, {"total-max-pipe", "5"},
        {"total-max-discard", "1"},         {"total-max-file", "1"},       {"total-max-gm-imprinter", "0"},
        {"total-max-bounce-processor", "0"}, {"total-max-feedback-loop-processor", "0"},
    };
    for (const auto& [name, value] : settings) {
        ArgList args;
        args.append(StringDsc(), StringDsc(value));
        config->set(StringDsc(name), args, context, Ptr<CfgChecker>(), Ptr<TraceSink>());
    }
    String error;
    installWorkerFactories();
    ASSERT_TRUE(gOvThreads.InitThreads(error, Ptr<OvConfig const>(config))) << error.c_str();
    // The budget is 10 below the hard limit of 150; all the sums below start from 140.
    ASSERT_EQ(gOvThreads.budget.nofile.value(), 140);
    // Start-up may log lines of its own. Their number is noted here so that they can be cut off
    // before the comparison.
    size_t reportLines = log.lines().size();

    List<PoolLimit> limits;
    try {
        // Group, pools and budget are left to their defaults, so the budget prepared by
        // InitThreads() is the one under test.
        calculateMaxThreads(limits, Ptr<OvConfig const>(config), true);
        FAIL() << "accepted";
    } catch (const ConfigurationException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "Insufficient process resources");
    }
    // The need of 285 is 13 + 50 + 200 for SMTP-out + 20 for pipe + 1 each for discard and file.
    // After 38 SMTP-out workers 1 file is left, and a pipe worker takes 4.
    std::vector<std::string> lines = log.lines();
    lines.erase(lines.begin(), lines.begin() + long(reportLines));
    // 140 files: 13 for spool and standard files, 50 for the inbound pools;
    // 38 SMTP-out workers fit, then nothing is left for a pipe worker.
    EXPECT_EQ(lines, (std::vector<std::string>{"Resources allow for at most 38 outgoing smtp connection(s)",
                                               "Resources allow for at most 0 pipe delivery thread(s)",
                                               "Open file limit (ulimit -H -n) too low (140), need at least 285"}));
}

}  // namespace
