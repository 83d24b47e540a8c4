// Switches the process's time zone for the lifetime of the guard (no value:
// TZ unset, the system's zone) and restores the previous TZ setting (or its
// absence) afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class TimeZoneGuard {
public:
    explicit TimeZoneGuard(const std::optional<std::string>& tz) {
        if (const char* old = getenv("TZ"))
            _saved = old;
        if (tz)
            setenv("TZ", tz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ~TimeZoneGuard() {
        if (_saved)
            setenv("TZ", _saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZoneGuard(const TimeZoneGuard&) = delete;
    TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

private:
    std::optional<std::string> _saved;
};
