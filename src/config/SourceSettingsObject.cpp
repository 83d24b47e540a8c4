/*
 * Finds source settings by name and builds the effective record of a connection from a named entry
 * and the address ranges that contain the client. The sources are applied from highest to lowest
 * precedence, since inheritFrom does not replace a setting that has already been supplied.
 */
#include "config/SourceSettingsObject.h"

#include "lang/Exception.h"

namespace {

const SourceSettingsObject& findNamed(const StringMap& named, const StringDsc& name)
{
    Ptr<Object> entry = named.get(name);
    // A missing entry and an object of another type both give null here and end in the same
    // exception.
    const SourceSettingsObject* settings = dynamic_cast<const SourceSettingsObject*>(entry.get());
    if (!settings) {
        String message("Requested \"");
        message.append(name).append("\" source settings does not exist");
        throw IllegalArgumentException(message);
    }
    // The map keeps the object alive.
    return *settings;
}

}  // namespace

SourceSettings lookupSourceSettings(const StringMap& named, const StringDsc& name)
{
    return SourceSettings(findNamed(named, name));
}

SourceSettings combineSourceSettings(const StringMap& named, const List<CIDRItem>& ranges, const StringDsc& name,
                                     IpAddress address)
{
    SourceSettings result;
    if (name.length != 0)
        result.inheritFrom(findNamed(named, name));
    for (const CIDRItem* item = ranges.First(); item; item = ranges.Next(item)) {
        // All containing ranges contribute, in list order. If the named entry sets log-data and
        // two ranges set log-data and bcc, log-data comes from the named entry and bcc from the
        // first of the two.
        if (item->settings && item->range.contains(address))
            result.inheritFrom(*item->settings);
    }
    return result;
}
