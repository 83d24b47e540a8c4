// The alias table of a configuration: local names and the addresses that
// mail for them goes to instead. The aliases file fills it entry by entry
// with addAlias(); lookups answer from the entries as parsed.
#pragma once

#include "EmailAddress.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/StringMap.h"

class AliasTable {
public:
    // An empty table.
    AliasTable();
    AliasTable(const AliasTable&) = delete;
    AliasTable& operator=(const AliasTable&) = delete;

    // Parses one entry ("name: address, address ...", comments removed and
    // continuation lines joined) and stores the name with a LinkedList of
    // the addresses' text forms. ConfigurationException "address missing",
    // "syntax error", "file delivery not supported", "program delivery not
    // supported", "file include not supported" or "alias for \"<name>\"
    // already defined"; the address parser's and the domain check's
    // exceptions pass unchanged. A refused entry leaves the table as it was.
    void addAlias(const CString& entry);
    // Defines (or replaces) the expansion of a key, compared without regard
    // to case.
    void add(const StringDsc& key, const Ptr<Object>& expansion);

    // True when an entry of that name exists (case ignored).
    bool hasAlias(const CString& name) const;
    bool hasAliases() const;
    // The expansion stored under the address's text, else under its local
    // part, else for a local part user+detail under "user+*", then "user";
    // null when none.
    Ptr<Object> getAlias(const EmailAddress& address) const;
    // One line per entry: the name, " = ", the addresses joined with ", ".
    String dbgToString() const;

private:
    Ptr<StringMap> _aliases;  // name -> LinkedList of StringObject
};
