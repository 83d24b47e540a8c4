// The per-destination settings of one configuration: the resolved domain
// maps of config-defaults and of config, combined for a destination domain
// on top of a virtual MTA's own settings.
#pragma once

#include "config/DomainPattern.h"
#include "config/DomainPatternIndex.h"
#include "config/QueueSettingsBuilder.h"
#include "lang/Object.h"
#include "lang/String.h"

class QueueSettingsResolver : public Object {
public:
    // No domain blocks: every lookup gives the built-in defaults.
    QueueSettingsResolver();
    ~QueueSettingsResolver() override;

    // The resolved maps (from QueueSettingsBuilder::getQueueSettings); each is
    // indexed once and then only read.
    void setDefaultsMap(Ptr<const DomainPatternMap> map);
    void setConfigMap(Ptr<const DomainPatternMap> map);
    Ptr<const DomainPatternMap> getDefaultsMap() const { return _defaultsMap; }
    Ptr<const DomainPatternMap> getConfigMap() const { return _configMap; }

    // The entry of the most specific matching pattern of a map, or null.
    Ptr<QueueSettingsObject> findDefaults(const StringDsc& domain) const;
    Ptr<QueueSettingsObject> findConfig(const StringDsc& domain) const;

    // own (a virtual MTA's settings for the domain, or default settings)
    // completed from the first matching entry of config, then from that of
    // config-defaults; what no block sets keeps its built-in default.
    QueueSettings getQueueSettings(const StringDsc& domain, const QueueSettings& own) const;
    // The same for mail without a virtual MTA of its own settings.
    QueueSettings getQueueSettings(const StringDsc& domain) const;

    // A copy of the settings of the first matching entry, or default
    // settings when none matches (a virtual MTA's own lookup).
    static QueueSettings firstMatch(const DomainPatternIndex& index, const StringDsc& domain);

private:
    Ptr<const DomainPatternMap> _defaultsMap;
    Ptr<const DomainPatternMap> _configMap;
    Ptr<DomainPatternIndex> _defaults;
    Ptr<DomainPatternIndex> _config;
};
