// Named references of one configuration load: recorded with their place while
// the files are read, verified against the defined names afterwards. The
// configuration object exposes these as OvConfig::ReferenceChecker,
// OvConfig::ValueChecker and OvConfig::StringKeyChecker.
#pragma once

#include "config/CfgChecker.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/StringMap.h"

// Knows the defined names of one reference kind.
class ValueChecker : public Object {
public:
    // Returns when name is defined; ConfigurationException otherwise.
    virtual void check(const StringDsc& name) const = 0;
};

// Accepts the names that are keys of a map (the map itself is kept, so names
// added later count).
class StringKeyChecker : public ValueChecker {
public:
    StringKeyChecker(Ptr<const StringMap> map, const StringDsc& displayName);

    // An empty name passes; otherwise
    // "no such <display name> \"<name>\" defined" when the map lacks it.
    void check(const StringDsc& name) const override;

private:
    Ptr<const StringMap> _map;
    String _displayName;
};

class ReferenceChecker : public CfgChecker {
public:
    // One recorded reference: the name as written and the place it came from.
    class CheckItem : public Object {
    public:
        CheckItem(const StringDsc& name_, const StringDsc& context_) : name(name_), context(context_) {}
        String name;
        String context;
    };

    ReferenceChecker();

    // Registers a kind (compared without regard to case) with its checker.
    void registerKind(const StringDsc& kind, Ptr<ValueChecker> checker);
    // The place of the event being handled ("line <n> of <path>").
    void setContext(const StringDsc& context) { _context = context; }
    const String& getContext() const { return _context; }

    // Records a reference; IllegalStateException
    // "no checker registered for \"<kind>\"" for an unknown kind.
    void check(const CString& kind, const StringDsc& name) override;
    // Verifies every recorded reference; the first undefined name throws
    // ConfigurationException "Error in <context>: <message>".
    void check();

private:
    Ptr<StringMap> _checkers;    // kind -> ValueChecker
    Ptr<StringMap> _references;  // kind -> LinkedList of CheckItem
    String _context;
};
