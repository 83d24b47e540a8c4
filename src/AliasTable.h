// The alias table of a configuration: the expansion of a mail address.
// This holds what the configuration needs to answer its queries; the
// aliases file fills it through add().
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

    // Defines (or replaces) the expansion of an address (its text form,
    // compared without regard to case).
    void add(const StringDsc& address, const Ptr<Object>& expansion);

    bool hasAliases() const;
    // The expansion of the address, null when it has none.
    Ptr<Object> getAlias(const EmailAddress& address) const;
    // The aliased addresses, one per line.
    String dbgToString() const;

private:
    Ptr<StringMap> _aliases;  // address text -> expansion
};
