// A thread priority level, by name: "realtime3", "realtime2", "realtime",
// "highest", "high", "normal", "low" and "lowest" are the levels 0 to 7.
#pragma once

#include <cstdint>

#include "lang/String.h"

class Priority {
public:
    enum Level {
        REALTIME3 = 0,
        REALTIME2 = 1,
        REALTIME = 2,
        HIGHEST = 3,
        HIGH = 4,
        NORMAL = 5,
        LOW = 6,
        LOWEST = 7,
    };

    // Normal.
    Priority() noexcept : _level(NORMAL) {}
    // The name without regard to case; ConfigurationException
    // "Invalid priority \"<name>\"" for any other text.
    explicit Priority(const StringDsc& name);

    int32_t getLevel() const noexcept { return _level; }
    // The name of the level as listed above.
    String getName() const;

    bool operator==(const Priority& other) const noexcept { return _level == other._level; }

private:
    int32_t _level;
};
