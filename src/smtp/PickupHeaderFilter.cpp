/*
 * Takes the sender and receiver fields out of a message header and turns them into an originator
 * and a recipient list. The base class asks shouldFilter() about a field and gives the envelope
 * ones to filter(), which checks each address through addressOf(). The getters hold the full
 * result only after the whole header has passed through.
 */
#include "smtp/PickupHeaderFilter.h"

#include "lang/StringObject.h"

namespace {

const CString kSender("x-sender");
const CString kOverride("x-sender-override");
const CString kReceiver("x-receiver");

}  // namespace

PickupHeaderFilter::PickupHeaderFilter(LineWriter& next)
    : AbstractHeaderFilter(next), _recipients(new LinkedList()), _senderSeen(false), _overrideSeen(false)
{
}

bool PickupHeaderFilter::shouldFilter(const StringDsc& name) const
{
    return name.equalsIgnoreCase(kSender) || name.equalsIgnoreCase(kOverride) || name.equalsIgnoreCase(kReceiver);
}

String PickupHeaderFilter::addressOf(const StringDsc& value)
{
    // An empty address gets an exception of its own, so that filter() can take it as the null
    // sender.
    EmailAddress address = extractAddress(value);
    if (address.getLocalPart().isEmpty())
        throw EmptyEmailAddressException();
    // The checks of EmailAddress::fromOutside on the address the header
    // syntax gave; a bare local part has no domain at all and is refused like
    // any other domain that is not fully qualified.
    address.checkValidLocalPart();
    EmailAddress::checkOutsideDomain(address.getDomain());
    return address.toString();
}

void PickupHeaderFilter::filter(const StringDsc& name, const StringDsc&, const StringDsc& value)
{
    try {
        if (name.equalsIgnoreCase(kSender)) {
            if (_senderSeen)
                throw PickupException(SSTR("Originator (sender) specified more than once"));
            // Noted before the override is looked at, so a second x-sender is refused even when
            // its value would not count.
            _senderSeen = true;
            // The override wins in either order: an x-sender after it is dropped unparsed, one
            // before it is overwritten below.
            if (_overrideSeen)
                return;
            try {
                _originator = addressOf(value);
            } catch (const EmptyEmailAddressException&) {
                _originator = String();
            }
        } else if (name.equalsIgnoreCase(kOverride)) {
            if (_overrideSeen)
                throw PickupException(SSTR("x-sender-override specified more than once"));
            _overrideSeen = true;
            try {
                _originator = addressOf(value);
            } catch (const EmptyEmailAddressException&) {
                _originator = String();
            }
        } else if (name.equalsIgnoreCase(kReceiver)) {
            String address = addressOf(value);
            chargeKept(address.length);
            _recipients->addLast(Ptr<Object>(new StringObject(address)));
        }
    } catch (const EmailAddressException& e) {
        String text("Invalid ");
        text.append(name).append(" address: ").append(e.getMessage());
        throw PickupException(text);
    }
}
