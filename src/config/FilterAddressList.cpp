/*
 * Decides whether an address belongs to a processor, by its domain or by a regular expression. set
 * fills the two collections through a directive table, and contains asks the domain set first and
 * then tries the patterns in order. Loading has to be finished before lookups start, because set
 * holds the object's monitor while contains takes no lock.
 */
#include "config/FilterAddressList.h"

#include "config/DirectiveTable.h"
#include "config/PatternList.h"

FilterAddressList::FilterAddressList() : _domains(new StringSet()), _expressions(new LinkedList()) {}

FilterAddressList::~FilterAddressList() = default;

struct FilterAddressList::Directives {
    using Entry = NamedDirective<void (*)(FilterAddressList& list, const ArgList::Arg* first)>;
    static const Entry table[];
};

const FilterAddressList::Directives::Entry FilterAddressList::Directives::table[] = {
    {"domain",
     [](FilterAddressList& list, const ArgList::Arg* first) {
         list._domains->add(first ? StringDsc(first->value) : StringDsc());
     }},
    {"address",
     [](FilterAddressList& list, const ArgList::Arg* first) {
         // Compiled on its own and tested on its own (see contains).
         list._expressions->addLast(Ptr<Object>(mkPattern(first ? CString(first->value) : CString())));
     }},
};

void FilterAddressList::set(const CString& name, const ArgList& args)
{
    Monitor::Synchronizer sync(this);
    const Directives::Entry* directive = findDirective(Directives::table, name);
    if (!directive)
        throw ParseException(SSTR("unknown directive"));
    directive->apply(*this, args.first());
}

std::vector<std::string_view> FilterAddressList::directiveNames()
{
    return directiveNamesOf(Directives::table);
}

bool FilterAddressList::contains(const EmailAddress& address) const
{
    // Compares the whole domain: listing "example.com" does not cover "mail.example.com".
    if (_domains->contains(address.getDomain()))
        return true;
    // Saves building the address text when there is nothing to match it against.
    if (_expressions->size() == 0)
        return false;
    // Patterns see the joined local@domain text, so one expression can test both parts.
    String text = address.toString();
    // The list no longer changes once loaded; the iterator only counts
    // references.
    for (Ptr<ListIterator> it = const_cast<LinkedList*>(_expressions.get())->iterator(); it->hasNext();) {
        // The cast holds because the "address" directive is the only code that adds to this list,
        // and it adds Patterns.
        if (Ptr<Pattern>(it->next())->matches(text))
            return true;
    }
    return false;
}
