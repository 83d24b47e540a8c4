/*
 * Checks how RateLimit turns a text such as 10/min into a time window and a count, and how it then
 * meters events. Config parses the text into events per hour and a granularity in seconds;
 * RateLimit derives the interval and the whole number of events it may hold. Callers must get true
 * from belowLimit before each countOneMore, and the first counted event opens the window. The
 * window tests move a fake clock by hand, so they need no sleeping.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "lang/Exception.h"
#include "util/RateLimit.h"

namespace {

// A limiter on a clock the test moves.
class ClockedLimit : public RateLimit {
public:
    explicit ClockedLimit(const Config& config) : RateLimit(config) {}
    BinaryTime getCurrentTime() override { return BinaryTime(now); }
    // In seconds; tests advance it directly. The base constructor runs before it is set and cannot
    // reach the override above.
    int64_t now = 1700000000;
};

std::string parseError(const char* text, bool fine)
{
    try {
        RateLimit::Config c(text, fine);
        // Returned when nothing is thrown, so a text accepted by mistake shows up as a message
        // mismatch.
        return "parsed";
    } catch (const ParseException& e) {
        return std::string(e.getMessage().c_str());
    }
}

TEST(RateLimitTest, ParseAndConfigureTable) {
    // Events per interval are perHour * interval / 3600, rounded down. Fine 10/min has 15 s
    // windows: 600 * 15 / 3600 = 2.5, so 2 fit and at most 480 pass per hour. If less than one
    // event would fit, the interval grows to the time one event takes: 20/hr with 1m gives 180 s.
    // A limit of -1 stands for unlimited.
    struct {
        const char* text;
        bool fine;
        double perHour;
        int granularity;
        int interval;
        int perInterval;
        int maxPerHour;
    } cases[] = {
        {"unlimited", true, -1, 0, 0, -1, -1},
        {"UNLIMITED", false, -1, 0, 0, -1, -1},
        {"0", true, 0, 0, 0, 0, 0},
        {"5/sec", true, 18000, 1, 1, 5, 18000},
        {"5/S", false, 18000, 1, 1, 5, 18000},
        {"10/min", true, 600, 15, 15, 2, 480},
        {"10/min", false, 600, 60, 60, 10, 600},
        {"10/M", false, 600, 60, 60, 10, 600},
        {"100/hr", false, 100, 3600, 3600, 100, 100},
        {"100/hr", true, 100, 60, 60, 1, 60},
        {"100/H", true, 100, 60, 60, 1, 60},
        {"20/hr,1m", true, 20, 60, 180, 1, 20},
        {"1/hr,10m", true, 1, 600, 3600, 1, 1},
        {"20/hr, 30s", true, 20, 30, 180, 1, 20},
        {"20/hr \t,\t 30s", true, 20, 30, 180, 1, 20},
        {"20/hr ", true, 20, 60, 180, 1, 20},
        {"0/sec", true, 0, 1, 1, 0, 0},
        {"7/min,1h", true, 420, 3600, 3600, 420, 420},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.fine ? " fine" : " coarse"));
        RateLimit::Config config(c.text, c.fine);
        EXPECT_EQ(config.eventsPerHour, c.perHour);
        EXPECT_EQ(config.granularity, c.granularity);
        RateLimit limit(config);
        EXPECT_EQ(limit.getInterval(), c.interval);
        EXPECT_EQ(limit.getLimitPerInterval(), c.perInterval);
        EXPECT_EQ(limit.maxPerHour(), c.maxPerHour);
    }
}

TEST(RateLimitTest, ParseErrors) {
    // Units must match whole, so sec passes while second fails. unlimitedx is not the keyword and
    // is read as a count without digits.
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"20/hr,0s", "rate limit granularity too low"},
        {"20/hour", "syntax error in rate limit"},
        {"20/second", "syntax error in rate limit"},
        {"20 per hr", "syntax error in rate limit"},
        {"20", "syntax error in rate limit"},
        {"20/hr x", "syntax error in rate limit"},
        {"20/day", "syntax error in rate limit"},
        {"20/", "syntax error in rate limit"},
        {"20/hr,", "time interval missing"},
        {"20/hr,30s x", "syntax error in rate limit"},
        {"00x", "syntax error in rate limit"},
        {"", "number missing"},
        {"unlimitedx", "number missing"},
        {"-5/sec", "unsigned number expected"},
        {"99999999999/sec", "number too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseError(c.text, true), c.message);
        EXPECT_EQ(parseError(c.text, false), c.message);
    }
    EXPECT_NO_THROW(RateLimit::Config::check(SSTR("10/min")));
    EXPECT_THROW(RateLimit::Config::check(SSTR("10/minute")), ParseException);
}

TEST(RateLimitTest, DirectConfig) {
    EXPECT_THROW(RateLimit::Config(10, 0), IllegalArgumentException);
    try {
        RateLimit::Config(10, -1);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "rate limit granularity too low");
    }
    RateLimit::Config u = RateLimit::Config::unlimited();
    EXPECT_EQ(u.eventsPerHour, -1);
    // The granularity is 1 here, while the parsed word unlimited gives 0; the two-number
    // constructor refuses 0 and -1.
    EXPECT_EQ(u.granularity, 1);
    // 7 per hour: one event every 515 s (rounded up); the window holds one.
    RateLimit seven(RateLimit::Config(7, 1));
    EXPECT_EQ(seven.getInterval(), 515);
    EXPECT_EQ(seven.getLimitPerInterval(), 1);
    // 3600 / 515 is about 6.99, so rounding the interval up costs one of the seven events.
    EXPECT_EQ(seven.maxPerHour(), 6);
}

TEST(RateLimitTest, UnlimitedAndZero) {
    ClockedLimit unlimited(RateLimit::Config(SSTR("unlimited"), true));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(unlimited.belowLimit());
        unlimited.countOneMore();
    }
    EXPECT_EQ(unlimited.timeToWait(), 0);
    EXPECT_EQ(unlimited.maxPerHour(), -1);
    EXPECT_STREQ(unlimited.dbgToString().c_str(), "unlimited,~");
    EXPECT_TRUE(unlimited.safeToDestroy());

    ClockedLimit none(RateLimit::Config(SSTR("0"), true));
    EXPECT_FALSE(none.belowLimit());
    EXPECT_FALSE(none.belowLimit());
    EXPECT_THROW(none.countOneMore(), IllegalStateException);
    try {
        // With a zero rate no wait would ever help, so there is no number to return.
        none.timeToWait();
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "timeToWait invoked for zero maxPerHour");
    }
    EXPECT_EQ(none.maxPerHour(), 0);
    EXPECT_STREQ(none.dbgToString().c_str(), "0/0,0s,~");
}

TEST(RateLimitTest, WindowOpensAtFirstEvent) {
    ClockedLimit limit(RateLimit::Config(SSTR("2/min"), false));
    EXPECT_STREQ(limit.dbgToString().c_str(), "0/2,60s,~");
    EXPECT_TRUE(limit.belowLimit());
    limit.countOneMore();
    BinaryTime end(limit.now + 60);
    EXPECT_EQ(limit.getWindowEnd(), end);
    std::string expected = "1/2,60s," + std::string(end.formatLocal().c_str());
    EXPECT_EQ(std::string(limit.dbgToString().c_str()), expected);
    EXPECT_FALSE(limit.safeToDestroy());

    limit.now += 20;
    EXPECT_TRUE(limit.belowLimit());
    limit.countOneMore();
    EXPECT_EQ(limit.getWindowEnd(), end);  // the second event does not move it
    EXPECT_FALSE(limit.belowLimit());
    // The window ends 60 s after the first event, and 20 s have passed.
    EXPECT_EQ(limit.timeToWait(), 40);
    EXPECT_THROW(limit.countOneMore(), IllegalStateException);

    limit.now += 39;
    EXPECT_FALSE(limit.belowLimit());
    EXPECT_EQ(limit.timeToWait(), 1);
    limit.now += 1;  // the window end itself is over
    EXPECT_TRUE(limit.safeToDestroy());
    EXPECT_EQ(limit.timeToWait(), 0);
    // The old count still shows after the window has ended, since safeToDestroy and timeToWait
    // leave it alone; the belowLimit call below starts over at 0.
    expected = "2/2,60s," + std::string(end.formatLocal().c_str()) + ",~";
    EXPECT_EQ(std::string(limit.dbgToString().c_str()), expected);
    EXPECT_TRUE(limit.belowLimit());
    EXPECT_EQ(limit.getCount(), 0);
    limit.countOneMore();
    EXPECT_EQ(limit.getWindowEnd(), BinaryTime(limit.now + 60));
}

TEST(RateLimitTest, EachYesAllowsOneCount) {
    ClockedLimit limit(RateLimit::Config(SSTR("5/sec"), true));
    EXPECT_TRUE(limit.belowLimit());
    limit.countOneMore();
    try {
        // The single yes was used up by the first count, although 4 of the 5 events are still
        // free.
        limit.countOneMore();
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "belowLimit not checked or false");
    }
    ClockedLimit unlimited(RateLimit::Config::unlimited());
    EXPECT_THROW(unlimited.countOneMore(), IllegalStateException);
}

TEST(RateLimitTest, ReconfigureKeepsWindowOfSameLength) {
    ClockedLimit limit(RateLimit::Config(SSTR("2/min"), false));
    ASSERT_TRUE(limit.belowLimit());
    limit.countOneMore();
    ASSERT_TRUE(limit.belowLimit());
    // configure clears the pending yes.
    limit.configure(RateLimit::Config(SSTR("3/min"), false));
    EXPECT_THROW(limit.countOneMore(), IllegalStateException);
    // The interval is still 60 s, so the counted event survives and the new limit of 3 applies to
    // the same window.
    EXPECT_EQ(limit.getCount(), 1);
    EXPECT_EQ(limit.getLimitPerInterval(), 3);

    limit.configure(RateLimit::Config(SSTR("3/min"), true));  // 15 s windows
    // 180 per hour is 0.75 per 15 s, so the interval grows to 20 s to hold one event. The changed
    // length discards the old window and its count.
    EXPECT_EQ(limit.getInterval(), 20);
    EXPECT_EQ(limit.getCount(), 0);
    EXPECT_TRUE(limit.safeToDestroy());
}

TEST(RateLimitTest, HugeRatesDoNotOverflow) {
    ClockedLimit limit(RateLimit::Config(SSTR("4294967295/sec,1w"), true));
    EXPECT_EQ(limit.getInterval(), 604800);
    // The computed count exceeds the 32-bit range and is capped. The window lasts 168 hours, hence
    // the division below.
    EXPECT_EQ(limit.getLimitPerInterval(), INT32_MAX);
    EXPECT_EQ(limit.maxPerHour(), INT32_MAX / 168);
    EXPECT_TRUE(limit.belowLimit());
    limit.countOneMore();

    RateLimit tiny(RateLimit::Config(1e-300, 1));
    // One event would take longer than the largest interval, so the capped window holds none.
    EXPECT_EQ(tiny.getInterval(), INT32_MAX);
    EXPECT_EQ(tiny.getLimitPerInterval(), 0);
    RateLimit wide(RateLimit::Config(SSTR("1/hr,4294967295s"), true));
    EXPECT_EQ(wide.getInterval(), INT32_MAX);
    // The interval is capped here as well, and 2147483647 / 3600 rounds down to 596523.
    EXPECT_EQ(wide.getLimitPerInterval(), 596523);
}

}  // namespace
