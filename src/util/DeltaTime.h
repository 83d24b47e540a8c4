/*
 * Represents an elapsed time as a single unsigned tick count, so adding and comparing are plain
 * integer operations. The factories scale larger units up to ticks, and the accessors divide back
 * down, dropping any fraction.
 */
#pragma once

#include <compare>
#include <cstdint>

// Declared only, so code that calls format() must include lang/String.h itself.
class String;

// A non-negative interval in units of 100 nanoseconds.
class DeltaTime {
public:
    static constexpr uint64_t ONE_MILLISECOND = 10000ULL;
    static constexpr uint64_t ONE_SECOND = 10000000ULL;
    static constexpr uint64_t ONE_MINUTE = 600000000ULL;
    static constexpr uint64_t ONE_HOUR = 36000000000ULL;
    static constexpr uint64_t ONE_DAY = 864000000000ULL;

    // Flags of format().
    enum {
        // Each flag is a separate bit, so they combine with |; 2 | 4 asks for hours and seconds.
        ShowDays = 1,
        ShowHours = 2,
        ShowSeconds = 4,
        ShowMilliseconds = 8,
    };

    constexpr DeltaTime() : _value(0) {}
    // Explicit, so a bare number of seconds cannot silently turn into a tick count.
    constexpr explicit DeltaTime(uint64_t hundredsNanoseconds) : _value(hundredsNanoseconds) {}

    static constexpr DeltaTime fromHundredsNanoseconds(uint64_t n) { return DeltaTime(n); }
    // msec and seconds must not be negative (AssertionError otherwise).
    static DeltaTime fromMilliseconds(int64_t msec);
    static DeltaTime fromSeconds(int64_t seconds);

    constexpr uint64_t hundredsNanoseconds() const { return _value; }
    // Rounds down: 19999 ticks give 1. The result fits in 32 bits for intervals of up to
    // 2147483647 ms, a little under 25 days.
    constexpr int32_t milliseconds() const { return static_cast<int32_t>(_value / ONE_MILLISECOND); }
    constexpr int32_t seconds() const { return static_cast<int32_t>(_value / ONE_SECOND); }

    // Clock-like text: 1 days, 2 always hours, 4 seconds, 8 milliseconds (with 4).
    String format(int flags) const;

    constexpr DeltaTime& operator+=(const DeltaTime& other) { _value += other._value; return *this; }
    // The left operand is taken by value, so += changes a copy and not the caller's interval.
    friend constexpr DeltaTime operator+(DeltaTime a, const DeltaTime& b) { return a += b; }
    friend constexpr bool operator==(const DeltaTime&, const DeltaTime&) = default;
    friend constexpr auto operator<=>(const DeltaTime&, const DeltaTime&) = default;

private:
    uint64_t _value;
};
