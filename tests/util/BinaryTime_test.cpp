/*
 * Checks a time value counted in whole seconds: its special values, comparison, arithmetic,
 * high-resolution stamps, clock override, and conversion to and from text. Most tests go through
 * tables or single expectations, and refused input is checked by catching the exception and
 * comparing its exact message. The override is shared by the whole process, so every test here
 * runs in a fixture that clears it afterwards. Tests whose results depend on the local zone first
 * create a TimeZoneGuard, and their expected texts hold only under the zone given to it.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <string>

#include "NumericTime_tzguard.h"
#include "lang/Exception.h"
#include "lang/String.h"
#include "util/BinaryTime.h"
#include "util/NumericTime.h"

namespace {

// Builds the copy from pointer and length, so the comparison covers the whole string and does not
// stop at a zero byte.
std::string str(const String& s) { return std::string(s.pointer, s.length); }

// Leaves the clock override as it found it (unset).
class BinaryTimeTest : public ::testing::Test {
protected:
    // GoogleTest calls this also when a test ends early through FAIL() or an exception, so an
    // override set by one test cannot reach the next.
    void TearDown() override { BinaryTime::clearFakeTime(); }
};

TEST_F(BinaryTimeTest, SpecialValuesAndConstants) {
    EXPECT_TRUE(BinaryTime().isZero());
    EXPECT_TRUE(BinaryTime::zero().isZero());
    EXPECT_TRUE(BinaryTime::infinite().isInfinite());
    EXPECT_EQ(BinaryTime::infinite().getValue(), 2147483647);
    EXPECT_EQ(BinaryTime::_timeTOrigin, BinaryTime::zero());
    EXPECT_EQ(BinaryTime::_infiniteValue, 0x7FFFFFFF);
    EXPECT_EQ(BinaryTime::_timeTOrigin64, 116444736000000000ULL);
    // One past the infinite value is not infinite by this test, although compareTo() treats the
    // two as equal.
    EXPECT_FALSE(BinaryTime(0x80000000LL).isInfinite());
    EXPECT_EQ(BinaryTime::fromTimet(1300182067).getValue(), 1300182067);
}

TEST_F(BinaryTimeTest, CompareToLimitsValues) {
    // Values outside 0 to 0x7FFFFFFF count as infinite before the subtraction, which keeps the
    // result within 32 bits. For {-1, 100} the -1 becomes 0x7FFFFFFF and the result is 2147483547;
    // for {0, -5} the second operand is raised and the result is -0x7FFFFFFF.
    struct {
        int64_t a, b;
        int32_t expected;
    } cases[] = {
        {10, 3, 7},
        {3, 10, -7},
        {5, 5, 0},
        {0x80000000LL, 0x7FFFFFFF, 0},
        {-1, 0x7FFFFFFF, 0},
        {-1, 100, 0x7FFFFFFF - 100},
        {0, -5, -0x7FFFFFFF},
        {0x7FFFFFFF, 0, 0x7FFFFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BinaryTime(c.a).compareTo(BinaryTime(c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_TRUE(BinaryTime(3) < BinaryTime(4));
    EXPECT_TRUE(BinaryTime(-1) > BinaryTime(4));
    // Both sides are limited to 0x7FFFFFFF and compare as equal, so <= holds although the left
    // value is larger by one.
    EXPECT_TRUE(BinaryTime(0x80000000LL) <= BinaryTime::infinite());
}

TEST_F(BinaryTimeTest, GetTimet) {
    EXPECT_EQ(BinaryTime(1234).getTimet(), 1234);
    // Negative values and values too large for 32 bits are returned as 0x7FFFFFFF. Only the exact
    // infinite value is refused, by the assertion below.
    EXPECT_EQ(BinaryTime(-5).getTimet(), 0x7FFFFFFF);
    EXPECT_EQ(BinaryTime(0x100000000LL).getTimet(), 0x7FFFFFFF);
    try {
        BinaryTime::infinite().getTimet();
        FAIL() << "no exception";
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.getMessage().pointer, "`!isInfinite()' false");
        EXPECT_STREQ(e.getFile(), "src/util/BinaryTime.cpp");
    }
}

TEST_F(BinaryTimeTest, HiresStamps) {
    // A stamp counts units of 100 nanoseconds, 10000000 to the second, on top of the origin
    // 116444736000000000. Second 1 therefore gives 116444736010000000, and converting back drops
    // any part of a second: 19999999 units past the origin is still second 1.
    EXPECT_EQ(BinaryTime(1).toHiresTimestamp(), 116444736010000000ULL);
    EXPECT_EQ(BinaryTime::fromHiresTimestamp(116444736019999999ULL).getValue(), 1);
    EXPECT_EQ(BinaryTime::fromHiresTimestamp(116444736000000010ULL).getValue(), 0);

    BinaryTime::setFakeTime(BinaryTime(1000));  // ignored by the stamp
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    uint64_t stamp = BinaryTime::hiresTimestamp();
    gettimeofday(&after, nullptr);
    // Repeats the conversion independently: a microsecond is 10 units. The readings taken before
    // and after the call then bracket the stamp.
    auto toStamp = [](const timeval& tv) {
        return uint64_t(tv.tv_sec) * 10000000 + uint64_t(tv.tv_usec) * 10 + 116444736000000000ULL;
    };
    EXPECT_GE(stamp, toStamp(before));
    EXPECT_LE(stamp, toStamp(after));
    // The clock is read in microseconds and the origin is a multiple of 10, so the last decimal
    // digit of a stamp is 0.
    EXPECT_EQ(stamp % 10, 0u);
}

TEST_F(BinaryTimeTest, Arithmetic) {
    BinaryTime t(100);
    t += 5;
    EXPECT_EQ(t.getValue(), 105);
    t -= 10;
    EXPECT_EQ(t.getValue(), 95);
    // Only the whole seconds of the interval are added: 1900 ms moves 95 to 96, not to 97.
    t += DeltaTime::fromMilliseconds(1900);
    EXPECT_EQ(t.getValue(), 96);

    DeltaTime d = BinaryTime(130) - BinaryTime(100);
    EXPECT_EQ(d.seconds(), 30);
    EXPECT_EQ((BinaryTime(7) - BinaryTime(7)).hundredsNanoseconds(), 0u);
    // Subtraction requires the left time not to be the earlier one. The message carries the result
    // of compareTo(), here 95 - 100 = -5.
    try {
        (void)(BinaryTime(95) - BinaryTime(100));
        FAIL() << "no exception";
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.getMessage().pointer, "`t1.compareTo(t2) >= 0' false; compare=-5");
        EXPECT_STREQ(e.getFile(), "src/util/BinaryTime.cpp");
    }
    // The interval is the plain difference of the values, also beyond the
    // infinite value, where compareTo no longer tells them apart.
    EXPECT_EQ((BinaryTime::infinite() - BinaryTime(1300182067)).seconds(), 0x7FFFFFFF - 1300182067);
    // The left side compares as 0x7FFFFFFF and passes the order check, but the interval is taken
    // from the unlimited values: 0x100000000 seconds, which needs more than 32 bits.
    EXPECT_EQ((BinaryTime(0x100000005LL) - BinaryTime(5)).hundredsNanoseconds(),
              0x100000000ULL * DeltaTime::ONE_SECOND);
    // compareTo() gives 0 here, which the order check accepts, and the plain difference is 1.
    EXPECT_EQ((BinaryTime(0x80000000LL) - BinaryTime::infinite()).seconds(), 1);
    // A negative value passes the order check (it counts as infinite) but not
    // the interval's own.
    try {
        (void)(BinaryTime(-1) - BinaryTime(100));
        FAIL() << "no exception";
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.getMessage().pointer, "`seconds >= 0' false; seconds=-101");
        EXPECT_STREQ(e.getFile(), "src/util/DeltaTime.cpp");
    }
}

TEST_F(BinaryTimeTest, ClockOverride) {
    EXPECT_FALSE(BinaryTime::isFakeTimeSet());
    // A lower bound from the system clock, used again below to tell real readings from the
    // override, which lies in 2011.
    time_t before = time(nullptr);
    BinaryTime now = BinaryTime::now();
    EXPECT_GE(now.getValue(), before);
    EXPECT_LE(now.getValue(), time(nullptr));

    BinaryTime::setFakeTime(BinaryTime(1300182067));
    EXPECT_EQ(BinaryTime::now().getValue(), 1300182067);
    // The offset is applied to the override, not to the system clock, and may be negative:
    // 1300182067 - 67 = 1300182000.
    EXPECT_EQ(BinaryTime::nowPlusSeconds(-67).getValue(), 1300182000);
    EXPECT_GE(BinaryTime::nowDisregardingFakeTime().getValue(), before);

    {
        // POSIX zone strings count positive to the west, so CET-1 is one hour east of UTC.
        // 09:41:07 local is then 08:41:07 UTC, 3600 seconds less than the same text read as UTC.
        TimeZoneGuard tz("CET-1");
        BinaryTime::setFakeLocalTime(SSTR("2011-03-15 09:41:07"));
        EXPECT_EQ(BinaryTime::now().getValue(), 1300182067 - 3600);
        // A failed parse leaves the override unchanged.
        EXPECT_THROW(BinaryTime::setFakeLocalTime(SSTR("2011-03-15")), ParseException);
        EXPECT_EQ(BinaryTime::now().getValue(), 1300182067 - 3600);
    }
    BinaryTime::clearFakeTime();
    EXPECT_FALSE(BinaryTime::isFakeTimeSet());
    EXPECT_GE(BinaryTime::now().getValue(), before);
}

TEST_F(BinaryTimeTest, FormatTexts) {
    // Five and a half hours west of UTC, so 09:41:07 UTC becomes 04:11:07 and the epoch falls on
    // the evening of the day before.
    TimeZoneGuard tz("<-0530>5:30");
    EXPECT_EQ(str(BinaryTime::infinite().formatLocal()), "infinite");
    EXPECT_EQ(str(BinaryTime::infinite().formatUtc()), "infinite");
    EXPECT_EQ(str(BinaryTime::zero().formatUtc()), "1970-01-01 00:00:00");
    EXPECT_EQ(str(BinaryTime::zero().formatLocal()), "1969-12-31 18:30:00");
    EXPECT_EQ(str(BinaryTime(1300182067).formatUtc()), "2011-03-15 09:41:07");
    EXPECT_EQ(str(BinaryTime(1300182067).formatLocal()), "2011-03-15 04:11:07");
    EXPECT_EQ(str(BinaryTime(1300182067).formatLocalWithTimeZone()), "2011-03-15 04:11:07-0530");
    // Unlike the two plain formatters, this one has no word for the infinite value and prints it
    // as an ordinary instant: 2038-01-19 03:14:07 UTC less 5:30.
    EXPECT_EQ(str(BinaryTime::infinite().formatLocalWithTimeZone()), "2038-01-18 21:44:07-0530");
    {
        TimeZoneGuard utc("UTC0");
        EXPECT_EQ(str(BinaryTime(1300182067).formatLocalWithTimeZone()), "2011-03-15 09:41:07+0000");
    }
    {
        TimeZoneGuard far("<+14>-14");
        EXPECT_EQ(str(BinaryTime(1300182067).formatLocalWithTimeZone()), "2011-03-15 23:41:07+1400");
    }
}

TEST_F(BinaryTimeTest, LocalConversionNormalises) {
    TimeZoneGuard tz("EST5EDT,M3.2.0,M11.1.0");
    // Day 31 of February passes the parse and is normalised by the C library.
    BinaryTime t = BinaryTime::parseLocal(SSTR("2010-02-31 00:00:00"));
    // February 2010 has 28 days, so day 31 runs three days into March.
    EXPECT_EQ(str(t.formatLocal()), "2010-03-03 00:00:00");
    // Summer time is decided by the C library.
    EXPECT_EQ(BinaryTime::parseLocal(SSTR("2010-07-01 12:00:00")).getValue(), 1278000000);
    // Noon is 17:00 UTC in winter, five hours off, but 16:00 UTC in the July case above, four
    // hours off.
    EXPECT_EQ(BinaryTime::parseLocal(SSTR("2010-01-01 12:00:00")).getValue(), 1262365200);
    NumericTime utc = NumericTime::toUtc(BinaryTime(1300182067));
    EXPECT_EQ(BinaryTime::fromUtc(utc).getValue(), 1300182067);
}

// Local times around changes of the offset: a skipped time lands after the
// change, a repeated one on its first instant, and every other local time
// read back gives the instant it came from.
TEST_F(BinaryTimeTest, LocalConversionAroundOffsetChanges) {
    {
        // Clocks go from 02:00 to 03:00 in March and from 03:00 back to 02:00 in October. The
        // skipped 02:30 therefore shares its instant with 03:30, while 02:30 and 03:30 in October
        // lie 7200 seconds apart, because the repeated hour is between them.
        TimeZoneGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
        const struct {
            const char* local;
            int64_t expected;
        } cases[] = {
            {"2025-03-30 01:30:00", 1743294600},  // before the change, +0100
            {"2025-03-30 02:30:00", 1743298200},  // skipped: 03:30 +0200
            {"2025-03-30 03:30:00", 1743298200},  // after the change, +0200
            {"2025-10-26 01:30:00", 1761435000},  // +0200
            {"2025-10-26 02:30:00", 1761438600},  // repeated: its first instant, +0200
            {"2025-10-26 03:30:00", 1761445800},  // +0100
        };
        for (const auto& c : cases)
            EXPECT_EQ(BinaryTime::parseLocal(CString(c.local)).getValue(), c.expected) << c.local;
    }
    // The zones cover both hemispheres, offsets with a half hour, a summer time shift of only 30
    // minutes, and zones without summer time.
    for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "ACST-9:30ACDT,M10.1.0,M4.1.0/3",
                             "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "IST-5:30", "UTC0"}) {
        TimeZoneGuard tz(zone);
        int wrong = 0;
        // Walks 366 days from 2025-01-01 00:00 UTC in quarter hours, fine enough to land inside
        // every changed hour. The count of wrong results ends the walk after five, so that a
        // broken zone does not flood the output.
        for (int64_t s = 1735689600; s < 1735689600 + 366 * 86400 && wrong < 5; s += 900) {
            NumericTime local = NumericTime::toLocal(BinaryTime(s));
            int64_t back = BinaryTime::fromLocal(local).getValue();
            // Only the second pass of a repeated hour reads back as its first.
            bool repeated = back < s && str(NumericTime::toLocal(BinaryTime(back)).format()) == str(local.format());
            // An earlier result is accepted only when it shows the same local text. In the first
            // zone 1761442200 is the second 02:30 and reads back as 1761438600, the first one. A
            // later result is always an error.
            if (back != s && !repeated) {
                ADD_FAILURE() << zone << " @" << s << " -> " << back;
                ++wrong;
            }
        }
    }
}

TEST_F(BinaryTimeTest, ParseWithZone) {
    // The offset is subtracted to reach UTC: +0100 takes 3600 off, and -0530 adds 5 * 3600 + 30 *
    // 60 = 19800. Text after a complete zone is ignored, but the zone must follow the seconds
    // directly, and a third digit without a fourth, as in +010, is an error.
    struct {
        const char* text;
        int64_t expected;  // -1: error
        const char* message;
    } cases[] = {
        {"2011-03-15 09:41:07+0100", 1300182067 - 3600, nullptr},
        {"2011-03-15 09:41:07+01:00", 1300182067 - 3600, nullptr},
        {"2011-03-15 09:41:07-02", 1300182067 + 7200, nullptr},
        {"2011-03-15 09:41:07Z", 1300182067, nullptr},
        {"2011-03-15 09:41:07Z trailing", 1300182067, nullptr},
        {"2011-03-15 09:41:07-0530xyz", 1300182067 + 19800, nullptr},
        {"2011-03-15 09:41:07+01:", 1300182067 - 3600, nullptr},
        {"2011-03-15 09:41:07", -1,
         "error parsing time \"2011-03-15 09:41:07\": invalid or missing time zone"},
        {"2011-03-15 09:41:07 +0100", -1,
         "error parsing time \"2011-03-15 09:41:07 +0100\": invalid or missing time zone"},
        {"2011-03-15 09:41:07+1", -1, "error parsing time \"2011-03-15 09:41:07+1\": error in time zone"},
        {"2011-03-15 09:41:07+01 ", -1, "error parsing time \"2011-03-15 09:41:07+01 \": error in time zone"},
        {"2011-03-15 09:41:07+010", -1, "error parsing time \"2011-03-15 09:41:07+010\": error in time zone"},
        {"2011-03-15 09:41:07+x", -1, "error parsing time \"2011-03-15 09:41:07+x\": error in time zone"},
        {"2011-03-15 24:41:07Z", -1, "error parsing time \"2011-03-15 24:41:07Z\": hours (24) out of range"},
        {"2011-03-15T09:41:07Z", -1, "error parsing time \"2011-03-15T09:41:07Z\": syntax error"},
        {"", -1, "error parsing time \"\": number missing"},
    };
    for (const auto& c : cases) {
        try {
            BinaryTime t = BinaryTime::parse(StringDsc(c.text));
            EXPECT_EQ(t.getValue(), c.expected) << c.text;
            // A case with a message must not get here. One that parses by mistake is reported, and
            // the loop goes on to the next case.
            EXPECT_EQ(c.message, nullptr) << c.text;
        } catch (const ParseException& e) {
            ASSERT_NE(c.message, nullptr) << c.text << ": " << e.what();
            EXPECT_STREQ(e.getMessage().pointer, c.message);
        }
    }
}

TEST_F(BinaryTimeTest, ParseLocalMessages) {
    try {
        // A local time takes no zone, so even a Z is refused as extra text, where parse() demands
        // one.
        BinaryTime::parseLocal(SSTR("2011-03-15 09:41:07Z"));
        FAIL() << "no exception";
    } catch (const ParseException& e) {
        EXPECT_STREQ(e.getMessage().pointer,
                     "Error parsing timestamp \"2011-03-15 09:41:07Z\": extraneous data after timestamp");
    }
}

}  // namespace
