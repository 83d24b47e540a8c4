// Collects the domain blocks of one file (or of one virtual-MTA block) and
// resolves them into a pattern map of complete queue settings.
#pragma once

#include "config/DomainMacroTable.h"
#include "config/DomainPattern.h"
#include "config/QueueSettings.h"
#include "lang/Interpolator.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/LinkedList.h"
#include "util/List2.h"
#include "util/StringMap.h"

// A counted QueueSettings record.
class QueueSettingsObject : public Object, public QueueSettings {
public:
    QueueSettingsObject() = default;
    explicit QueueSettingsObject(const QueueSettings& settings) : Object(), QueueSettings(settings) {}
    ~QueueSettingsObject() override;
};

class QueueSettingsBuilder : public Object {
public:
    // Collects the macro names a key refers to; every reference yields "".
    class MacroExtractor : public Interpolator {
    public:
        MacroExtractor();
        String getVariable(const StringDsc& name) override;
        Ptr<StringSet> _names;
    };

    // Replaces each macro reference by the value bound to its name.
    class MacroExpander : public Interpolator {
    public:
        explicit MacroExpander(Ptr<StringMap> bindings) : _bindings(bindings) {}
        String getVariable(const StringDsc& name) override;
        Ptr<StringMap> _bindings;
    };

    QueueSettingsBuilder();
    ~QueueSettingsBuilder() override;

    // The entry of a key as written (case ignored), created with default
    // settings when absent. The key is not validated here.
    Ptr<QueueSettingsObject> getEntry(const StringDsc& key);

    // Resolves the collected blocks: expands macro keys and "local", orders
    // the patterns most specific first and lets every entry inherit from the
    // more general ones, nearest first. macros must be finished. Changes the
    // builder; call once. Errors are ConfigurationException.
    Ptr<DomainPatternMap> getQueueSettings(Ptr<const StringSet> localDomains, Ptr<DomainMacroTable> macros);

    // The steps of getQueueSettings.
    void expandMacros(Ptr<DomainMacroTable> macros);
    void expandMacros(Ptr<StringSet> out, const StringDsc& key, Ptr<DomainMacroTable> macros, Ptr<LinkedList> names,
                      int depth, Ptr<StringMap> bindings);
    void expandLocal(Ptr<const StringSet> localDomains);
    void extractIntoSortedList(List<DomainPatternMap::MapItem>& list);
    void propagateInheritance(List<DomainPatternMap::MapItem>& list);

    // The number of keys collected so far.
    int size() const { return _entries->size(); }

private:
    Ptr<StringMap> _entries;
};
