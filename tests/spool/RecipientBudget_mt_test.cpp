// Reservations taken and given back by many threads at once never hold more
// than the bounds, and leave nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/status.h"
#include "spool/RecipientBudget.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "support/TestThread.h"

namespace {

using namespace spoolfix;

TEST(RecipientBudgetMtTest, ConcurrentReservationsStayWithinTheBounds)
{
    constexpr int threads = 10;
    constexpr int perThread = 99;
    constexpr int rounds = 200;
    RecipientBudget budget;
    // The bounds are set so that either can be the one that stops a thread. Four of the ten
    // threads add double-sized recipients, and one of those alone would run out of bytes at 75,
    // while ordinary recipients alone would run into the count of 100 first.
    budget.setBounds(100, 150 * RecipientBudget::assumedBytes);
    std::atomic<int64_t> mostHeld{0};
    std::atomic<int64_t> taken{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                // Made anew in each round, so its destructor gives everything back before the next
                // round starts.
                RecipientBudget::Reservation mine(budget);
                for (int i = 0; i < perThread; ++i) {
                    // Every third thread's recipients are twice the size.
                    int64_t bytes = (t % 3 == 0 ? 2 : 1) * RecipientBudget::assumedBytes;
                    if (!mine.tryAdd(1, bytes))
                        break;
                    taken.fetch_add(1, std::memory_order_relaxed);
                    int64_t held = budget.count();
                    int64_t most = mostHeld.load(std::memory_order_relaxed);
                    // Raises the recorded maximum without a lock. A failed exchange reloads most,
                    // and the loop ends once this thread has stored its value or another has
                    // stored one at least as high.
                    while (held > most && !mostHeld.compare_exchange_weak(most, held, std::memory_order_relaxed)) {
                    }
                    EXPECT_LE(budget.bytes(), budget.maxBytes());
                }
            }
        });
    }
    for (std::thread& t : pool)
        t.join();
    // Guards against passing because nothing was ever reserved.
    EXPECT_GT(taken.load(), 0);
    EXPECT_LE(mostHeld.load(), 100);
    EXPECT_EQ(0, budget.count());
    EXPECT_EQ(0, budget.bytes());
}

// Messages handed to the queues are counted there before their reservation
// goes: for a moment twice, never more, and never less.
TEST(RecipientBudgetMtTest, AHandOffToTheQueuesNeverLetsMoreIn)
{
    constexpr int threads = 8;
    RecipientBudget budget;
    budget.setBounds(100, -1);
    std::atomic<bool> over{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int round = 0; round < 300; ++round) {
                RecipientBudget::Reservation mine(budget);
                // Eight threads wanting 30 each ask for 240 against a bound of 100, so some stop
                // early, and n may even be 0.
                for (int i = 0; i < 30 && mine.tryAdd(1, 0); ++i) {
                }
                int64_t n = mine.count();
                // The order matters: queueing before releasing counts these n twice for a moment,
                // whereas the reverse would leave a gap in which other threads could take their
                // room. As at most 100 are really held and each is doubled at most once, the total
                // cannot pass 200.
                budget.enterQueued(n);
                mine.releaseAll();
                if (budget.count() > 2 * 100)
                    over = true;
                // Delivered.
                budget.leaveQueued(n);
            }
        });
    }
    for (std::thread& t : pool)
        t.join();
    EXPECT_FALSE(over.load());
    EXPECT_EQ(0, budget.count());
}

// Ten messages of 99 recipients received at once against a bound of 100:
// the recipients taken, and the messages stored, hold no more than it.
TEST(RecipientBudgetMtTest, ConcurrentMessagesShareTheSpoolBound)
{
    SpoolEnv env;
    env.set("spool-max-recipients", {"100"});
    ASSERT_TRUE(env.start()) << env.error;
    std::atomic<int> taken{0};
    std::atomic<int> ready{0};
    std::vector<Ptr<SpoolFileWriter::RecipientList>> stored(10);
    std::vector<Ptr<FnThread>> pool;
    for (int t = 0; t < 10; ++t) {
        pool.push_back(startThread([&, t] {
            SpoolFileWriter w;
            w.open(gSpool.newMessage(0));
            w.setOriginator(SSTR("s@x.example"));
            // All are open before any recipient comes in.
            ready.fetch_add(1);
            // Holds every thread back until ten messages are open, so that none has started taking
            // recipients before the others exist.
            while (ready.load() < 10)
                std::this_thread::yield();
            for (int i = 0; i < 99; ++i) {
                std::unique_ptr<Recipient> r(w.newRecipient());
                r->address = StringDsc(("r" + std::to_string(t) + "-" + std::to_string(i) + "@y.example").c_str());
                // A refused recipient does not end the loop, so each thread makes all 99 attempts.
                // Nothing is given back while they run, which is why exactly 100 of the 990
                // succeed.
                try {
                    w.addRecipient(r.get());
                    taken.fetch_add(1);
                } catch (const SpoolFileIOException& e) {
                    EXPECT_EQ(StatusSpoolAtMaxRcpts, e.getStatus());
                }
            }
            w.writeln(SSTR("Subject: t"));
            if (w.getRecipientCount() > 0)
                stored[t] = w.close(nullptr, nullptr);
            else
                w.abort();
        }));
    }
    for (const Ptr<FnThread>& t : pool)
        t->join();
    EXPECT_EQ(100, taken.load());
    int count = 0;
    // A writer that got no recipients aborted and left its entry null.
    for (const Ptr<SpoolFileWriter::RecipientList>& list : stored)
        count += list ? static_cast<int>(list->list.Count()) : 0;
    EXPECT_EQ(100, count);
    EXPECT_EQ(100, RecipientBudget::shared().count());
    // The lists hold the reservations of the stored messages; dropping them returns the room.
    stored.clear();
    EXPECT_EQ(0, RecipientBudget::shared().count());
}

}  // namespace
