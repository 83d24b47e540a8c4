/*
 * Keeps the two domain pattern maps with an index over each, and layers their matching entries for
 * one domain. A setter replaces map and index together, so the getters and the lookups agree. A
 * null map gets an empty index, so lookups need no null test.
 */
#include "config/QueueSettingsResolver.h"

QueueSettingsResolver::QueueSettingsResolver() : _defaults(new DomainPatternIndex()), _config(new DomainPatternIndex())
{
}

QueueSettingsResolver::~QueueSettingsResolver() = default;

void QueueSettingsResolver::setDefaultsMap(Ptr<const DomainPatternMap> map)
{
    _defaultsMap = map;
    _defaults = map ? new DomainPatternIndex(map) : new DomainPatternIndex();
}

void QueueSettingsResolver::setConfigMap(Ptr<const DomainPatternMap> map)
{
    _configMap = map;
    _config = map ? new DomainPatternIndex(map) : new DomainPatternIndex();
}

Ptr<QueueSettingsObject> QueueSettingsResolver::findDefaults(const StringDsc& domain) const
{
    return Ptr<QueueSettingsObject>(_defaults->find(domain));
}

Ptr<QueueSettingsObject> QueueSettingsResolver::findConfig(const StringDsc& domain) const
{
    return Ptr<QueueSettingsObject>(_config->find(domain));
}

QueueSettings QueueSettingsResolver::getQueueSettings(const StringDsc& domain, const QueueSettings& own) const
{
    QueueSettings settings(own);
    // Config goes before defaults because the nearer layer wins: a retry-after found in both maps
    // and not in own comes from config. The cast requires map values to be QueueSettingsObject, as
    // the builder makes them.
    if (DomainPatternMap::MapItem* item = _config->findItem(domain))
        settings.inheritFrom(*static_cast<const QueueSettingsObject*>(item->value.get()));
    if (DomainPatternMap::MapItem* item = _defaults->findItem(domain))
        settings.inheritFrom(*static_cast<const QueueSettingsObject*>(item->value.get()));
    return settings;
}

QueueSettings QueueSettingsResolver::getQueueSettings(const StringDsc& domain) const
{
    return getQueueSettings(domain, QueueSettings());
}

QueueSettings QueueSettingsResolver::firstMatch(const DomainPatternIndex& index, const StringDsc& domain)
{
    if (DomainPatternMap::MapItem* item = index.findItem(domain))
        return *static_cast<const QueueSettingsObject*>(item->value.get());
    return QueueSettings();
}
