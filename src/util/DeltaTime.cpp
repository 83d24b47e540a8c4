/*
 * Builds intervals from checked signed counts and renders them as clock text, peeling off the
 * largest unit first and carrying the remainder down.
 */
#include "util/DeltaTime.h"

#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/String.h"

DeltaTime DeltaTime::fromMilliseconds(int64_t msec) {
    OV_ASSERT_MSG(msec >= 0, "msec=%lld", static_cast<long long>(msec));
    return DeltaTime(static_cast<uint64_t>(msec) * ONE_MILLISECOND);
}

DeltaTime DeltaTime::fromSeconds(int64_t seconds) {
    OV_ASSERT_MSG(seconds >= 0, "seconds=%lld", static_cast<long long>(seconds));
    // The largest 32-bit count, 0x7FFFFFFF seconds, becomes 21474836470000000 units and fits
    // easily.
    return DeltaTime(static_cast<uint64_t>(seconds) * ONE_SECOND);
}

String DeltaTime::format(int flags) const {
    String text;
    uint64_t rest = _value;
    if (flags & ShowDays) {
        Format(text, "%3llu", static_cast<unsigned long long>(rest / ONE_DAY));
        rest %= ONE_DAY;
    }
    uint64_t hours = rest / ONE_HOUR;
    rest %= ONE_HOUR;
    // Hours that are not zero appear even without a flag, so the minutes field stays below 60:
    // 3660 seconds with ShowSeconds gives hour 1, then 01:00.
    if ((flags & (ShowDays | ShowHours)) || hours != 0) {
        Format(text, (flags & ShowDays) ? " %2llu:" : "%3llu:", static_cast<unsigned long long>(hours));
    }
    // Units that are not shown are cut off, not rounded: 119 seconds without ShowSeconds ends in
    // 01.
    Format(text, "%02llu", static_cast<unsigned long long>(rest / ONE_MINUTE));
    rest %= ONE_MINUTE;
    if (flags & ShowSeconds) {
        Format(text, ":%02llu", static_cast<unsigned long long>(rest / ONE_SECOND));
        rest %= ONE_SECOND;
        if (flags & ShowMilliseconds)
            Format(text, ".%03llu", static_cast<unsigned long long>(rest / ONE_MILLISECOND));
    }
    return text;
}
