/*
 * A thin layer over one StringMap: entries go in under the key passed to add(), and getAlias()
 * uses the address's text form as its key.
 */
#include "AliasTable.h"

AliasTable::AliasTable() : _aliases(new StringMap()) {}

void AliasTable::add(const StringDsc& address, const Ptr<Object>& expansion)
{
    _aliases->put(address, expansion);
}

bool AliasTable::hasAliases() const
{
    return _aliases->size() != 0;
}

Ptr<Object> AliasTable::getAlias(const EmailAddress& address) const
{
    return _aliases->get(address.toString());
}

String AliasTable::dbgToString() const
{
    String text;
    Ptr<Iterator<String>> keys = _aliases->keys();
    while (keys->hasNext())
        text.append(keys->next()).append('\n');
    return text;
}
