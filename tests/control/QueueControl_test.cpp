// The queue control commands and the argument checks of delete on queues of
// the registry: pause and resume with the registry's pause state, schedule
// of non-empty queues, setQueue's modes, and the reply texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/CommandQueueFixture.h"

namespace {

using cmdtest::str;

// Sends pause, resume, schedule, setQueue and delete through their handlers and compares the reply
// text with the state of the queues themselves. SetUp makes three queues of one domain, two of
// them filled, and one queue of a second domain, which gives the counts in the replies and shows
// whether a command reached too far. Pauses are kept by name in the registry, so they also reach
// queues made later. The registry is global, so each test takes back the pauses and modes it sets.
class QueueControlTest : public CommandQueueTest {
protected:
    void SetUp() override
    {
        _a = gQueues.getQueue(SSTR("a.ctl.test"), SSTR("v1"));
        _b = gQueues.getQueue(SSTR("b.ctl.test"), SSTR("v1"));
        _plain = gQueues.getQueue(SSTR("a.ctl.test"), SSTR(""));
        _empty = gQueues.getQueue(SSTR("a.ctl.test"), SSTR("v2"));
        List<Recipient> rcpts;
        addRecipients(rcpts, makeMessage(10, 2), {"x@a.ctl.test", "y@a.ctl.test"});
        _a->enter(rcpts);
        addRecipients(rcpts, makeMessage(10, 1), {"x@a.ctl.test"});
        _plain->enter(rcpts);
    }
    static int pauses(const Ptr<ConcreteEmailQueue>& q) { return q->getPauseCountL(); }

    Ptr<ConcreteEmailQueue> _a;
    Ptr<ConcreteEmailQueue> _b;
    Ptr<ConcreteEmailQueue> _plain;
    Ptr<ConcreteEmailQueue> _empty;
};

TEST_F(QueueControlTest, PauseAndResume)
{
    // Patterns that cover part of the domains are refused for pause and resume, although schedule,
    // setQueue and delete accept them.
    const char* wildcard = "fail:Invalid domain: must be either a specific domain or \"*\"";
    EXPECT_EQ(wildcard, run(&CommandThread::cmdPauseQueue, {{"queue", "*.ctl.test/v1"}}));
    EXPECT_EQ(wildcard, run(&CommandThread::cmdPauseQueue, {{"queue", "[*.]ctl.test/*"}}));
    EXPECT_EQ(wildcard, run(&CommandThread::cmdResumeQueue, {{"queue", "*.ctl.test"}}));
    EXPECT_EQ("fail:Queue name missing", run(&CommandThread::cmdPauseQueue, {}));
    // The sum covers all three queues at once: a refused command must not have paused one before
    // it failed.
    EXPECT_EQ(0, pauses(_a) + pauses(_b) + pauses(_plain));

    // Twice on one queue: one user pause; one resume takes it back.
    EXPECT_EQ("queue(s) paused.", run(&CommandThread::cmdPauseQueue, {{"queue", "a.ctl.test/v1"}}));
    // Argument names and virtual MTA names ignore letter case, so this is the same queue again and
    // the count stays at 1.
    EXPECT_EQ("queue(s) paused.", run(&CommandThread::cmdPauseQueue, {{"QUEUE", "a.ctl.test/V1"}}));
    EXPECT_EQ(1, pauses(_a));
    EXPECT_TRUE(_a->isUserPausedL());
    EXPECT_EQ(0, pauses(_b));
    EXPECT_EQ("queue(s) resumed.", run(&CommandThread::cmdResumeQueue, {{"queue", "a.ctl.test/v1"}}));
    EXPECT_EQ(0, pauses(_a));
    // Resuming a queue that was not paused is answered as a success and must not take the count
    // below 0.
    EXPECT_EQ("queue(s) resumed.", run(&CommandThread::cmdResumeQueue, {{"queue", "b.ctl.test/v1"}}));
    EXPECT_EQ(0, pauses(_b));

    // "*" alone: the queues without a virtual MTA, now and later.
    EXPECT_EQ("queue(s) paused.", run(&CommandThread::cmdPauseQueue, {{"queue", "*"}}));
    EXPECT_EQ(1, pauses(_plain));
    EXPECT_EQ(0, pauses(_a));
    // Made after the command, yet paused from the start, because the registry remembers the paused
    // name and applies it to new queues.
    Ptr<ConcreteEmailQueue> later = gQueues.getQueue(SSTR("later.ctl.test"), SSTR(""));
    EXPECT_EQ(1, pauses(later));
    EXPECT_EQ("queue(s) resumed.", run(&CommandThread::cmdResumeQueue, {{"queue", "*"}}));
    EXPECT_EQ(0, pauses(_plain) + pauses(later));

    // A paused name that has no queue yet: the queue is made paused.
    run(&CommandThread::cmdPauseQueue, {{"queue", "new.ctl.test/v2"}});
    // Pausing records the name without making a queue; the getQueue call below is what makes it.
    EXPECT_EQ(nullptr, gQueues.findQueue(SSTR("new.ctl.test"), SSTR("v2")).get());
    EXPECT_EQ(1, pauses(gQueues.getQueue(SSTR("new.ctl.test"), SSTR("v2"))));
    run(&CommandThread::cmdResumeQueue, {{"queue", "new.ctl.test/v2"}});
    EXPECT_EQ(0, pauses(gQueues.getQueue(SSTR("new.ctl.test"), SSTR("v2"))));
}

TEST_F(QueueControlTest, ScheduleAndSetQueue)
{
    // The pattern matches v1, v2 and the queue without a virtual MTA; the v2 queue holds no
    // recipients, so 2 of the 3 are scheduled.
    EXPECT_EQ("2 of 3 matching queues scheduled.", run(&CommandThread::cmdSchedule, {{"queue", "a.ctl.test/*"}}));
    // An unknown name is no failure for schedule, and the lookup below shows that it makes no
    // queue either.
    EXPECT_EQ("0 of 0 matching queues scheduled.", run(&CommandThread::cmdSchedule, {{"queue", "none.ctl.test"}}));
    // The noun follows the number of matches: "queue" for 1, "queues" for 0 or 3.
    EXPECT_EQ("1 of 1 matching queue scheduled.", run(&CommandThread::cmdSchedule, {{"queue", "a.ctl.test"}}));
    EXPECT_EQ(nullptr, gQueues.findQueue(SSTR("none.ctl.test"), SSTR("")).get());

    struct Case {
        std::vector<std::pair<const char*, const char*>> args;
        const char* reply;
    };
    // The mode is checked before the queue name, so a call with neither reports the mode. It must
    // match in full: both the shortened "back" and the longer "backoffs" are refused.
    const Case failures[] = {
        {{}, "fail:Desired mode not specified"},
        {{{"queue", "a.ctl.test/v1"}}, "fail:Desired mode not specified"},
        {{{"mode", "back"}, {"queue", "a.ctl.test/v1"}}, "fail:Invalid mode specified"},
        {{{"mode", "backoffs"}}, "fail:Invalid mode specified"},
        {{{"mode", "normal"}}, "fail:Queue name missing"},
        {{{"mode", "normal"}, {"queue", "a.ctl.test/v9"}}, "fail:Virtual MTA \"v9\" does not exist"},
    };
    for (const Case& c : failures)
        EXPECT_EQ(c.reply, cmdtest::runHandler(*_thread, &CommandThread::cmdSetQueue, *cmdtest::argsOf(c.args)));
    EXPECT_FALSE(_a->isBackoffL());

    EXPECT_EQ("1 queue set.", run(&CommandThread::cmdSetQueue, {{"mode", "Backoff"}, {"queue", "a.ctl.test/v1"}}));
    EXPECT_TRUE(_a->isBackoffL());
    // A named queue that does not exist is made in the mode asked for.
    EXPECT_EQ("1 queue set.", run(&CommandThread::cmdSetQueue, {{"mode", "backoff"}, {"queue", "made.ctl.test/v2"}}));
    Ptr<ConcreteEmailQueue> made = gQueues.findQueue(SSTR("made.ctl.test"), SSTR("v2"));
    ASSERT_NE(nullptr, made.get());
    EXPECT_TRUE(made->isBackoffL());
    // Counts every queue selected, including the two that were in normal mode already.
    EXPECT_EQ("3 queues set.", run(&CommandThread::cmdSetQueue, {{"mode", "NORMAL"}, {"queue", "a.ctl.test/*"}}));
    EXPECT_FALSE(_a->isBackoffL());
    // Belongs to another domain, so the command above must leave it in backoff.
    EXPECT_TRUE(made->isBackoffL());
    // TearDown empties queues and clears schedules but resets no modes, so the test does it here.
    run(&CommandThread::cmdSetQueue, {{"mode", "normal"}, {"queue", "made.ctl.test/v2"}});
}

TEST_F(QueueControlTest, DeleteArgumentsAndEmptySelections)
{
    EXPECT_EQ("fail:Queue name missing", run(&CommandThread::cmdDelete, {{"rcpt", "x@a.ctl.test"}}));
    // Position 0 means that the reply starts with this text; whatever follows it is left open.
    EXPECT_EQ(0u, run(&CommandThread::cmdDelete, {{"queue", "a..ctl.test"}}).find("fail:Invalid queue name: "));
    EXPECT_EQ("0 recipients in 0 queues deleted.", run(&CommandThread::cmdDelete, {{"queue", "none.ctl.test/*"}}));
    // Queues without a matching recipient are still visited and counted.
    EXPECT_EQ("0 recipients in 2 queues deleted.",
              run(&CommandThread::cmdDelete, {{"queue", "*.ctl.test/v1"}, {"rcpt", "nobody@a.ctl.test"}}));
    EXPECT_EQ(0, pauses(_a) + pauses(_b));
    // The recipient filter matched nobody, so both recipients entered by SetUp are still there.
    EXPECT_EQ(2, _a->getRcptCountL());
}

}  // namespace
