// The alias table of a configuration: local names and the addresses that
// mail for them goes to instead. While the configuration loads, the aliases
// file fills it entry by entry with addAlias(); finishTable() then resolves
// every alias once into an expansion of final, qualified addresses that the
// aliases leading to the same sub-alias share, so that the table stays in
// proportion to the file. A finished table is only read.
#pragma once

#include <vector>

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
    // "syntax error", "invalid character (0x<HH>) in alias entry" (a control
    // byte other than a tab), "file delivery not supported", "program
    // delivery not supported", "file include not supported" or "alias for
    // \"<name>\" already defined"; a target gets the checks of an address
    // from outside (the parser, the domain's syntax and length), whose
    // exceptions pass unchanged. A refused entry leaves the table as it was.
    void addAlias(const CString& entry);
    // Ends building: stores the local domains (which must hold hostname),
    // expands every alias and qualifies every address without a domain with
    // hostname (a leading backslash is dropped first). A sub-alias reached
    // twice gives its addresses once; a loop ends at the targets that lead
    // back to the alias it was entered by, kept as addresses. The result
    // depends on the entries only, not on the table's order.
    void finishTable(const StringDsc& hostname, Ptr<StringSet const> localDomains);

    // True when an entry of that name exists (case ignored).
    bool hasAlias(const CString& name) const;
    bool hasAliases() const;
    // For a local address: the list (StringObjects) of its local part, else
    // for user+detail that of "user+*", then of "user"; null when none or
    // when the address is not local. IllegalStateException before
    // finishTable.
    // A list of its own for an alias with sub-aliases, built on each call
    // in time proportional to the expansion.
    Ptr<Object> getAlias(const EmailAddress& address) const;
    // True when getAlias gives a list, without building it.
    bool hasAliasFor(const EmailAddress& address) const;
    // No domain, or one of the local domains.
    bool isLocal(const EmailAddress& address) const;
    // One line per entry: the name, " = ", the addresses joined with ", ".
    String dbgToString() const;

private:
    class Expansion;

    // The entry getAlias takes for a local address; null when none.
    Ptr<Object> findEntry(const EmailAddress& address) const;

    bool _finished;
    Ptr<StringSet const> _localDomains;
    // name -> LinkedList of StringObject; once finished, for an alias that
    // names other aliases, an Expansion
    Ptr<StringMap> _aliases;
    std::vector<String> _names;  // in the order added, until finished
    // Every Expansion, also those no name holds; they refer to one another
    // and to lists without counting, so that none is freed through a chain
    // of others.
    std::vector<Ptr<Object>> _expansions;
};
