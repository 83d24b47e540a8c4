/*
 * Converts priority names to level numbers and back through one table indexed by level.
 */
#include "config/Priority.h"

#include "lang/Exception.h"

namespace {

// Must stay in the order of Level, because the index is the level: "normal" at index 5 is NORMAL.
const char* const kNames[] = {"realtime3", "realtime2", "realtime", "highest", "high", "normal", "low", "lowest"};

}  // namespace

Priority::Priority(const StringDsc& name) : _level(NORMAL)
{
    for (int32_t i = 0; i < 8; ++i) {
        if (name.equalsIgnoreCase(kNames[i])) {
            _level = i;
            return;
        }
    }
    String text("Invalid priority \"");
    text.append(name).append('"');
    throw ConfigurationException(text);
}

String Priority::getName() const
{
    return String(kNames[_level]);
}
