// Helpers for tests that start threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "lang/Thread.h"

// A Thread whose run() calls a function.
class FnThread : public Thread {
public:
    explicit FnThread(std::function<void()> fn, const char* name = "test")
        : Thread(String(name)), _fn(std::move(fn)) {}
    FnThread(const Ptr<ThreadGroup>& group, std::function<void()> fn, const char* name = "test")
        : Thread(group, String(name)), _fn(std::move(fn)) {}

    void run() override { _fn(); }

private:
    std::function<void()> _fn;
};

// Starts a FnThread and returns it.
inline Ptr<FnThread> startThread(std::function<void()> fn)
{
    Ptr<FnThread> t(new FnThread(std::move(fn)));
    t->start();
    return t;
}

// Polls cond every millisecond until it holds or timeoutMs passed.
template <class Cond>
bool waitFor(Cond cond, int timeoutMs = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Milliseconds since start.
inline long long elapsedMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// The length of one run of work and the longest time within it in which no
// call of other ended, other running in a loop on a thread of its own from
// before work starts. Work that holds a lock that other needs all through
// leaves other stalled for nearly all of its run.
struct Stall {
    std::chrono::microseconds work;
    std::chrono::microseconds longest;
};

inline Stall stallBeside(const std::function<void()>& work, const std::function<void()>& other)
{
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<Clock::time_point> ends;
    std::thread loop([&] {
        while (!stop.load()) {
            other();
            ends.push_back(Clock::now());
            calls.fetch_add(1);
        }
    });
    waitFor([&] { return calls.load() >= 3; });
    Clock::time_point begin = Clock::now();
    work();
    Clock::time_point end = Clock::now();
    stop = true;
    loop.join();
    Clock::time_point last = begin;
    Clock::duration longest{0};
    for (Clock::time_point t : ends) {
        if (t <= begin || t >= end)
            continue;
        longest = std::max(longest, t - last);
        last = t;
    }
    longest = std::max(longest, end - last);
    return {std::chrono::duration_cast<std::chrono::microseconds>(end - begin),
            std::chrono::duration_cast<std::chrono::microseconds>(longest)};
}
