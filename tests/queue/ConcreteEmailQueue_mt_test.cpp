// One queue beside work that grows with it: recipients enter while its debug
// listing is made, and split messages entered, taken and put back from many
// threads keep every recipient in one group of its message.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "queue/ConcreteEmailQueue.h"
#include "queue/QueueDomainFixture.h"
#include "queue/QueueFixture.h"
#include "support/TestThread.h"

namespace {

class QueueMtTest : public QueueTest {};

TEST_F(QueueMtTest, RecipientsEnterWhileTheDebugListingIsMade)
{
    Ptr<ConcreteEmailQueue> q = domain.queue("");
    // 50,000 messages of two recipients.
    for (int i = 0; i < 50000; ++i) {
        Ptr<Message> m = makeMessage(100, 2);
        List<Recipient> list;
        addRecipients(list, m, {"a@dest.test", "b@dest.test"});
        q->enter(list);
    }
    Ptr<Message> other = makeMessage(100, 1);
    size_t length = 0;
    Stall stall = stallBeside([&] { length = static_cast<size_t>(q->dbgListQueue().length); },
                              [&] {
                                  List<Recipient> list;
                                  addRecipients(list, other, {"x@dest.test"});
                                  enterAndTakeOne(q.get(), list);
                              });
    // Only the copy is made under the domain's monitor.
    EXPECT_LT(stall.longest * 2, stall.work) << stall.longest.count() << " of " << stall.work.count() << " us";
    EXPECT_GT(length, 100000u * 20);
    takeAllOf(q.get());
}

TEST_F(QueueMtTest, SplitMessagesTakenAndPutBackFromManyThreadsStayInOneGroupPerChain)
{
    Ptr<ConcreteEmailQueue> q = domain.queue("");
    const int producers = 4;
    const int perProducer = 2000;
    std::atomic<int> producing{producers};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                // Each half of a message of two stored recipients enters on
                // its own, as from two domains' routing.
                Ptr<Message> m = makeMessage(100, 2, "s@origin.test", std::to_string(p * perProducer + i).c_str());
                for (const char* a : {"a@dest.test", "b@dest.test"}) {
                    List<Recipient> list;
                    addRecipients(list, m, {a});
                    q->enter(list);
                }
            }
            producing.fetch_sub(1);
        });
    }
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&] {
            while (producing.load() > 0) {
                List2<Recipient> back;
                for (int k = 0; k < 5; ++k) {
                    List<Recipient> taken;
                    if (!q->get(taken, false, 1))
                        break;
                    back.LinkAfter(back.Last(), taken);
                }
                q->putBackForRetry(back);
            }
        });
    }
    for (auto& t : threads)
        t.join();

    // Every recipient is still there, and no chain holds two groups of the
    // same message.
    List2<Recipient> all;
    q->getAll(all);
    EXPECT_EQ(producers * perProducer * 2, all.ItemCount());
    std::map<const Message*, int> groups;
    for (Recipient* g = all.First(); g; g = all.NextGroup(g))
        ++groups[g->message.get()];
    EXPECT_EQ(static_cast<size_t>(producers * perProducer), groups.size());
    for (const auto& [message, count] : groups)
        EXPECT_LE(count, 2) << message->spoolFile.fileName.c_str();
    for (;;) {
        List<Recipient> group;
        if (!all.UnlinkFirst(group))
            break;
        q->deductRemoved(group);
        group.Drop();
    }
}

}  // namespace
