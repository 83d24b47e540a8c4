/*
 * Turns a rate setting into a number of events per time window and counts events against it. A
 * Config holds events per hour and a granularity in seconds, and configure() derives the window
 * from them. Callers ask belowLimit() and, if it allows the event, call countOneMore(). The
 * _checked flag ties the two calls together, so one permission covers one event.
 */
#include "util/RateLimit.h"

#include <climits>
#include <cmath>

#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/StringParser.h"

namespace {

// Truncates toward zero into the signed 32-bit range; NaN gives 0.
int32_t toInt32(double value)
{
    if (std::isnan(value))
        return 0;
    // Out-of-range values are caught before the cast, since converting them to int32_t would be
    // undefined behaviour.
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t clampInt32(int64_t value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

[[noreturn]] void syntaxError()
{
    throw ParseException(SSTR("syntax error in rate limit"));
}

[[noreturn]] void granularityTooLow()
{
    throw ParseException(SSTR("rate limit granularity too low"));
}

}  // namespace

RateLimit::Config::Config(double eventsPerHour_, int32_t granularity_)
    : eventsPerHour(eventsPerHour_), granularity(granularity_)
{
    if (granularity <= 0)
        throw IllegalArgumentException(SSTR("rate limit granularity too low"));
}

RateLimit::Config::Config(const StringDsc& text, bool fine) : eventsPerHour(0), granularity(0)
{
    // Unlimited and a plain zero return early with granularity 0, a value the numeric constructor
    // rejects; configure() then sets a window length of 0.
    if (text.equalsIgnoreCase(SSTR("unlimited"))) {
        eventsPerHour = -1;
        return;
    }
    StringParser parser(text);
    uint32_t n = parser.scanUnsigned();
    if (n == 0 && parser.atEnd())
        return;
    if (!parser.skipChar('/'))
        syntaxError();

    // The first matching prefix wins, so each long unit must stand before its one-letter form:
    // with "s" first, "20/sec" would leave "ec" unread and fail as a syntax error.
    static const struct {
        CString unit;
        double perHour;
        int32_t fineGranularity;
        int32_t coarseGranularity;
    } units[] = {
        {SSTR("sec"), 3600, 1, 1},    {SSTR("s"), 3600, 1, 1},
        {SSTR("min"), 60, 15, 60},    {SSTR("m"), 60, 15, 60},
        {SSTR("hr"), 1, 60, 3600},    {SSTR("h"), 1, 60, 3600},
    };
    bool found = false;
    for (const auto& u : units) {
        if (parser.remaining().startsWithIgnoreCase(u.unit)) {
            parser.advance(u.unit.length);
            eventsPerHour = static_cast<double>(n) * u.perHour;
            granularity = fine ? u.fineGranularity : u.coarseGranularity;
            found = true;
            break;
        }
    }
    if (!found)
        syntaxError();

    parser.skip(spaceAndTab);
    if (parser.skipChar(',')) {
        parser.skip(spaceAndTab);
        uint32_t seconds = parser.scanTimeInterval();
        if (seconds < 1)
            granularityTooLow();
        granularity = seconds > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(seconds);
    }
    if (!parser.atEnd())
        syntaxError();
}

void RateLimit::Config::check(const StringDsc& text)
{
    Config parsed(text, true);
    (void)parsed;
}

RateLimit::RateLimit(const Config& config)
    : _checked(false), _count(0), _limitPerInterval(0), _interval(0), _windowEnd()
{
    configure(config);
}

// The window is the longer of the granularity and the time one event takes, so a slow rate still
// gets a whole event. "20/min" in fine mode means 1200 per hour and granularity 15: one event
// takes 3 s, so the window is 15 s and holds 15 * 1200 / 3600 = 5 events. With 20 per hour and
// granularity 60, the window grows to 180 s and holds 1.
void RateLimit::configure(const Config& config)
{
    double m = config.eventsPerHour;
    int32_t interval;
    if (m > 0) {
        int32_t oneEvent = toInt32(std::ceil(3600.0 / m));
        interval = oneEvent > config.granularity ? oneEvent : config.granularity;
        _limitPerInterval = toInt32(static_cast<double>(interval) * m / 3600.0);
    } else {
        _limitPerInterval = toInt32(m);
        interval = config.granularity;
    }
    if (interval != _interval)
        _count = 0;
    _interval = interval;
    // A permission given under the old limit lapses, so callers must ask again.
    _checked = false;
}

bool RateLimit::belowLimit()
{
    if (_limitPerInterval == -1) {
        _checked = true;
        return true;
    }
    if (_limitPerInterval == 0) {
        _checked = false;
        return false;
    }
    // The count of an expired window is reset here, not when the window ends, so getCount() may
    // still report old events.
    if (_windowEnd <= getCurrentTime())
        _count = 0;
    _checked = _count < _limitPerInterval;
    return _checked;
}

void RateLimit::countOneMore()
{
    if (!_checked)
        throw IllegalStateException(SSTR("belowLimit not checked or false"));
    if (_limitPerInterval > 0) {
        if (_count++ == 0) {
            _windowEnd = getCurrentTime();
            _windowEnd += _interval;
        }
    }
    // Uses up the permission; a second call without a new belowLimit() throws.
    _checked = false;
}

int32_t RateLimit::timeToWait()
{
    if (_limitPerInterval == 0)
        throw IllegalStateException(SSTR("timeToWait invoked for zero maxPerHour"));
    if (_limitPerInterval == -1 || _count < _limitPerInterval)
        return 0;
    int64_t left = _windowEnd.getValue() - getCurrentTime().getValue();
    return left < 0 ? 0 : clampInt32(left);
}

int32_t RateLimit::maxPerHour() const
{
    if (_limitPerInterval == 0 || _limitPerInterval == -1)
        return _limitPerInterval;
    if (_interval == 0)
        return _limitPerInterval;
    // Works back from whole events per window, so the result can be below the configured rate: 7
    // per hour gives 1 event in 515 s, and 3600 / 515 yields 6. The product can exceed 32 bits,
    // hence int64_t.
    return clampInt32(static_cast<int64_t>(_limitPerInterval) * 3600 / _interval);
}

bool RateLimit::safeToDestroy()
{
    return _count == 0 || _windowEnd <= getCurrentTime();
}

BinaryTime RateLimit::getCurrentTime()
{
    return BinaryTime::now();
}

String RateLimit::dbgToString()
{
    String text;
    if (_limitPerInterval == -1) {
        text.append(SSTR("unlimited"));
    } else {
        Format(text, "%d/%d", _count, _limitPerInterval);
        Format(text, ",%ds", _interval);
        if (_count > 0) {
            text.append(',');
            text.append(_windowEnd.formatLocal());
        }
    }
    if (safeToDestroy())
        text.append(SSTR(",~"));
    return text;
}
