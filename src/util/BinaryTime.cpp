#include "util/BinaryTime.h"

#include <sys/time.h>

#include <ctime>

#include "lang/Exception.h"
#include "lang/String.h"
#include "lang/StringParser.h"
#include "util/NumericTime.h"

std::atomic<bool> BinaryTime::_fakeTimeSet{false};
std::atomic<int64_t> BinaryTime::_fakeTime{0};

void BinaryTime::setFakeTime(const BinaryTime& t) {
    _fakeTime.store(t._value, std::memory_order_relaxed);
    _fakeTimeSet.store(true, std::memory_order_release);
}

void BinaryTime::setFakeLocalTime(const StringDsc& text) { setFakeTime(parseLocal(text)); }

void BinaryTime::clearFakeTime() { _fakeTimeSet.store(false, std::memory_order_release); }

uint64_t BinaryTime::hiresTimestamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 10000000ULL + static_cast<uint64_t>(tv.tv_usec) * 10ULL +
           _timeTOrigin64;
}

time_t BinaryTime::getTimet() const {
    OV_ASSERT(!isInfinite());
    return static_cast<time_t>(limited(_value));
}

namespace {

// Seconds east of UTC in force at t. localtime_r reads the zone once and is
// reentrant, unlike mktime, which looks at the zone again on every call.
long localOffset(time_t t) {
    struct tm tmv;
    if (!localtime_r(&t, &tmv))
        return 0;
    return tmv.tm_gmtoff;
}

}  // namespace

// The broken-down time is read as UTC, then moved by the offset in force:
// the offsets a day before and a day after bracket a change of the offset.
// In a repeated hour the earlier instant is taken; a time skipped by a change
// is read with the offset before it (so it lands after the change).
BinaryTime BinaryTime::fromLocal(const NumericTime& nt) {
    struct tm tmv;
    nt.toTm(tmv);
    time_t wall = timegm(&tmv);
    if (wall == static_cast<time_t>(-1))
        return BinaryTime(-1);
    const long before = localOffset(wall - 86400);
    const long found = localOffset(wall - before);
    if (found == before)
        return BinaryTime(static_cast<int64_t>(wall - before));
    const long after = localOffset(wall + 86400);
    if (localOffset(wall - after) == after)
        return BinaryTime(static_cast<int64_t>(wall - after));
    if (localOffset(wall - found) == found)
        return BinaryTime(static_cast<int64_t>(wall - found));
    return BinaryTime(static_cast<int64_t>(wall - before));
}

BinaryTime BinaryTime::fromUtc(const NumericTime& nt) {
    struct tm tmv;
    nt.toTm(tmv);
    tmv.tm_isdst = 0;
    return BinaryTime(static_cast<int64_t>(timegm(&tmv)));
}

DeltaTime operator-(const BinaryTime& t1, const BinaryTime& t2) {
    OV_ASSERT_MSG(t1.compareTo(t2) >= 0, "compare=%d", t1.compareTo(t2));
    // Subtracted without signed overflow; a negative difference (possible only
    // with values beyond the infinite one) is refused by fromSeconds.
    return DeltaTime::fromSeconds(static_cast<int64_t>(static_cast<uint64_t>(t1._value) -
                                                       static_cast<uint64_t>(t2._value)));
}

String BinaryTime::formatLocal() const {
    if (isInfinite())
        return String(SSTR("infinite"));
    return NumericTime::toLocal(*this).format();
}

String BinaryTime::formatUtc() const {
    if (isInfinite())
        return String(SSTR("infinite"));
    return NumericTime::toUtc(*this).format();
}

String BinaryTime::formatLocalWithTimeZone() const {
    NumericTime nt = NumericTime::toLocal(*this);
    String text = nt.format();
    text.append(nt.formatZoneOffset());
    return text;
}

BinaryTime BinaryTime::parseLocal(const StringDsc& text) { return fromLocal(NumericTime::parse(text)); }

namespace {

int zoneDigit(StringParser& parser) {
    char c = parser.current();
    if (parser.atEnd() || c < '0' || c > '9')
        throw ParseException(SSTR("error in time zone"));
    parser.advance();
    return c - '0';
}

}  // namespace

BinaryTime BinaryTime::parse(const StringDsc& text) {
    try {
        StringParser parser(text);
        BinaryTime t = fromUtc(NumericTime::parse(parser));
        char sign = parser.current();
        if (parser.atEnd() || (sign != '+' && sign != '-' && sign != 'Z'))
            throw ParseException(SSTR("invalid or missing time zone"));
        parser.advance();
        if (sign == 'Z')
            return t;
        int hours = zoneDigit(parser) * 10;
        hours += zoneDigit(parser);
        parser.skipChar(':');
        int minutes = 0;
        if (!parser.atEnd()) {
            minutes = zoneDigit(parser) * 10;
            minutes += zoneDigit(parser);
        }
        int32_t offset = hours * 3600 + minutes * 60;
        if (sign == '+')
            t -= offset;
        else
            t += offset;
        return t;
    } catch (const ParseException& e) {
        String message(SSTR("error parsing time \""));
        message.append(text).append(SSTR("\": ")).append(e.getMessage());
        throw ParseException(message);
    }
}
