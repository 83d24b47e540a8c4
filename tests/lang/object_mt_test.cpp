#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "lang/Object.h"

namespace {

constexpr int kThreads = 8;

// Each releasing thread leaves a mark; the destructor adds them up, so it
// must see every write made before the other references went.
struct Shared : public Object {
    Shared(std::atomic<int>* deaths, std::atomic<long>* sum) : _deaths(deaths), _sum(sum) {}
    ~Shared() override
    {
        long total = 0;
        for (int m : marks)
            total += m;
        *_sum = total;
        ++*_deaths;
    }
    int marks[kThreads] = {};
    std::atomic<int>* _deaths;
    std::atomic<long>* _sum;
};

TEST(ObjectMtTest, ConcurrentCopiesDeleteExactlyOnce)
{
    constexpr int kRounds = 200, kCopies = 50;
    std::atomic<int> deaths(0);
    std::atomic<long> sum(-1);
    Ptr<Shared> current;
    std::barrier<> step(kThreads + 1);
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) {
        workers.emplace_back([&, i] {
            for (int round = 1; round <= kRounds; ++round) {
                step.arrive_and_wait();   // current is set
                Ptr<Shared> mine(current);
                step.arrive_and_wait();   // every thread holds a copy
                for (int k = 0; k < kCopies; ++k) {
                    Ptr<Object> up(mine);
                    Ptr<Shared> down(up);
                    RetPtr<Shared> carried(down);
                    Ptr<Shared> taken(carried);
                }
                mine->marks[i] = round;
                mine = nullptr;   // the last of the threads deletes the object
                step.arrive_and_wait();   // round over
            }
        });
    }
    for (int round = 1; round <= kRounds; ++round) {
        current = new Shared(&deaths, &sum);
        step.arrive_and_wait();
        step.arrive_and_wait();
        current = nullptr;   // races the workers' releases
        step.arrive_and_wait();
        EXPECT_EQ(deaths.load(), round);
        EXPECT_EQ(sum.load(), static_cast<long>(kThreads) * round);
    }
    for (std::thread& w : workers)
        w.join();
}

}  // namespace
