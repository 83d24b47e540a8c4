#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "util/DeltaTime.h"

class String;
class StringDsc;
class CString;
class StringParser;
struct NumericTime;

// A point in time: whole seconds since 1970-01-01 00:00:00 UTC.
// 0 means "not set", 0x7FFFFFFF means "never".
class BinaryTime {
public:
    static const BinaryTime _timeTOrigin;                    // the epoch
    static constexpr int64_t _infiniteValue = 0x7FFFFFFF;
    static constexpr uint64_t _timeTOrigin64 = 116444736000000000ULL;  // 1601..1970 in 100 ns

    constexpr BinaryTime() : _value(0) {}
    constexpr explicit BinaryTime(int64_t seconds) : _value(seconds) {}

    // Clock.
    static BinaryTime now() {
        if (_fakeTimeSet.load(std::memory_order_acquire))
            return BinaryTime(_fakeTime.load(std::memory_order_relaxed));
        return nowDisregardingFakeTime();
    }
    // The fine clock, as the spool's receipt stamps use: the coarse clock of
    // time() may still show the previous second.
    static BinaryTime nowDisregardingFakeTime() {
        struct timespec ts;
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return BinaryTime(static_cast<int64_t>(ts.tv_sec));
    }
    static BinaryTime nowPlusSeconds(int32_t n) { BinaryTime t = now(); t += n; return t; }
    static void setFakeTime(const BinaryTime& t);
    static void setFakeLocalTime(const StringDsc& text);
    static void clearFakeTime();
    static bool isFakeTimeSet() { return _fakeTimeSet.load(std::memory_order_acquire); }
    // Current time as 100 ns units since 1601-01-01 UTC (ignores the fake time).
    static uint64_t hiresTimestamp();

    // Construction and conversion.
    static constexpr BinaryTime zero() { return BinaryTime(0); }
    static constexpr BinaryTime infinite() { return BinaryTime(_infiniteValue); }
    static constexpr BinaryTime fromTimet(time_t t) { return BinaryTime(static_cast<int64_t>(t)); }
    time_t getTimet() const;  // limited to 0x7FFFFFFF; the infinite value is refused
    static BinaryTime fromLocal(const NumericTime& nt);
    static BinaryTime fromUtc(const NumericTime& nt);
    constexpr uint64_t toHiresTimestamp() const {
        return static_cast<uint64_t>(_value) * 10000000ULL + _timeTOrigin64;
    }
    static constexpr BinaryTime fromHiresTimestamp(uint64_t stamp) {
        return BinaryTime(static_cast<int64_t>((stamp - _timeTOrigin64) / 10000000ULL));
    }
    constexpr int64_t getValue() const { return _value; }

    // Comparison and arithmetic.
    constexpr bool isZero() const { return _value == 0; }
    constexpr bool isInfinite() const { return _value == _infiniteValue; }
    // Difference in seconds; values above 0x7FFFFFFF (unsigned) count as 0x7FFFFFFF.
    constexpr int32_t compareTo(const BinaryTime& other) const {
        return static_cast<int32_t>(limited(_value) - limited(other._value));
    }
    constexpr BinaryTime& operator+=(int32_t seconds) { _value += seconds; return *this; }
    constexpr BinaryTime& operator-=(int32_t seconds) { _value -= seconds; return *this; }
    constexpr BinaryTime& operator+=(const DeltaTime& delta) { _value += delta.seconds(); return *this; }
    // The interval from t2 to t1; t1 must not be earlier than t2.
    friend DeltaTime operator-(const BinaryTime& t1, const BinaryTime& t2);

    friend constexpr bool operator==(const BinaryTime& a, const BinaryTime& b) { return a._value == b._value; }
    friend constexpr bool operator<(const BinaryTime& a, const BinaryTime& b) { return a.compareTo(b) < 0; }
    friend constexpr bool operator>(const BinaryTime& a, const BinaryTime& b) { return a.compareTo(b) > 0; }
    friend constexpr bool operator<=(const BinaryTime& a, const BinaryTime& b) { return a.compareTo(b) <= 0; }
    friend constexpr bool operator>=(const BinaryTime& a, const BinaryTime& b) { return a.compareTo(b) >= 0; }

    // Texts.
    String formatLocal() const;               // YYYY-MM-DD HH:MM:SS, or "infinite"
    String formatUtc() const;                 // the same in UTC
    String formatLocalWithTimeZone() const;   // YYYY-MM-DD HH:MM:SS+hhmm
    static BinaryTime parseLocal(const StringDsc& text);  // YYYY-MM-DD HH:MM:SS, local time
    static BinaryTime parse(const StringDsc& text);       // YYYY-MM-DD HH:MM:SS and a zone (Z, +hh[[:]mm], -hh[[:]mm])

private:
    static constexpr int64_t limited(int64_t v) {
        return static_cast<uint64_t>(v) > static_cast<uint64_t>(_infiniteValue) ? _infiniteValue : v;
    }

    int64_t _value;

    static std::atomic<bool> _fakeTimeSet;
    static std::atomic<int64_t> _fakeTime;
};

inline constexpr BinaryTime BinaryTime::_timeTOrigin{0};
