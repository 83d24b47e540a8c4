/*
 * Interrupts a StatsThread right after its start and checks that join() returns in less than one
 * interval, so the interruption ends it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "daemon/ov_stats.h"

namespace {

TEST(TrafficStatsMtTest, StatsThreadEndsWhenInterrupted)
{
    Ptr<StatsThread> thread(new StatsThread());
    thread->start();
    auto begin = std::chrono::steady_clock::now();
    thread->interrupt();
    thread->join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(StatsThread::kIntervalMs));
}

}  // namespace
