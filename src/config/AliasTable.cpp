#include "config/AliasTable.h"

#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "util/LinkedList.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int skipBlanks(const StringDsc& text, int at)
{
    while (at < text.length && isBlank(text[at]))
        ++at;
    return at;
}

void appendValue(String& out, const Ptr<Object>& value)
{
    if (LinkedList* list = dynamic_cast<LinkedList*>(value.get())) {
        bool first = true;
        for (Ptr<ListIterator> it = list->iterator(); it->hasNext(); first = false) {
            Ptr<Object> entry = it->next();
            if (!first)
                out.append(SSTR(", "));
            if (StringObject* text = dynamic_cast<StringObject*>(entry.get()))
                out.append(text->getString());
        }
    } else if (StringObject* text = dynamic_cast<StringObject*>(value.get())) {
        out.append(text->getString());
    }
}

}  // namespace

AliasTable::AliasTable() : _finished(false), _aliases(new StringMap()) {}

void AliasTable::addAlias(const CString& entry)
{
    if (_finished)
        throw IllegalStateException(SSTR("addAlias invoked after finishTable"));
    int at = skipBlanks(entry, 0);
    int nameStart = at;
    while (at < entry.length && !isBlank(entry[at]) && entry[at] != ':')
        ++at;
    const StringDsc name = entry.substring(nameStart, at);
    if (name.isEmpty())
        throw ConfigurationException(SSTR("address missing"));
    at = skipBlanks(entry, at);
    if (at >= entry.length || entry[at] != ':')
        throw ConfigurationException(SSTR("syntax error"));
    at = skipBlanks(entry, at + 1);

    Ptr<LinkedList> targets(new LinkedList());
    for (;;) {
        int targetStart = at;
        while (at < entry.length && !isBlank(entry[at]) && entry[at] != ',')
            ++at;
        EmailAddress address(entry.substring(targetStart, at));
        String text = address.toString();
        if (text.isEmpty())
            throw ConfigurationException(SSTR("address missing"));
        const String local = address.getLocalPart();
        if (local.indexOf('/') >= 0)
            throw ConfigurationException(SSTR("file delivery not supported"));
        if (local.indexOf('|') >= 0)
            throw ConfigurationException(SSTR("program delivery not supported"));
        if (local.indexOfIgnoreCase(SSTR(":include:")) >= 0)
            throw ConfigurationException(SSTR("file include not supported"));
        if (address.hasDomain())
            EmailAddress::checkValidDomain(address.getDomain());
        targets->addLast(Ptr<Object>(new StringObject(text)));

        at = skipBlanks(entry, at);
        if (at >= entry.length || entry[at] != ',')
            break;
        at = skipBlanks(entry, at + 1);
        if (at >= entry.length)
            throw ConfigurationException(SSTR("address missing"));
    }

    if (_aliases->get(name)) {
        String message("alias for \"");
        message.append(name).append(SSTR("\" already defined"));
        throw ConfigurationException(message);
    }
    _aliases->put(name, Ptr<Object>(targets));
}

bool AliasTable::hasAlias(const CString& name) const
{
    return bool(_aliases->get(name));
}

bool AliasTable::hasAliases() const
{
    return _aliases->size() != 0;
}

bool AliasTable::isLocal(const EmailAddress& address) const
{
    if (!address.hasDomain())
        return true;
    return _localDomains && _localDomains->contains(address.getDomain());
}

Ptr<Object> AliasTable::getAlias(const EmailAddress& address) const
{
    if (!_finished)
        throw IllegalStateException(SSTR("getAlias invoked before finishTable"));
    if (!isLocal(address))
        return Ptr<Object>();
    const String local = address.getLocalPart();
    Ptr<Object> found = _aliases->get(local);
    if (found)
        return found;
    int plus = local.indexOf('+');
    if (plus < 0)
        return found;
    String wildcard(local.substring(0, plus + 1));
    wildcard.append('*');
    found = _aliases->get(wildcard);
    if (found)
        return found;
    return _aliases->get(local.substring(0, plus));
}

Ptr<LinkedList> AliasTable::expandAlias(const StringDsc& name)
{
    StringSet seen;
    seen.add(name);
    Ptr<LinkedList> current(_aliases->get(name));
    for (;;) {
        bool changed = false;
        Ptr<LinkedList> next(new LinkedList());
        for (Ptr<ListIterator> it = current->iterator(); it->hasNext();) {
            Ptr<Object> entry = it->next();
            EmailAddress address(static_cast<StringObject*>(entry.get())->getString());
            const String local = address.getLocalPart();
            if (isLocal(address) && !seen.contains(local)) {
                seen.add(local);
                changed = true;
                Ptr<LinkedList> targets(getAlias(address));
                if (targets) {
                    next->addAll(targets);
                    continue;
                }
            }
            next->addLast(entry);
        }
        current = next;
        if (!changed)
            return current;
    }
}

void AliasTable::finishTable(const StringDsc& hostname, Ptr<StringSet const> localDomains)
{
    OV_ASSERT(localDomains->contains(hostname));
    _localDomains = localDomains;
    _finished = true;
    Ptr<Iterator<String>> names = _aliases->keys();
    while (names->hasNext()) {
        String name = names->next();
        _aliases->put(name, Ptr<Object>(expandAlias(name)));
    }
    Ptr<Iterator<Ptr<Object>>> lists = _aliases->iterator();
    while (lists->hasNext()) {
        Ptr<LinkedList> list(lists->next());
        Ptr<ListIterator> it = list->iterator();
        while (it->hasNext()) {
            StringDsc text = static_cast<StringObject*>(it->next().get())->getString();
            if (text.length > 0 && text[0] == '\\')
                text = text.substring(1);
            String address(text);
            if (address.indexOf('@') < 0)
                address.append('@').append(hostname);
            it->set(Ptr<Object>(new StringObject(address)));
        }
    }
}

String AliasTable::dbgToString() const
{
    String text;
    Ptr<Iterator<String>> keys = _aliases->keys();
    while (keys->hasNext()) {
        String key = keys->next();
        text.append(key).append(SSTR(" = "));
        appendValue(text, _aliases->get(key));
        text.append('\n');
    }
    return text;
}
