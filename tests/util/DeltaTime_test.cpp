/*
 * Checks an interval held as an unsigned count of 100-nanosecond units: conversion between units,
 * formatting under flags, and refusal of negative input. Expected values are built from the unit
 * constants, which the first test pins to plain numbers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lang/Exception.h"
#include "lang/String.h"
#include "util/DeltaTime.h"

namespace {

constexpr uint64_t ms = DeltaTime::ONE_MILLISECOND;
constexpr uint64_t sec = DeltaTime::ONE_SECOND;
constexpr uint64_t min = DeltaTime::ONE_MINUTE;
constexpr uint64_t hour = DeltaTime::ONE_HOUR;
constexpr uint64_t day = DeltaTime::ONE_DAY;

TEST(DeltaTimeTest, Units) {
    EXPECT_EQ(ms, 10000u);
    EXPECT_EQ(sec, 10000000u);
    EXPECT_EQ(min, 600000000u);
    EXPECT_EQ(hour, 36000000000u);
    EXPECT_EQ(day, 864000000000u);

    DeltaTime d = DeltaTime::fromMilliseconds(1500);
    // Whole seconds are cut, not rounded: 15000000 units are 1.5 seconds and give 1, as do
    // 19999999 units further down.
    EXPECT_EQ(d.seconds(), 1);
    EXPECT_EQ(d.milliseconds(), 1500);
    EXPECT_EQ(d.hundredsNanoseconds(), 15000000u);
    EXPECT_EQ(DeltaTime::fromSeconds(7).hundredsNanoseconds(), 70000000u);
    EXPECT_EQ(DeltaTime::fromHundredsNanoseconds(19999999).seconds(), 1);
    EXPECT_EQ(DeltaTime().hundredsNanoseconds(), 0u);
    EXPECT_EQ(DeltaTime(5).hundredsNanoseconds(), 5u);
}

TEST(DeltaTimeTest, FormatTable) {
    // Bit 1 shows days, 2 hours, 4 seconds, and 8 milliseconds, the last only together with 4.
    // Hours also appear unasked when they are not zero, and without the day field they run past
    // 23, so 26 hours print as 26. Smaller parts are dropped: 9999 units are just under a
    // millisecond and leave .089 unchanged.
    struct {
        uint64_t value;
        int flags;
        const char* expected;
    } cases[] = {
        {1 * day + 2 * hour + 3 * min + 4 * sec, 7, "  1  2:03:04"},
        {59 * sec, 7, "  0  0:00:59"},
        {1234 * day + 23 * hour + 59 * min + 59 * sec + 999 * ms, 7, "1234 23:59:59"},
        {1500 * ms, 12, "00:01.500"},
        {2 * hour + 5 * min + 7 * sec + 89 * ms + 9999, 12, "  2:05:07.089"},
        {3 * min + 20 * sec, 0, "03"},
        {26 * hour + 3 * min, 0, " 26:03"},
        {3 * min + 20 * sec, 2, "  0:03"},
        {3 * min + 20 * sec, 4, "03:20"},
        {3 * min + 20 * sec + 5 * ms, 8, "03"},
        {1 * day + 5 * min, 1, "  1  0:05"},
        {1 * day + 5 * min, 5, "  1  0:05:00"},
        {0, 15, "  0  0:00:00.000"},
        {125 * hour, 6, "125:00:00"},
    };
    for (const auto& c : cases) {
        String text = DeltaTime(c.value).format(c.flags);
        EXPECT_EQ(std::string(text.pointer, text.length), c.expected) << c.value << " flags " << c.flags;
    }
}

TEST(DeltaTimeTest, NegativeArgumentsAreRefused) {
    // The large values guard the width of the parameters: -4294967296 cut to 32 bits would be 0
    // and pass the check.
    struct {
        std::function<void()> make;
        const char* message;
    } cases[] = {
        {[] { DeltaTime::fromMilliseconds(-5); }, "`msec >= 0' false; msec=-5"},
        {[] { DeltaTime::fromMilliseconds(-5000000000LL); }, "`msec >= 0' false; msec=-5000000000"},
        {[] { DeltaTime::fromSeconds(-1); }, "`seconds >= 0' false; seconds=-1"},
        {[] { DeltaTime::fromSeconds(-4294967296LL); }, "`seconds >= 0' false; seconds=-4294967296"},
    };
    for (const auto& c : cases) {
        try {
            c.make();
            // Does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "no exception: " << c.message;
        } catch (const AssertionError& e) {
            EXPECT_STREQ(e.getMessage().pointer, c.message);
            EXPECT_STREQ(e.getFile(), "src/util/DeltaTime.cpp");
        }
    }
    // Zero is the lowest accepted value.
    EXPECT_EQ(DeltaTime::fromSeconds(0).hundredsNanoseconds(), 0u);
    EXPECT_EQ(DeltaTime::fromMilliseconds(0).hundredsNanoseconds(), 0u);
}

}  // namespace
