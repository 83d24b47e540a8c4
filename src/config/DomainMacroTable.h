// The domain macros of one configuration load: named lists of domains used
// in the keys of domain blocks, resolved once after all files are read.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"

class DomainMacroTable : public Object {
public:
    // Empty and still collecting definitions.
    DomainMacroTable();
    ~DomainMacroTable() override;

    // Records one definition: values split at every "," exactly as written;
    // replaces an earlier definition of the same name (case ignored).
    // IllegalStateException after finish.
    void define(const CString& name, const CString& values);

    // Resolves every macro into its list of plain values. ConfigurationException
    // for an undefined macro or a loop; the table then stays unfinished.
    // A second call does nothing.
    void finish();

    // The resolved values (StringObjects) of a macro, shared with the table;
    // null when there is no macro of that name. IllegalStateException before
    // finish.
    Ptr<LinkedList> get(const StringDsc& name) const;

    bool isFinished() const { return _finished; }

private:
    // The resolved values of one macro; chain holds the names whose
    // resolution is in progress.
    Ptr<LinkedList> resolveMacro(const StringDsc& name, Ptr<StringMap> chain);

    Ptr<StringMap> _macros;
    bool _finished;
    // While finish runs: the macros resolved so far, name to list.
    Ptr<StringMap> _memo;
};
