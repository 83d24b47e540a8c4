// The queue commands beside threads that use the same queues: pauseQueue
// waits for the delivery in progress, and the statistics, schedule, setQueue
// and pause commands run while recipients enter and leave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/CommandQueueFixture.h"
#include "control/SortedQueueStatsList.h"

namespace {

using cmdtest::argsOf;

using QueueCommandsMt = CommandQueueTest;

// Runs queue commands beside live threads to show that they neither return too early nor leave
// state behind. The first test holds a delivery open and checks that the pause reply comes after
// its end. The second has two producers add and take recipients on three queues while the main
// thread repeats a round of listing, pausing, scheduling, mode change and resuming. Each round
// undoes its own pause, so a paused queue found at the end means a lost resume.
TEST_F(QueueCommandsMt, PauseQueueWaitsForTheDeliveryInProgress)
{
    Ptr<ConcreteEmailQueue> q = gQueues.getQueue(SSTR("busy.mt.test"), SSTR("v1"));
    // Begun before the thread starts, so the pause command cannot run ahead of the delivery.
    q->signalDlvBegin();
    std::atomic<bool> ended{false};
    std::thread delivery([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Set before the end is signalled; the other way round, the command could return and find
        // the flag still false.
        ended = true;
        q->signalDlvEnd();
    });
    EXPECT_EQ("queue(s) paused.", run(&CommandThread::cmdPauseQueue, {{"queue", "busy.mt.test/v1"}}));
    EXPECT_TRUE(ended);
    delivery.join();
    EXPECT_EQ("queue(s) resumed.", run(&CommandThread::cmdResumeQueue, {{"queue", "busy.mt.test/v1"}}));
    Monitor::Synchronizer sync(q->getDomain());
    EXPECT_EQ(0, q->getPauseCountL());
}

TEST_F(QueueCommandsMt, CommandsWhileRecipientsEnterAndLeave)
{
    const char* domains[] = {"a.mt.test", "b.mt.test", "c.mt.test"};
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t) {
        producers.emplace_back([&, t] {
            Ptr<Message> m = makeMessage(100, 1);
            for (int i = 0; !stop; ++i) {
                // The offset t starts the producers on different domains: thread 0 goes a, b, c
                // and thread 1 goes b, c, a.
                Ptr<ConcreteEmailQueue> q = gQueues.getQueue(StringDsc(domains[(i + t) % 3]), SSTR("v1"));
                List<Recipient> rcpts;
                addRecipients(rcpts, m, {"x@mt.test", "y@mt.test"});
                enterAndTakeOne(q.get(), rcpts);
            }
        });
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
        SortedQueueStatsList queues;
        std::unique_ptr<ArgList> byRcpt = argsOf({{"queue", "*.mt.test/*"}, {"sort", "rcpt"}});
        EXPECT_NE(nullptr, CommandThread::doShowQueues(queues, *byRcpt).get());
        SortedQueueStatsList doms;
        CommandThread::doShowDomains(doms, *argsOf({{"domain", "*.mt.test"}}));
        EXPECT_EQ("queue(s) paused.", run(&CommandThread::cmdPauseQueue, {{"queue", "b.mt.test/v1"}}));
        // The reply is not compared, as its counts depend on what the producers have queued at
        // that moment.
        run(&CommandThread::cmdSchedule, {{"queue", "*.mt.test/*"}});
        run(&CommandThread::cmdSetQueue, {{"queue", "c.mt.test/v1"}, {"mode", rounds % 2 ? "normal" : "backoff"}});
        EXPECT_EQ("queue(s) resumed.", run(&CommandThread::cmdResumeQueue, {{"queue", "b.mt.test/v1"}}));
        ++rounds;
    }
    stop = true;
    for (std::thread& t : producers)
        t.join();
    EXPECT_GT(rounds, 0);
    // Even rounds set backoff, so an odd number of rounds ends with c.mt.test still in that mode.
    run(&CommandThread::cmdSetQueue, {{"queue", "c.mt.test/v1"}, {"mode", "normal"}});
    SortedQueueStatsList all;
    CommandThread::doShowQueues(all, *argsOf({{"queue", "*.mt.test/*"}, {"paused", "yes"}}));
    EXPECT_EQ(0, all.matchCount());
}

}  // namespace
