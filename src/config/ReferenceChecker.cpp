/*
 * Collects named references by kind while a configuration is read and looks them up in one later
 * pass. A kind must be registered before a reference to it is recorded; the pass then hands each
 * recorded name to the kind's checker and puts the recorded place in front of the error.
 */
#include "config/ReferenceChecker.h"

#include "lang/Exception.h"
#include "util/LinkedList.h"

StringKeyChecker::StringKeyChecker(Ptr<const StringMap> map, const StringDsc& displayName)
    : _map(map), _displayName(displayName)
{
}

void StringKeyChecker::check(const StringDsc& name) const
{
    // An empty name counts as no reference at all.
    if (name.isEmpty() || _map->get(name))
        return;
    String message("no such ");
    message.append(_displayName).append(SSTR(" \"")).append(name).append(SSTR("\" defined"));
    throw ConfigurationException(message);
}

ReferenceChecker::ReferenceChecker() : _checkers(new StringMap()), _references(new StringMap()) {}

void ReferenceChecker::registerKind(const StringDsc& kind, Ptr<ValueChecker> checker)
{
    // Both maps get the kind together, so the final pass finds a checker for it.
    _checkers->put(kind, checker);
    _references->put(kind, Ptr<Object>(new LinkedList()));
}

void ReferenceChecker::check(const CString& kind, const StringDsc& name)
{
    Ptr<Object> list = _references->get(kind);
    if (!list) {
        String message("no checker registered for \"");
        message.append(kind).append('"');
        throw IllegalStateException(message);
    }
    // The item takes the context in force now, so setContext has to come first.
    Ptr<LinkedList>(list)->addLast(Ptr<Object>(new CheckItem(name, _context)));
}

void ReferenceChecker::check()
{
    // Goes kind by kind, so the error thrown need not be the earliest in the files.
    Ptr<Iterator<String>> kinds = _references->keys();
    while (kinds->hasNext()) {
        String kind = kinds->next();
        Ptr<ValueChecker> checker(_checkers->get(kind));
        Ptr<LinkedList> items(_references->get(kind));
        Ptr<ListIterator> it = items->iterator();
        while (it->hasNext()) {
            Ptr<CheckItem> item(it->next());
            try {
                checker->check(item->name);
            } catch (const ConfigurationException& e) {
                String message("Error in ");
                message.append(item->context).append(SSTR(": ")).append(e.getMessage());
                throw ConfigurationException(message);
            }
        }
    }
}
