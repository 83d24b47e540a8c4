#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "lang/Monitor.h"
#include "lang/Object.h"
#include "support/TestThread.h"

namespace {

// Shared state of the tests below; every field is guarded by the monitor.
struct Board : public Object {
    std::vector<int> woken;
    int waiting = 0;
    bool go = false;
};

// Starts a thread that holds the monitor `holds` times, announces itself and
// waits; returns once the thread is certainly in the monitor's waiter list.
Ptr<FnThread> startWaiter(const Ptr<Board>& board, int id, int holds, std::atomic<int>* countAfter = nullptr)
{
    int before = 0;
    {
        Monitor::Synchronizer s(*board);
        before = board->waiting;
    }
    Ptr<FnThread> t = startThread([board, id, holds, countAfter] {
        for (int i = 0; i < holds; ++i)
            board->lock();
        ++board->waiting;
        board->wait();   // announced and waiting without giving the monitor up between
        board->woken.push_back(id);
        if (countAfter)
            *countAfter = board->getMutex().getLockCountL();
        for (int i = 0; i < holds; ++i)
            board->unlock();
    });
    EXPECT_TRUE(waitFor([&] {
        Monitor::Synchronizer s(*board);
        return board->waiting == before + 1;
    }));
    return t;
}

TEST(MonitorMtTest, NotifyWakesInArrivalOrder)
{
    Ptr<Board> board(new Board);
    std::vector<Ptr<FnThread>> threads;
    for (int id = 1; id <= 3; ++id)
        threads.push_back(startWaiter(board, id, 1));
    for (size_t n = 1; n <= 3; ++n) {
        {
            Monitor::Synchronizer s(*board);
            board->notify();
        }
        ASSERT_TRUE(waitFor([&] {
            Monitor::Synchronizer s(*board);
            return board->woken.size() == n;
        }));
    }
    for (auto& t : threads)
        t->join();
    EXPECT_EQ(board->woken, (std::vector<int>{1, 2, 3}));
}

TEST(MonitorMtTest, NotifyAllWakesEveryWaiter)
{
    Ptr<Board> board(new Board);
    std::vector<Ptr<FnThread>> threads;
    for (int id = 1; id <= 3; ++id)
        threads.push_back(startWaiter(board, id, 1));
    {
        Monitor::Synchronizer s(*board);
        board->notifyAll();
        EXPECT_TRUE(board->woken.empty());   // nobody runs before the notifier lets go
    }
    for (auto& t : threads)
        t->join();
    EXPECT_EQ(board->woken.size(), 3u);
}

TEST(MonitorMtTest, WaitGivesUpAllHoldsAndTakesThemBack)
{
    Ptr<Board> board(new Board);
    std::atomic<int> countAfter(-1);
    Ptr<FnThread> t = startWaiter(board, 1, 2, &countAfter);
    // The waiter holds the monitor twice, yet another thread can take it.
    EXPECT_TRUE(board->getMutex().tryLock());
    board->notify();
    board->unlock();
    t->join();
    EXPECT_EQ(countAfter.load(), 2);
}

TEST(MonitorMtTest, InterruptedWaitRestoresHolds)
{
    Ptr<Board> board(new Board);
    std::atomic<int> countAfter(-1);
    std::atomic<bool> interrupted(false);
    Ptr<FnThread> t = startThread([&] {
        Monitor::Synchronizer a(*board);
        Monitor::Synchronizer b(*board);
        Monitor::Synchronizer c(*board);
        ++board->waiting;
        try {
            board->wait(0L);   // 0: no deadline
        } catch (const InterruptedException& e) {
            interrupted = true;
            countAfter = board->getMutex().getLockCountL();
        }
    });
    ASSERT_TRUE(waitFor([&] {
        Monitor::Synchronizer s(*board);
        return board->waiting == 1;
    }));
    auto start = std::chrono::steady_clock::now();
    t->interrupt();
    t->join();
    EXPECT_LT(elapsedMs(start), 2000);
    EXPECT_TRUE(interrupted.load());
    EXPECT_EQ(countAfter.load(), 3);
    // The interrupted thread left the waiter list: a notify finds nobody.
    Monitor::Synchronizer s(*board);
    board->notify();
}

TEST(MonitorMtTest, TimedWaitEndsByItself)
{
    Ptr<Board> board(new Board);
    std::atomic<long long> took(-1);
    Ptr<FnThread> t = startThread([&] {
        Monitor::Synchronizer s(*board);
        auto start = std::chrono::steady_clock::now();
        board->wait(50L);
        took = elapsedMs(start);
    });
    t->join();
    EXPECT_GE(took.load(), 45);
    EXPECT_LT(took.load(), 2000);
}

TEST(MonitorMtTest, HandOffLosesNoWakeUp)
{
    // Two threads hand a turn back and forth, each notifying the other and
    // waiting without deadline: a wake-up lost between giving up the monitor
    // and suspending would stall them both.
    constexpr int kRounds = 1000;
    struct Court : public Object {
        int turn = 0;
        int hits = 0;
    };
    Ptr<Court> court(new Court);
    auto player = [court](int me) {
        return [court, me] {
            Monitor::Synchronizer s(*court);
            for (int i = 0; i < kRounds; ++i) {
                while (court->turn != me)
                    court->wait();
                ++court->hits;
                court->turn = 1 - me;
                court->notify();
            }
        };
    };
    Ptr<FnThread> a = startThread(player(0));
    Ptr<FnThread> b = startThread(player(1));
    bool finished = waitFor(
        [&] {
            Monitor::Synchronizer s(*court);
            return court->hits == 2 * kRounds;
        },
        10000);
    if (!finished) {
        // Stalled: a thread whose wake-up was lost is in no waiter list any
        // more, so only an interruption ends it.
        a->interrupt();
        b->interrupt();
    }
    a->join();
    b->join();
    EXPECT_TRUE(finished);
}

TEST(MutexMtTest, HeldThreeTimesBlocksOthers)
{
    Mutex m;
    m.lock();
    m.lock();
    m.lock();
    EXPECT_EQ(m.getLockCountL(), 3);
    auto tryOther = [&] {
        std::atomic<bool> got(false);
        Ptr<FnThread> t = startThread([&] {
            if (m.tryLock()) {
                got = true;
                m.unlock();
            }
        });
        t->join();
        return got.load();
    };
    EXPECT_FALSE(tryOther());
    m.unlock();
    m.unlock();
    EXPECT_FALSE(tryOther());
    m.unlock();
    EXPECT_TRUE(tryOther());
}

TEST(CondVarMtTest, SignalWakesWaiter)
{
    Mutex m;
    CondVar cv(m);
    bool flag = false;
    std::atomic<bool> woke(false);
    Ptr<FnThread> t = startThread([&] {
        Mutex::Guard g(m);
        while (!flag)
            cv.wait(WaitingTime(10000));
        woke = true;
    });
    {
        Mutex::Guard g(m);
        flag = true;
        cv.signal();
    }
    t->join();
    EXPECT_TRUE(woke.load());
}

}  // namespace
