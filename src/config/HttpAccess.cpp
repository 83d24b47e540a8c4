/*
 * Turns the two words of an http-access rule into an address range and a numeric level; an unknown
 * level word throws instead of falling back to a default.
 */
#include "config/HttpAccess.h"

#include "lang/Exception.h"

// Members are initialized in declaration order, so a bad range is reported before a bad level.
HttpAccess::HttpAccess(const StringDsc& rangeText, const StringDsc& levelText)
    : range(rangeText), level(parseLevel(levelText))
{
}

int32_t HttpAccess::parseLevel(const StringDsc& text)
{
    if (text.equalsIgnoreCase("none"))
        return LEVEL_NONE;
    if (text.equalsIgnoreCase("monitor"))
        return LEVEL_MONITOR;
    if (text.equalsIgnoreCase("admin"))
        return LEVEL_ADMIN;
    String message("Access level \"");
    message.append(text).append("\" unknown");
    throw ConfigurationException(message);
}
