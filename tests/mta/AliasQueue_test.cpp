// The alias queue (groups, totals, retry timing) and the alias thread's
// expansion of one group against a real spool file: replacements recorded
// and entered, unroutable replacements failed, spool failures put aside.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AliasQueue.h"
#include "QueueDomainFixture.h"
#include "QueueFixture.h"
#include "Queues.h"
#include "RegistryFixture.h"
#include "SpoolFixture.h"
#include "SpoolFileWriter.h"
#include "support/TestThread.h"

namespace {

std::string text(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

// Sets the fake time that BinaryTime reports, which is static and so shared by the whole process.
// The destructor clears it, also when a failed assertion leaves the test early, so later tests get
// the real time back.
class FakeTime {
public:
    explicit FakeTime(int64_t t) { set(t); }
    ~FakeTime() { BinaryTime::clearFakeTime(); }
    void set(int64_t t) { BinaryTime::setFakeTime(BinaryTime(t)); }
};

TEST(AliasQueueTest, GroupsAreCountedAndTakenInOrder)
{
    // Declared before the queue that is constructed with it, so it is destroyed after the queue's
    // Ptr. Being local, it starts at zero whatever other tests have entered.
    QueueTotals totals;
    Ptr<AliasQueue> queue(new AliasQueue(totals));
    List<Recipient> empty;
    // An empty list must not become a group: it would raise the domain count and later hand a
    // taker nothing.
    queue->enter(empty);
    EXPECT_EQ(0, queue->pendingGroups());
    EXPECT_EQ(0, totals.getTotals().domains);

    Ptr<Message> big = makeMessage(10000, 5);
    List<Recipient> first;
    addRecipients(first, big, {"a@x.test", "b@x.test", "c@x.test", "d@x.test", "e@x.test"});
    queue->enter(first);
    EXPECT_TRUE(first.IsEmpty());
    QueueTotals::Totals t = totals.getTotals();
    // The domain count goes up by one per group, not per recipient, and the size counts once for
    // each recipient: 5 times 10000 bytes is 50000.0 / 1024.0 KB.
    EXPECT_EQ(5, t.rcpts);
    EXPECT_EQ(1, t.domains);
    EXPECT_DOUBLE_EQ(50000.0 / 1024.0, t.kb);

    Ptr<Message> small = makeMessage(100, 1);
    // The two recipients share a message but are entered separately, and so must come back as two
    // groups.
    for (const char* a : {"f@x.test", "g@x.test"}) {
        List<Recipient> one;
        addRecipients(one, small, {a});
        queue->enter(one);
    }
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
        List<Recipient> group;
        queue->getRecipients(group);
        order.push_back(addressesOf(group));
        // Taking a group leaves the totals alone; they drop here, from the recipients still in the
        // list, so the call has to come before Drop.
        queue->deductRemoved(group);
        group.Drop();
    }
    EXPECT_EQ((std::vector<std::string>{"a@x.test,b@x.test,c@x.test,d@x.test,e@x.test", "f@x.test", "g@x.test"}),
              order);
    t = totals.getTotals();
    EXPECT_EQ(0, t.rcpts);
    EXPECT_EQ(0, t.domains);
}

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
    // With nothing put aside there is no time to wait for, which is shown as an infinite retry
    // time.
    EXPECT_TRUE(queue->getRetryTime().isInfinite());
    queue->enterForRetry(g1);
    clock.set(1800000200);
    // The second failure, 200 seconds later, moves the retry time of both groups: 1800000200 plus
    // a delay of 300 is 1800000500. One second earlier it is not yet due.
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
    // Gives the taker time to block in getRecipients, so that enter has a waiting thread to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue->enter(g3);
    // The string is written by the other thread and may be read only after the join.
    taker->join();
    EXPECT_EQ("three@x.test", taken);
    EXPECT_TRUE(queue->getRetryTime().isInfinite());
    EXPECT_EQ(0, queue->retryGroups());
    // The groups put aside come back in the order in which they failed.
    for (const char* expected : {"one@x.test", "two@x.test"}) {
        List<Recipient> group;
        queue->getRecipients(group);
        EXPECT_EQ(expected, addressesOf(group));
        group.Drop();
    }
}

// A spool with one stored message and the routing configuration with an
// aliases file, published; the alias thread's expansion runs on the test's
// thread.
class AliasExpansionTest : public ::testing::Test {
protected:
    AliasExpansionTest()
        : config(loadTestConfig(dir, std::string(registryConfigText()) + "trace-alias-expansion yes\n",
                                "joe: ann, bob@remote.test\nann2: ann\n")),
          published(config), trace(new RecordingTrace()), thread(AliasQueue::getInstance())
    {
        thread.setLogSink(Ptr<TraceSink>(trace));
    }
    // The start is checked here because ASSERT_TRUE returns from the function, which a constructor
    // does not permit.
    void SetUp() override { ASSERT_TRUE(env.start()) << env.error; }
    // gQueues is global, so recipients left by a test would turn up in the next one. The body runs
    // before the members are destroyed, while the configuration and the spool still exist.
    ~AliasExpansionTest() override
    {
        clearAllSchedules();
        drainRegistry();
    }

    // Stores a message from sender@origin.test to the addresses.
    Ptr<SpoolFileWriter::RecipientList> store(std::initializer_list<const char*> addresses)
    {
        SpoolFileWriter writer;
        // Kept in the fixture so that tests can look at the message's spool file or remove it.
        message = gSpool.newMessage(0);
        writer.open(message);
        writer.setOriginator(SSTR("sender@origin.test"));
        for (const char* a : addresses) {
            // The recipient belongs to this function and is deleted once added. The ones the tests
            // go on with are in the list that close returns.
            Recipient* r = writer.newRecipient();
            r->address = a;
            writer.addRecipient(r);
            delete r;
        }
        writer.writeln(SSTR("Subject: test"));
        writer.writeln(SSTR(""));
        writer.writeln(SSTR("body"));
        return writer.close(nullptr, nullptr);
    }
    // Enters the stored recipients and takes their group from the queue.
    void enterAndTake(Ptr<SpoolFileWriter::RecipientList> stored, List<Recipient>& group)
    {
        Queues::enter(stored->list, Ptr<const OvConfig>(config), 0);
        // The assertion leaves just this helper, which must return void for it. It also keeps the
        // test from blocking in getRecipients when the list was not taken over.
        ASSERT_TRUE(stored->list.IsEmpty());
        AliasQueue::getInstance()->getRecipients(group);
    }
    // "queue:address" of every recipient in gQueues, taken out.
    std::vector<std::string> drainRegistry()
    {
        std::vector<std::string> out;
        Ptr<LinkedList> queues = gQueues.getQueueList(DomainPattern(SSTR("*")), SSTR("*"));
        for (int i = 0; i < queues->size(); ++i) {
            // The casts are unchecked and rely on the registry holding ConcreteEmailQueue objects
            // only.
            ConcreteEmailQueue* q = static_cast<ConcreteEmailQueue*>(static_cast<EmailQueue*>(queues->get(i).get()));
            List2<Recipient> all;
            q->getAll(all);
            for (;;) {
                List<Recipient> group;
                if (!all.UnlinkFirst(group))
                    break;
                for (Recipient* r = group.First(); r; r = group.Next(r)) {
                    std::string entry = text(q->getQueueName()) + ":" + text(r->address);
                    // A failure report is queued for the sender's domain but keeps the failed
                    // address, as in "origin.test:broken@bad..test report 5.1.2".
                    if (r->isReport)
                        entry += " report " + text(r->reportData.formatStatus());
                    out.push_back(entry);
                }
                q->deductRemoved(group);
                group.Drop();
            }
        }
        queues = nullptr;
        clearAllSchedules();
        gQueues.purge();
        // Sorting makes the result independent of the order of the queues, so the tests list their
        // expected entries alphabetically.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> traced(const char* prefix)
    {
        std::vector<std::string> out;
        for (const std::string& l : trace->taken())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }

    // The order of the members matters, since they are built from top to bottom: the configuration
    // is loaded from dir, and published needs the configuration. Destruction runs the other way,
    // so the spool environment goes last.
    spoolfix::SpoolEnv env;
    ConfigDir dir;
    Ptr<OvConfig> config;
    PublishedConfig published;
    Ptr<RecordingTrace> trace;
    AliasThread thread;
    Ptr<Message> message;
};

TEST_F(AliasExpansionTest, ReplacementsAreRecordedAndEnteredAndTheTotalsReturn)
{
    QueueTotals& aliasTotals = gQueues.getTotals(Queues::aliasTotals);
    List<Recipient> group;
    enterAndTake(store({"joe@mx.example.com", "plain@else.test", "ann2@mx.example.com"}), group);
    // The group has been taken but still counts, until expandGroup has dealt with it.
    EXPECT_EQ(3, aliasTotals.getRcptCount());
    thread.expandGroup(group, Ptr<const OvConfig>(config));
    EXPECT_TRUE(group.IsEmpty());
    EXPECT_EQ(0, aliasTotals.getRcptCount());
    EXPECT_EQ(0, aliasTotals.getTotals().domains);
    // ann is reached twice but the second copy equals the first.
    EXPECT_EQ((std::vector<std::string>{"else.test:plain@else.test", "mx.example.com:ann@mx.example.com",
                                        "remote.test:bob@remote.test"}),
              drainRegistry());
    // Three were stored and three remain, but not the same ones: joe gives ann and bob, plain
    // stays, and ann2 adds nothing because ann is already there.
    EXPECT_EQ(3, message->spoolFile.fileRecipients);
    auto lines = traced("alias: ");
    // Has to be an ASSERT, because the comparison below reads four lines from the start.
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
    // Two recipients are stored. The second has no alias, but the empty label in its domain makes
    // it unroutable, which shows only when the group is expanded.
    enterAndTake(store({"joe@mx.example.com", "broken@bad..test"}), group);
    thread.expandGroup(group, Ptr<const OvConfig>(config));
    // joe's replacements are queued; the refused one becomes a failure
    // report to the sender with 5.1.2 instead of waiting for a restart.
    EXPECT_EQ((std::vector<std::string>{"mx.example.com:ann@mx.example.com",
                                        "origin.test:broken@bad..test report 5.1.2",
                                        "remote.test:bob@remote.test"}),
              drainRegistry());
    EXPECT_EQ(3, message->spoolFile.fileRecipients);
    EXPECT_FALSE(traced("Error expanding alias: Error queueing recipient: ").empty());
}

TEST_F(AliasExpansionTest, AnAlreadyExpandedRecipientIsPassedOnUnchanged)
{
    Ptr<SpoolFileWriter::RecipientList> stored = store({"joe@mx.example.com", "ann@mx.example.com"});
    // Marks ann, the last one stored, as already expanded. She is then not merged with the ann
    // that joe yields, unlike in the first test, so the queues hold ann twice and bob once.
    stored->list.Last()->_aliasExpanded = true;
    List<Recipient> group;
    enterAndTake(stored, group);
    thread.expandGroup(group, Ptr<const OvConfig>(config));
    EXPECT_EQ(0, AliasQueue::getInstance()->retryGroups());
    std::vector<std::string> queued = drainRegistry();
    EXPECT_EQ(3u, queued.size());
    EXPECT_EQ(2, std::count(queued.begin(), queued.end(), "mx.example.com:ann@mx.example.com"));
}

TEST_F(AliasExpansionTest, ASpoolFailurePutsTheGroupAside)
{
    FakeTime clock(1800000000);
    List<Recipient> group;
    enterAndTake(store({"joe@mx.example.com"}), group);
    ::unlink(message->spoolFile.fileName.c_str());
    // The spool file has just been removed, so the replacements cannot be recorded. In that case
    // none of them may be entered, and the whole group goes back to the alias queue.
    thread.expandGroup(group, Ptr<const OvConfig>(config));
    Ptr<AliasQueue> queue = AliasQueue::getInstance();
    EXPECT_EQ(1, queue->retryGroups());
    // The clock stands still, so the retry time is exactly 1800000000 plus 300.
    EXPECT_EQ(1800000300, queue->getRetryTime().getValue());
    // The recipient is still in the care of the alias queue, so it stays in the totals.
    EXPECT_EQ(1, gQueues.getTotals(Queues::aliasTotals).getRcptCount());
    EXPECT_FALSE(traced("Error expanding alias: ").empty());
    EXPECT_TRUE(drainRegistry().empty());
    // At the retry time a waiting taker gets the group back.
    clock.set(1800000300);
    List<Recipient> again;
    Ptr<FnThread> taker = startThread([&] { queue->getRecipients(again); });
    // A notification sent before the taker waits would be lost, hence the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        // Moving the fake clock wakes nobody, so the taker is notified by hand, which requires
        // holding the queue's monitor.
        Monitor::Synchronizer sync(*queue);
        queue->notifyAll();
    }
    taker->join();
    EXPECT_EQ(1u, again.Count());
    // These totals are global, so the group must be deducted before it is dropped, or the next
    // test would start with a count of 1.
    queue->deductRemoved(again);
    again.Drop();
    EXPECT_EQ(0, gQueues.getTotals(Queues::aliasTotals).getRcptCount());
}

}  // namespace

namespace {

TEST_F(AliasExpansionTest, TheThreadExpandsWhatIsEnteredAndEndsWhenInterruptedWhileWaiting)
{
    // Works on the same queue instance as the fixture's own thread object, which is not started
    // here and so does not compete for the group.
    Ptr<AliasThread> running(new AliasThread(AliasQueue::getInstance()));
    running->setLogSink(Ptr<TraceSink>(trace));
    running->start();
    Ptr<SpoolFileWriter::RecipientList> stored = store({"joe@mx.example.com"});
    Queues::enter(stored->list, Ptr<const OvConfig>(config), 0);
    EXPECT_TRUE(waitFor([&] { return gQueues.findQueue(SSTR("remote.test"), SSTR("")) != nullptr; }));
    // The first waiting line comes before the group is taken and the second after it has been
    // expanded. Seeing two means that both replacements are entered and that the interrupt will
    // reach a waiting thread.
    EXPECT_TRUE(waitFor([&] {
        auto lines = trace->taken();
        return std::count(lines.begin(), lines.end(), "alias: waiting...") >= 2;
    }));
    running->interrupt();
    // The join returns only if the interrupt ended the thread. After it, nothing else touches the
    // queues while they are drained.
    running->join();
    EXPECT_EQ((std::vector<std::string>{"mx.example.com:ann@mx.example.com", "remote.test:bob@remote.test"}),
              drainRegistry());
}

}  // namespace
