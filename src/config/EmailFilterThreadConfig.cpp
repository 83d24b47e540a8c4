#include "config/EmailFilterThreadConfig.h"

#include "config/ConfigValues.h"
#include "config/EmailAddress.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"

namespace {

// The address as written, once it parses and its domain passes the check.
Ptr<StringObject> validAddress(const StringDsc& text)
{
    try {
        EmailAddress address(text);
        EmailAddress::checkValidDomain(address.getDomain());
    } catch (const EmailAddressException& e) {
        throw ConfigurationException(e.getMessage());
    }
    return StringObject::New(text);
}

}  // namespace

EmailFilterThreadConfig::EmailFilterThreadConfig()
    : _deliverEmail(false),
      _errorAddresses(new LinkedList()),
      _unmatchedAddresses(new LinkedList()),
      _headerNames(new StringSet()),
      _reportFieldNames(new StringSet()),
      _jmrpSender(kDefaultJmrpSender)
{
}

void EmailFilterThreadConfig::set(const StringDsc& name, const ArgList& args)
{
    StringDsc value = cfgvalue::first(args);
    if (name.equalsIgnoreCase("deliver-email")) {
        _deliverEmail = cfgvalue::booleanValue(value);
    } else if (name.equalsIgnoreCase("forward-errors-to")) {
        _errorAddresses->addLast(Ptr<Object>(validAddress(value)));
    } else if (name.equalsIgnoreCase("forward-unmatched-to")) {
        _unmatchedAddresses->addLast(Ptr<Object>(validAddress(value)));
    } else if (name.equalsIgnoreCase("jmrp-sender")) {
        _jmrpSender = validAddress(value)->getString();
    } else {
        cfgvalue::unknownDirective(name);
    }
}
