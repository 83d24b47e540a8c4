/*
 * Collects a processor's settings from directives, one call of set for each line. set looks the
 * name up in a static table and runs the entry's function, which converts the value and then
 * stores it in a private member. Address values pass through validAddress, which checks them but
 * keeps the original text.
 */
#include "config/EmailFilterThreadConfig.h"

#include "config/ConfigValues.h"
#include "config/DirectiveTable.h"
#include "config/EmailAddress.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"

namespace {

// The address as written, once it parses and its domain passes the check.
Ptr<StringObject> validAddress(const StringDsc& text)
{
    // Called for its check alone; the result is dropped. An address error becomes a
    // ConfigurationException with the same message.
    try {
        cfgvalue::mailAddressValue(text);
    } catch (const EmailAddressException& e) {
        throw ConfigurationException(e.getMessage());
    }
    return StringObject::New(text);
}

}  // namespace

// No directive in the table fills the two sets. The getters hand out the shared objects
// themselves, so additions made through them show up here.
EmailFilterThreadConfig::EmailFilterThreadConfig()
    : _deliverEmail(false),
      _errorAddresses(new LinkedList()),
      _unmatchedAddresses(new LinkedList()),
      _headerNames(new StringSet()),
      _reportFieldNames(new StringSet()),
      _jmrpSender(kDefaultJmrpSender)
{
}

// Nested in the class so that the table's functions may write its private members.
struct EmailFilterThreadConfig::Directives {
    using Config = EmailFilterThreadConfig;
    using Entry = NamedDirective<void (*)(Config& config, const StringDsc& value)>;
    static const Entry table[];
};

// The forwarding directives add an address each time they occur; deliver-email and jmrp-sender
// replace the earlier value. Conversion comes before the store, so a refused value leaves the
// setting as it was.
const EmailFilterThreadConfig::Directives::Entry EmailFilterThreadConfig::Directives::table[] = {
    {"deliver-email", [](Config& c, const StringDsc& v) { c._deliverEmail = cfgvalue::booleanValue(v); }},
    {"forward-errors-to",
     [](Config& c, const StringDsc& v) { c._errorAddresses->addLast(Ptr<Object>(validAddress(v))); }},
    {"forward-unmatched-to",
     [](Config& c, const StringDsc& v) { c._unmatchedAddresses->addLast(Ptr<Object>(validAddress(v))); }},
    {"jmrp-sender", [](Config& c, const StringDsc& v) { c._jmrpSender = validAddress(v)->getString(); }},
};

void EmailFilterThreadConfig::set(const StringDsc& name, const ArgList& args)
{
    StringDsc value = cfgvalue::first(args);
    const Directives::Entry* directive = findDirective(Directives::table, name);
    // unknownDirective has to throw, because the pointer is dereferenced right after.
    if (!directive)
        cfgvalue::unknownDirective(name);
    directive->apply(*this, value);
}

std::vector<std::string_view> EmailFilterThreadConfig::directiveNames()
{
    return directiveNamesOf(Directives::table);
}
