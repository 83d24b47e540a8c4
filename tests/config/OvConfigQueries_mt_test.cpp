// The queries of one published configuration from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "config/AccountingFileConfig.h"
#include "config/OvConfig.h"
#include "config/OvConfigDebugCommands.h"
#include "config/OvConfigQueries.h"
#include "support/TestThread.h"

namespace {

// Sets both how many threads runTogether starts and how many arrivals its barrier waits for, so
// the two cannot drift apart.
constexpr int threads = 6;

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

Ptr<File> file(const std::string& path) { return Ptr<File>(new File(StringDsc(path.c_str()))); }

// Starts fn on each thread at once and waits for them all.
template <class Fn>
void runTogether(Fn fn)
{
    // Acts as a start barrier. Each thread adds one and then spins until the count reaches six, so
    // that the calls overlap instead of running one after another.
    std::atomic<int> ready{0};
    std::vector<Ptr<FnThread>> started;
    for (int t = 0; t < threads; ++t) {
        // The counter is captured by reference, which is valid because the joins below come before
        // it goes out of scope. The callable is copied into each thread.
        started.push_back(startThread([&ready, fn, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            fn(t);
        }));
    }
    for (auto& thread : started)
        thread->join();
}

TEST(OvConfigQueriesMtTest, FileRecognitionGivesOneAnswerOnEveryThread)
{
    // Names only: none of these paths exists, so no disk state is involved.
    Ptr<OvConfig> config(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())));
    Ptr<File> acct = file("/acct.csv");
    config->getAccountingFiles()->put(Ptr<Object>(acct), Ptr<Object>(new AccountingFileConfig(acct)));

    struct Case {
        const char* path;
        bool expected;
    };
    // The second stamp has three digits after the day instead of four, and the last path has a
    // matching name in a directory other than that of /acct.csv.
    const Case cases[] = {
        {"/acct-2011-03-15-0941.csv", true},  {"/acct-2011-03-15-094.csv", false},
        {"/acct.csv", false},                 {"/nowhere/acct-2011-03-15-0941.csv", false},
    };
    std::atomic<int> wrong{0};
    runTogether([&](int) {
        for (int round = 0; round < 200; ++round) {
            for (const Case& c : cases) {
                if (config->isAccountingFile(file(c.path)) != c.expected)
                    wrong.fetch_add(1);
            }
            if (!isSameOrRotatedFile(file("/nowhere/log"), file("/nowhere/log.7")))
                wrong.fetch_add(1);
        }
    });
    EXPECT_EQ(0, wrong.load());
}

TEST(OvConfigQueriesMtTest, DebugCommandListsOneWholeSnapshotWhilePublishing)
{
    auto withPool = [](const char* member) {
        Ptr<OvConfig> c(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())));
        Ptr<VirtualMtaPool> pool(new VirtualMtaPool());
        pool->addVirtualMta(StringDsc(member));
        c->addVirtualMtaPool(SSTR("pool"), pool);
        return Ptr<const OvConfig>(c);
    };
    Ptr<const OvConfig> a = withPool("a"), b = withPool("b");
    // Keeps the earlier configuration alive while a and b take its place.
    Ptr<const OvConfig> previous = OvConfig::getCurrent();
    OvConfig::setCurrent(a);

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    Ptr<FnThread> publisher = startThread([&] {
        // Index 0 publishes b, index 1 publishes a, and so on. The done flag ends the loop early
        // once the readers are finished.
        for (int i = 0; i < 2000 && !done.load(); ++i)
            OvConfig::setCurrent(i % 2 ? a : b);
    });
    runTogether([&](int) {
        for (int round = 0; round < 300; ++round) {
            String output;
            bool ok = gShowVmtaPools.Execute(output, ArgList());
            std::string text = str(output);
            // Either pool text is right at any moment; a mixture, an empty text or a failure is
            // not.
            if (!ok || (text != "pool: a\n" && text != "pool: b\n"))
                wrong.fetch_add(1);
        }
    });
    done.store(true);
    publisher->join();
    // Must follow the join, or the publisher could put a or b back over the restored
    // configuration.
    OvConfig::setCurrent(previous);
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
