#include "config/FilterAddressList.h"

#include "config/PatternList.h"

FilterAddressList::FilterAddressList() : _domains(new StringSet()), _expressions(new LinkedList()) {}

FilterAddressList::~FilterAddressList() = default;

void FilterAddressList::set(const CString& name, const ArgList& args)
{
    Monitor::Synchronizer sync(this);
    ArgList::Arg* first = args.first();
    if (name.equalsIgnoreCase("domain")) {
        _domains->add(first ? StringDsc(first->value) : StringDsc());
    } else if (name.equalsIgnoreCase("address")) {
        // Compiled on its own and tested on its own (see contains).
        _expressions->addLast(Ptr<Object>(mkPattern(first ? CString(first->value) : CString())));
    } else {
        throw ParseException(SSTR("unknown directive"));
    }
}

bool FilterAddressList::contains(const EmailAddress& address) const
{
    if (_domains->contains(address.getDomain()))
        return true;
    if (_expressions->size() == 0)
        return false;
    String text = address.toString();
    // The list no longer changes once loaded; the iterator only counts
    // references.
    for (Ptr<ListIterator> it = const_cast<LinkedList*>(_expressions.get())->iterator(); it->hasNext();) {
        if (Ptr<Pattern>(it->next())->matches(text))
            return true;
    }
    return false;
}
