#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "NumericTime_tzguard.h"
#include "lang/String.h"
#include "util/BinaryTime.h"
#include "util/NumericTime.h"

namespace {

// Readers of the clock see either the override or the system clock, never a
// torn or stale pairing, while another thread switches the override.
TEST(BinaryTimeMtTest, ClockOverrideWhileReading) {
    const int64_t fake = 1300182067;
    const int64_t start = BinaryTime::nowDisregardingFakeTime().getValue();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                int64_t v = BinaryTime::now().getValue();
                if (v != fake && v < start)
                    bad.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        BinaryTime::setFakeTime(BinaryTime(fake));
        BinaryTime::clearFakeTime();
    }
    stop.store(true);
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_FALSE(BinaryTime::isFakeTimeSet());
}

// Formatting and parsing use only reentrant C library calls, also with TZ
// unset, as a daemon started from a bare environment has it.
TEST(BinaryTimeMtTest, ConcurrentFormattingAndParsing) {
    TimeZoneGuard tz(std::nullopt);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 500; ++n) {
                BinaryTime t(1300182067 + i * 86400 + n);
                String utc = t.formatUtc();
                BinaryTime back = BinaryTime::parse(String(utc).append('Z'));
                if (back.getValue() != t.getValue())
                    bad.fetch_add(1);
                if (BinaryTime::fromLocal(NumericTime::toLocal(t)).getValue() != t.getValue())
                    bad.fetch_add(1);
                if (t.formatLocal().length != 19)
                    bad.fetch_add(1);
                if (NumericTime::toLocal(t).formatCtime().length != 24)
                    bad.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
