// Limits how often an event may happen: at most a number of events per hour,
// counted in windows that open with the first counted event.
#pragma once

#include <cstdint>

#include "lang/String.h"
#include "util/BinaryTime.h"

class RateLimit {
public:
    // A parsed rate setting such as "20/min", "20/hr,1m", "0" or "unlimited".
    class Config {
    public:
        // IllegalArgumentException "rate limit granularity too low" for a
        // granularity of 0 or less.
        Config(double eventsPerHour, int32_t granularity);
        // ParseException on a malformed text. fine selects the shorter
        // default granularities.
        Config(const StringDsc& text, bool fine);

        static Config unlimited() { return Config(-1, 1); }
        // Parses text as Config(text, true) and drops the result.
        static void check(const StringDsc& text);

        double eventsPerHour;  // -1 unlimited, 0 none
        int32_t granularity;   // seconds
    };

    explicit RateLimit(const Config& config);
    virtual ~RateLimit() = default;

    // Recomputes window length and events per window; a running window with
    // an unchanged length keeps its count.
    void configure(const Config& config);
    // Whether one more event may happen now; must precede countOneMore().
    bool belowLimit();
    // IllegalStateException "belowLimit not checked or false" without an
    // allowing belowLimit().
    void countOneMore();
    // Seconds until another event is allowed; IllegalStateException
    // "timeToWait invoked for zero maxPerHour" for a zero limit.
    int32_t timeToWait();
    int32_t maxPerHour() const;
    // True when dropping this limiter loses no running window.
    bool safeToDestroy();
    virtual BinaryTime getCurrentTime();
    String dbgToString();

    int32_t getCount() const { return _count; }
    int32_t getLimitPerInterval() const { return _limitPerInterval; }
    int32_t getInterval() const { return _interval; }
    BinaryTime getWindowEnd() const { return _windowEnd; }

private:
    bool _checked;
    int32_t _count;
    int32_t _limitPerInterval;  // -1 unlimited, 0 none
    int32_t _interval;          // seconds
    BinaryTime _windowEnd;      // meaningful while _count > 0
};
