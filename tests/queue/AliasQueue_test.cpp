// The alias queue (groups and totals) and the alias thread's expansion of
// one group against a real spool file: replacements recorded
// and entered, unroutable replacements failed, spool failures put aside.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "queue/AliasFixture.h"

using namespace aliasfix;

namespace {

TEST(AliasQueueTest, GroupsAreCountedAndTakenInOrder)
{
    QueueTotals totals;
    Ptr<AliasQueue> queue(new AliasQueue(totals));
    List<Recipient> empty;
    // An empty list adds no group, so a taker is not handed a group without recipients.
    queue->enter(empty);
    EXPECT_EQ(0, queue->pendingGroups());
    EXPECT_EQ(0, totals.getTotals().domains);

    Ptr<Message> big = makeMessage(10000, 5);
    List<Recipient> first;
    addRecipients(first, big, {"a@x.test", "b@x.test", "c@x.test", "d@x.test", "e@x.test"});
    queue->enter(first);
    EXPECT_TRUE(first.IsEmpty());
    QueueTotals::Totals t = totals.getTotals();
    // The domains total counts groups here: five recipients entered together give 1. The size
    // counts once per recipient, 5 * 10000 bytes.
    EXPECT_EQ(5, t.rcpts);
    EXPECT_EQ(1, t.domains);
    EXPECT_DOUBLE_EQ(50000.0 / 1024.0, t.kb);

    Ptr<Message> small = makeMessage(100, 1);
    for (const char* a : {"f@x.test", "g@x.test"}) {
        List<Recipient> one;
        addRecipients(one, small, {a});
        queue->enter(one);
    }
    std::vector<std::string> order;
    // Exactly as many takes as groups entered, because getRecipients waits when nothing is pending
    // and a fourth call would hang the test.
    for (int i = 0; i < 3; ++i) {
        List<Recipient> group;
        queue->getRecipients(group);
        order.push_back(addressesOf(group));
        // Taking a group leaves it in the totals; deductRemoved takes it out, and needs the group
        // before Drop discards the recipients.
        queue->deductRemoved(group);
        group.Drop();
    }
    EXPECT_EQ((std::vector<std::string>{"a@x.test,b@x.test,c@x.test,d@x.test,e@x.test", "f@x.test", "g@x.test"}),
              order);
    t = totals.getTotals();
    EXPECT_EQ(0, t.rcpts);
    EXPECT_EQ(0, t.domains);
}

TEST_F(AliasExpansionTest, ReplacementsAreRecordedAndEnteredAndTheTotalsReturn)
{
    QueueTotals& aliasTotals = gQueues.getTotals(Queues::aliasTotals);
    List<Recipient> group;
    enterAndTake(store({"joe@mx.example.com", "plain@else.test", "ann2@mx.example.com"}), group);
    // The group has already been taken from the queue, yet its three recipients stay counted until
    // expandGroup is through with them.
    EXPECT_EQ(3, aliasTotals.getRcptCount());
    thread.expandGroup(group, Ptr<const OvConfig>(config));
    EXPECT_TRUE(group.IsEmpty());
    EXPECT_EQ(0, aliasTotals.getRcptCount());
    EXPECT_EQ(0, aliasTotals.getTotals().domains);
    // ann is reached twice but the second copy equals the first.
    EXPECT_EQ((std::vector<std::string>{"else.test:plain@else.test", "mx.example.com:ann@mx.example.com",
                                        "remote.test:bob@remote.test"}),
              drainRegistry());
    // Three as before, but not the same ones: ann and bob stand in for joe and ann2, and plain
    // remains.
    EXPECT_EQ(3, message->spoolFile.fileRecipients);
    auto lines = traced("alias: ");
    // Stops the test here if lines are missing, as begin() + 4 below would otherwise run past the
    // end.
    ASSERT_LE(4u, lines.size());
    EXPECT_EQ((std::vector<std::string>{"alias: processing...",
                                        "alias:   joe@mx.example.com -> ann@mx.example.com, bob@remote.test",
                                        "alias:   plain@else.test -> (no alias)",
                                        "alias:   ann2@mx.example.com -> ann@mx.example.com"}),
              std::vector<std::string>(lines.begin(), lines.begin() + 4));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "alias: expanded:"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "alias: into:"));
}

TEST_F(AliasExpansionTest, UnroutableReplacementsFailAndTheRestIsEntered)
{
    List<Recipient> group;
    enterAndTake(store({"joe@mx.example.com", "broken@bad..test"}), group);
    thread.expandGroup(group, Ptr<const OvConfig>(config));
    // joe's replacements are queued; the refused one becomes a failure
    // report to the sender with 5.1.2 instead of waiting for a restart.
    EXPECT_EQ((std::vector<std::string>{"mx.example.com:ann@mx.example.com",
                                        "origin.test:broken@bad..test report 5.1.2 (bad destination system address)",
                                        "remote.test:bob@remote.test"}),
              drainRegistry());
    // ann and bob replace joe, and broken still counts although it could not be queued.
    EXPECT_EQ(3, message->spoolFile.fileRecipients);
    EXPECT_FALSE(traced("Error expanding alias: Error queueing recipient: ").empty());
}

TEST_F(AliasExpansionTest, AnAlreadyExpandedRecipientIsPassedOnUnchanged)
{
    Ptr<SpoolFileWriter::RecipientList> stored = store({"joe@mx.example.com", "ann@mx.example.com"});
    // Set before the recipients are entered, since entering them empties the stored list.
    stored->list.Last()->_aliasExpanded = true;
    List<Recipient> group;
    enterAndTake(stored, group);
    thread.expandGroup(group, Ptr<const OvConfig>(config));
    EXPECT_EQ(0, AliasQueue::getInstance()->retryGroups());
    std::vector<std::string> queued = drainRegistry();
    EXPECT_EQ(3u, queued.size());
    // One ann comes from joe and the other is the marked recipient. They are not merged, unlike
    // the two replacements that both gave ann in the first expansion test.
    EXPECT_EQ(2, std::count(queued.begin(), queued.end(), "mx.example.com:ann@mx.example.com"));
}

TEST_F(AliasExpansionTest, ASpoolFailurePutsTheGroupAside)
{
    // Fixed before the expansion fails, so that the retry time is exact: 1800000000 + 300 seconds.
    FakeTime clock(1800000000);
    List<Recipient> group;
    enterAndTake(store({"joe@mx.example.com"}), group);
    ::unlink(message->spoolFile.fileName.c_str());
    thread.expandGroup(group, Ptr<const OvConfig>(config));
    Ptr<AliasQueue> queue = AliasQueue::getInstance();
    EXPECT_EQ(1, queue->retryGroups());
    EXPECT_EQ(1800000300, queue->getRetryTime().getValue());
    // A group put aside is still counted, as its recipient remains to be handled.
    EXPECT_EQ(1, gQueues.getTotals(Queues::aliasTotals).getRcptCount());
    EXPECT_FALSE(traced("Error expanding alias: ").empty());
    // With the spool file gone the replacements cannot be recorded, and none of them may have
    // reached the queues, or the retry would enter them a second time.
    EXPECT_TRUE(drainRegistry().empty());
    // At the retry time a waiting taker gets the group back.
    clock.set(1800000300);
    List<Recipient> again;
    Ptr<FnThread> taker = startThread([&] { queue->getRecipients(again); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        // The clock stands still between calls to set, so a taker that is already waiting is woken
        // by hand to look at the retry time again. The notification is made while holding the
        // queue's monitor.
        Monitor::Synchronizer sync(*queue);
        queue->notifyAll();
    }
    // The taker fills the list by reference, so it is read only after the thread has ended.
    taker->join();
    EXPECT_EQ(1u, again.Count());
    // This queue and its totals are shared by the tests of the program; without the deduction the
    // recipient would remain in the counts that other tests expect to start at zero.
    queue->deductRemoved(again);
    again.Drop();
    EXPECT_EQ(0, gQueues.getTotals(Queues::aliasTotals).getRcptCount());
}

}  // namespace
