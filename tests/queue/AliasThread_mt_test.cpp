// The alias queue's waiting taker and the "Alias" thread at work: groups put
// aside come back behind new work, and the thread expands what is entered
// and ends when interrupted while it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "queue/AliasFixture.h"

using namespace aliasfix;

namespace {

TEST(AliasQueueTest, GroupsPutAsideReturnAfterTheLatestFailurePlusTheDelay)
{
    QueueTotals totals;
    Ptr<AliasQueue> queue(new AliasQueue(totals));
    Ptr<Message> m = makeMessage(100, 3);
    FakeTime clock(1800000000);
    List<Recipient> g1, g2, g3;
    addRecipients(g1, m, {"one@x.test"});
    addRecipients(g2, m, {"two@x.test"});
    addRecipients(g3, m, {"three@x.test"});
    EXPECT_TRUE(queue->getRetryTime().isInfinite());
    queue->enterForRetry(g1);
    clock.set(1800000200);
    queue->enterForRetry(g2);
    EXPECT_EQ(2, queue->retryGroups());
    clock.set(1800000499);
    EXPECT_FALSE(queue->isRetryTime());
    clock.set(1800000500);
    EXPECT_TRUE(queue->isRetryTime());

    // Nothing pending: the waiting taker wakes for the new group and moves
    // the groups put aside behind it.
    std::string taken;
    Ptr<FnThread> taker = startThread([&] {
        List<Recipient> group;
        queue->getRecipients(group);
        taken = addressesOf(group);
        group.Drop();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue->enter(g3);
    taker->join();
    EXPECT_EQ("three@x.test", taken);
    EXPECT_TRUE(queue->getRetryTime().isInfinite());
    EXPECT_EQ(0, queue->retryGroups());
    for (const char* expected : {"one@x.test", "two@x.test"}) {
        List<Recipient> group;
        queue->getRecipients(group);
        EXPECT_EQ(expected, addressesOf(group));
        group.Drop();
    }
}

TEST_F(AliasExpansionTest, TheThreadExpandsWhatIsEnteredAndEndsWhenInterruptedWhileWaiting)
{
    Ptr<AliasThread> running(new AliasThread(AliasQueue::getInstance()));
    running->setLogSink(Ptr<TraceSink>(trace));
    running->start();
    Ptr<SpoolFileWriter::RecipientList> stored = store({"joe@mx.example.com"});
    Queues::enter(stored->list, Ptr<const OvConfig>(config), 0);
    EXPECT_TRUE(waitFor([&] { return gQueues.findQueue(SSTR("remote.test"), SSTR("")) != nullptr; }));
    EXPECT_TRUE(waitFor([&] {
        auto lines = trace->taken();
        return std::count(lines.begin(), lines.end(), "alias: waiting...") >= 2;
    }));
    running->interrupt();
    running->join();
    EXPECT_EQ((std::vector<std::string>{"mx.example.com:ann@mx.example.com", "remote.test:bob@remote.test"}),
              drainRegistry());
}

}  // namespace
