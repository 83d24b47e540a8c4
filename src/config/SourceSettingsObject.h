// The counted form of a source block's settings as the configuration keeps
// them, the entries of its address-range sources, and the combination of
// both into the settings of one connection.
#pragma once

#include "config/SourceSettings.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "net/IpAddress.h"
#include "util/Item.h"
#include "util/StringMap.h"

class SourceSettingsObject : public Object, public SourceSettings {
public:
    SourceSettingsObject() = default;
    explicit SourceSettingsObject(const SourceSettings& settings) : Object(), SourceSettings(settings) {}
};

// One address-range source block: its range and its settings.
class CIDRItem : public Item {
public:
    CIDR range;
    Ptr<SourceSettingsObject> settings;

    CIDRItem(const CIDR& range, const Ptr<SourceSettingsObject>& settings) : Item(), range(range), settings(settings) {}
};

// The source blocks of one configuration as read: named blocks
// (StringMap, name to SourceSettingsObject, case ignored) and address-range
// blocks in configuration order. Neither is changed by these functions.
//
// A copy of the named block's settings; RuntimeException
// "Requested \"<name>\" source settings does not exist" when there is none.
SourceSettings lookupSourceSettings(const StringMap& named, const StringDsc& name);

// The settings of one connection: the defaults, then inheritFrom the named
// block when name is not empty (unknown names throw as above), then
// inheritFrom every range block that holds address, in configuration order.
SourceSettings combineSourceSettings(const StringMap& named, const List<CIDRItem>& ranges, const StringDsc& name,
                                     IpAddress address);
