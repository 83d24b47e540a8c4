// The resolver front without a network: its start line, its threads, the
// pause after a failing dispatcher, and the single instance.
#include "dns/Resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/ConfigBuilder.h"
#include "dns/QueryDispatcher.h"
#include "support/TestThread.h"

namespace {

// A configuration with a name server on loopback.
struct Builder : argfix::ConfigBuilder {
    Builder() { set("name-server", {"127.0.0.1"}); }
};

// Resolver threads write here while the test reads, so both sides take the object's monitor, and
// get() returns a copy that stays valid after the lock is released.
class Lines : public TraceSink {
public:
    void writeLines(const StringDsc& text) override
    {
        Monitor::Synchronizer sync(this);
        lines.push_back(argfix::str(text));
    }
    std::vector<std::string> get()
    {
        Monitor::Synchronizer sync(this);
        return lines;
    }
    std::vector<std::string> lines;
};

// Fails every run with an I/O error.
class FailingDispatcher : public dns::QueryDispatcher {
public:
    void run() override
    {
        // Counted before the throw, so that a run is seen although it never returns normally.
        runs++;
        throw IOException(SSTR("recvfrom"), 5);
    }
    std::atomic<int> runs{0};
};

}  // namespace

TEST(ResolverFront, StartLineAndThreads)
{
    struct Case {
        const char* multi;
        const char* count;
        std::string line;
        size_t threads;
    };
    // The last case gives the lower bound: a configured count of 0 is raised to 1, in the start
    // line as well as in the number of threads.
    const std::vector<Case> cases = {
        {"yes", "4", "Resolver: multi, 4 dispatchers", 4},
        {"no", "2", "Resolver: simple, 2 dispatchers", 2},
        {"yes", "0", "Resolver: multi, 1 dispatchers", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Builder b;
        b.set("use-multi-query-dispatcher", {c.multi}).set("total-max-resolver", {c.count});
        Ptr<Lines> log(new Lines());
        Ptr<Resolver> r(new Resolver(Ptr<const OvConfig>(b.config), Ptr<TraceSink>(log)));
        // Read without waiting, so the line has to be written before the constructor returns;
        // at(0) also requires it to be the first.
        EXPECT_EQ(log->get().at(0), c.line);
        EXPECT_EQ(r->threadCount(), c.threads);
        auto start = std::chrono::steady_clock::now();
        // stop() has to come before join(), which waits for the threads to end. The time limit
        // catches a thread that does not notice the stop.
        r->stop();
        r->join();
        EXPECT_LT(elapsedMs(start), 2000);
    }
}

TEST(ResolverFront, FailingDispatcherPausesAndStopsAtOnce)
{
    Ptr<FailingDispatcher> d(new FailingDispatcher());
    Ptr<Lines> log(new Lines());
    Ptr<ResolverThread> t(new ResolverThread(SSTR("DNS Resolver"), Ptr<dns::QueryDispatcher>(d), Ptr<TraceSink>(log)));
    t->start();
    // The line is written after the first run has thrown, so from here on the thread is in its
    // pause.
    ASSERT_TRUE(waitFor([&] { return !log->get().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(d->runs.load(), 1);   // no tight loop: a 10-second pause
    // The status 5 given to the exception appears by its name, EIO.
    EXPECT_EQ(log->get().at(0), "Resolver error: recvfrom, status = EIO");
    auto start = std::chrono::steady_clock::now();
    t->interrupt();
    t->join();
    // Far below the pause of 10 seconds, so the test fails if the interrupt has to wait for the
    // pause to end.
    EXPECT_LT(elapsedMs(start), 2000);
    EXPECT_EQ(t->getMaxResources().nofile, 1);
    EXPECT_EQ(t->getMaxResources().threads, 1);
}

TEST(ResolverFront, OneInstance)
{
    Builder b;
    b.set("total-max-resolver", {"1"});
    // Holds as long as nothing earlier in the process has called makeInstance(); the tests above
    // build their resolvers with new for themselves.
    EXPECT_FALSE(Resolver::getInstance());
    Resolver::activate(Ptr<const OvConfig>(b.config));   // no instance yet: nothing to do
    Resolver::makeInstance(Ptr<const OvConfig>(b.config));
    Ptr<Resolver> r = Resolver::getInstance();
    ASSERT_TRUE(r);
    try {
        Resolver::makeInstance(Ptr<const OvConfig>(b.config));
        ADD_FAILURE() << "second instance made";
    } catch (const AssertionError& e) {
        // The whole text is compared, including the position at its end.
        EXPECT_EQ(std::string(e.what()), "Assertion failure: `_instance == 0' false at src/Resolver:54");
    }
    // The refused call must leave the first instance in place.
    EXPECT_EQ(Resolver::getInstance().get(), r.get());
    r->stop();
    r->join();
}
