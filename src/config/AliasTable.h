// The alias table of a configuration: local names and the addresses that
// mail for them goes to instead. While the configuration loads, the aliases
// file fills it entry by entry with addAlias(); finishTable() then expands
// every alias once into its final, qualified addresses, so that a lookup is
// a hash lookup. A finished table is only read.
#pragma once

#include "config/EmailAddress.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/LinkedList.h"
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
    // Ends building: stores the local domains (which must hold hostname),
    // expands every alias recursively and qualifies every address without
    // a domain with hostname (a leading backslash is dropped first).
    void finishTable(const StringDsc& hostname, Ptr<StringSet const> localDomains);

    // True when an entry of that name exists (case ignored).
    bool hasAlias(const CString& name) const;
    bool hasAliases() const;
    // For a local address: the list (StringObjects) of its local part, else
    // for user+detail that of "user+*", then of "user"; null when none or
    // when the address is not local. IllegalStateException before
    // finishTable.
    Ptr<Object> getAlias(const EmailAddress& address) const;
    // No domain, or one of the local domains.
    bool isLocal(const EmailAddress& address) const;
    // One line per entry: the name, " = ", the addresses joined with ", ".
    String dbgToString() const;

private:
    Ptr<LinkedList> expandAlias(const StringDsc& name);

    bool _finished;
    Ptr<StringSet const> _localDomains;
    Ptr<StringMap> _aliases;  // name -> LinkedList of StringObject
};
