/*
 * Runs counting and sampling on one shared TrafficStats at the same time. Four workers add
 * traffic, half of them inbound and half outbound, while a sampler keeps calling update and
 * comparing the figures it gets. After all threads are joined, the totals must match the work done
 * exactly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "runtime/TrafficStats.h"
#include "support/TestThread.h"

namespace {

// Reception, delivery and sampling at once: nothing is lost, and a reader
// never sees a last minute larger than the totals.
TEST(TrafficStatsMtTest, ConcurrentCountersAndSamplesAgree)
{
    TrafficStats stats;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::vector<Ptr<FnThread>> workers;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it.
        workers.push_back(startThread([&stats, i] {
            MessageTraffic t;
            t.recipients = 2;
            t.messages = 1;
            t.bytes = 1024;
            for (int n = 0; n < kPerThread; ++n) {
                if (i % 2 == 0)
                    stats.addInbound(t);
                else
                    stats.addOutbound(2, 1, 1024);
            }
        }));
    }
    // A plain bool is enough: only the sampler writes it, and it is read after the join.
    bool consistent = true;
    Ptr<FnThread> sampler = startThread([&] {
        for (int n = 0; n < 2000; ++n) {
            stats.update();
            OvTrafficData totals, lastMinute, topMinute, lastHour, topHour;
            stats.getStats(totals, lastMinute, topMinute, lastHour, topHour);
            consistent = consistent && lastMinute.inMessages <= totals.inMessages &&
                         lastHour.outMessages <= totals.outMessages && topHour.inMessages >= lastHour.inMessages;
        }
    });
    for (auto& w : workers)
        w->join();
    sampler->join();
    EXPECT_TRUE(consistent);
    OvTrafficData totals, lastMinute, topMinute, lastHour, topHour;
    stats.getStats(totals, lastMinute, topMinute, lastHour, topHour);
    EXPECT_EQ(kThreads / 2 * kPerThread, totals.inMessages);
    // Two inbound workers with 5000 messages of 2 recipients make 20000, which equals 4 * 5000.
    EXPECT_EQ(kThreads * kPerThread, totals.inRecipients);
    EXPECT_EQ(kThreads / 2 * kPerThread, totals.outMessages);
    // Each message is 1024 bytes, exactly 1 KB, so the sum is a whole 10000.
    EXPECT_DOUBLE_EQ(kThreads / 2 * kPerThread, totals.outKB);
}

}  // namespace
