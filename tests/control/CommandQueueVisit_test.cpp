// Pause and visit over the registry's queues: each selected queue is paused
// while it is visited and resumed exactly once, also when the visitor stops
// early or fails; named queues are made on demand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/CommandThread.h"
#include "queue/RegistryFixture.h"

namespace {

// Runs pauseAndVisitMatchingQueues and getQueues against queues of the global registry. A Recorder
// plays the visitor: it samples the pause flag of the queue it is handed, and the tests read the
// same flag again after the call, so a pause that is missing or left behind is caught. Both
// readings go through getStats, whose result the caller owns. The fixture publishes its
// configuration as a member, so it is in force before SetUp makes the queues.
bool paused(const Ptr<ConcreteEmailQueue>& queue)
{
    std::unique_ptr<QueueStats> stats(queue->getStats());
    return stats->paused;
}

// Records the queues it sees and whether each was paused then.
class Recorder : public CommandThread::QueueVisitor {
public:
    // With the default of -1 the visitor never stops early, because the count of seen queues
    // cannot be negative.
    explicit Recorder(int stopAfter = -1, bool fail = false) : _stopAfter(stopAfter), _fail(fail) {}
    bool visit(Ptr<ConcreteEmailQueue> queue) override
    {
        seen.push_back(queue->getQueueName().c_str());
        // One unpaused visit makes the flag false for good. It starts true, so a Recorder that saw
        // nothing also reports true and seen must be checked with it.
        allPaused = allPaused && paused(queue);
        if (_fail)
            throw CommandException(SSTR("visitor failed"));
        // False ends the walk: with stopAfter 1 the first visit gives 1 != 1, so no second queue
        // is handed over.
        return static_cast<int>(seen.size()) != _stopAfter;
    }
    std::vector<std::string> seen;
    bool allPaused = true;

private:
    int _stopAfter;
    bool _fail;
};

class QueueVisitTest : public testing::Test {
protected:
    void SetUp() override
    {
        _a = gQueues.getQueue(SSTR("a.visit.test"), SSTR("v1"));
        _b = gQueues.getQueue(SSTR("b.visit.test"), SSTR("v1"));
        // Shares its domain with _a but has no virtual MTA, so the pattern "*.visit.test/v1" must
        // pass it by.
        _plain = gQueues.getQueue(SSTR("a.visit.test"), SSTR(""));
    }
    void TearDown() override { clearAllSchedules(); }

    bool anyPaused() const { return paused(_a) || paused(_b) || paused(_plain); }

    ConfigDir _dir;
    PublishedConfig _config{loadTestConfig(_dir, registryConfigText())};
    Ptr<ConcreteEmailQueue> _a;
    Ptr<ConcreteEmailQueue> _b;
    Ptr<ConcreteEmailQueue> _plain;
};

TEST_F(QueueVisitTest, VisitsEachSelectedQueuePausedThenResumesIt)
{
    ArgList args;
    args.append(SSTR("queue"), SSTR("*.visit.test/v1"));
    Recorder all;
    CommandThread::pauseAndVisitMatchingQueues(args, all);
    // Sorted because the test relies on no particular visiting order.
    std::vector<std::string> sorted = all.seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<std::string>{"a.visit.test/v1", "b.visit.test/v1"}), sorted);
    EXPECT_TRUE(all.allPaused);
    EXPECT_FALSE(anyPaused());

    Recorder first(1);
    CommandThread::pauseAndVisitMatchingQueues(args, first);
    EXPECT_EQ(1u, first.seen.size());
    EXPECT_FALSE(anyPaused());

    Recorder failing(-1, true);
    try {
        CommandThread::pauseAndVisitMatchingQueues(args, failing);
        ADD_FAILURE() << "the visitor's failure was lost";
    } catch (const CommandException& e) {
        EXPECT_STREQ("visitor failed", e.getMessage().c_str());
    }
    EXPECT_FALSE(anyPaused());

    // A user pause in force before stays.
    _a->pause();
    // The visit has to take back its own pause and no more, or it would cancel the one set by the
    // user.
    Recorder again;
    CommandThread::pauseAndVisitMatchingQueues(args, again);
    EXPECT_TRUE(paused(_a));
    _a->resume();
    EXPECT_FALSE(anyPaused());

    // Bad names fail before anything is paused.
    ArgList bad;
    bad.append(SSTR("queue"), SSTR("a..test/v1"));
    Recorder none;
    EXPECT_THROW(CommandThread::pauseAndVisitMatchingQueues(bad, none), CommandException);
    EXPECT_TRUE(none.seen.empty());
}

TEST_F(QueueVisitTest, NamedQueuesAreMadeOnDemandForConfiguredVirtualMtas)
{
    ArgList named;
    named.append(SSTR("queue"), SSTR("new.visit.test/V2"));
    EXPECT_EQ(0, CommandThread::listExistingQueues(named)->size());
    Ptr<LinkedList> made = CommandThread::getQueues(named);
    ASSERT_EQ(1, made->size());
    EXPECT_EQ(1, CommandThread::listExistingQueues(named)->size());

    ArgList unknown;
    unknown.append(SSTR("queue"), SSTR("new.visit.test/v9"));
    try {
        CommandThread::getQueues(unknown);
        ADD_FAILURE() << "an unknown virtual MTA passed";
    } catch (const CommandException& e) {
        EXPECT_STREQ("Virtual MTA \"v9\" does not exist", e.getMessage().c_str());
    }
    // The refused name must not have left a queue behind.
    EXPECT_EQ(0, CommandThread::listExistingQueues(unknown)->size());

    ArgList wildcard;
    wildcard.append(SSTR("queue"), SSTR("[*.]visit.test/*"));
    // The four are a and b under v1, a without a virtual MTA, and the queue made above under V2.
    EXPECT_EQ(4, CommandThread::getQueues(wildcard)->size());
}

}  // namespace
