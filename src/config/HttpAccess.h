// One http-access rule of the monitoring console: a client address range and
// the access level it grants.
#pragma once

#include <cstdint>

#include "lang/String.h"
#include "net/IpAddress.h"
#include "util/Item.h"

class HttpAccess : public Item {
public:
    enum Level {
        LEVEL_NONE = 0,
        LEVEL_MONITOR = 1,
        LEVEL_ADMIN = 2,
    };

    CIDR range;     // the client addresses the rule applies to
    int32_t level;  // a Level

    // Level none for every address.
    HttpAccess() noexcept : range(), level(LEVEL_NONE) {}
    // range as a CIDR (its ParseException passes out), level by parseLevel.
    HttpAccess(const StringDsc& range, const StringDsc& level);
    HttpAccess(const CIDR& range, int32_t level) noexcept : range(range), level(level) {}
    // A copy is not linked into any list.
    HttpAccess(const HttpAccess& other) noexcept : Item(), range(other.range), level(other.level) {}
    HttpAccess& operator=(const HttpAccess& other) noexcept
    {
        range = other.range;
        level = other.level;
        return *this;
    }

    // "none", "monitor" or "admin", whole and without regard to case;
    // ConfigurationException "Access level \"<text>\" unknown" otherwise.
    static int32_t parseLevel(const StringDsc& text);
};
