/*
 * Splits mail address text into local part and domain, and checks domain names. The text
 * constructor cuts at the first bare "@" and leaves the domain unchecked, so a caller can still
 * qualify a short name. Domain checks are static and take the name alone: fromDkimId runs
 * checkValidDomain itself, while a caller of fromOutside has to pass the final domain to
 * checkOutsideDomain. Failures are thrown as EmailAddressException or a type derived from it, with
 * the offending text in the message.
 */
#include "config/EmailAddress.h"

#include "lang/CharSet.h"
#include "lang/StringParser.h"
#include "net/DnsConfig.h"
#include "net/IpAddress.h"

namespace {

// Brackets are not in the set, so checkValidDomain has to deal with address literals before it
// tests against it.
constexpr CharSet domainChars = CharSet().addRange('a', 'z').addRange('A', 'Z').addRange('0', '9').add("-_.");
constexpr int kMaxDomainLength = 253;
constexpr int kMaxLabelLength = 63;

// Kept apart from domainError so that the unqualified case can throw its own type with the same
// wording.
String domainMessage(const StringDsc& domain, const StringDsc& reason)
{
    String message(SSTR("Error in \""));
    message.append(domain).append(SSTR("\": ")).append(reason);
    return message;
}

[[noreturn]] void domainError(const StringDsc& domain, const StringDsc& reason)
{
    throw EmailDomainException(domainMessage(domain, reason));
}

// Every parse error of an address: "unable to parse \"<text>\": <reason>".
[[noreturn]] void throwException(const StringDsc& text, const StringDsc& reason)
{
    String message(SSTR("unable to parse \""));
    message.append(text).append(SSTR("\": ")).append(reason);
    throw EmailAddressException(message);
}

}  // namespace

EmailAddress::EmailAddress(const StringDsc& text)
{
    if (text.isEmpty())
        return;
    StringParser cursor(text);
    String localPart;
    try {
        if (cursor.current() == '@') {
            // A source route "@r1,@r2:" ends at the first bare colon.
            cursor.scanUntilBare(':');
            cursor.skipChar(':');
        }
        localPart = cursor.scanUntilBare('@');
    } catch (const ParseException& e) {
        throwException(text, e.getMessage());
    }
    if (localPart.isEmpty())
        throwException(text, SSTR("mailbox missing"));
    // skipChar succeeds only if the scan stopped at an "@". So "joe" passes without a domain,
    // while "joe@" is refused.
    if (cursor.skipChar('@') && cursor.atEnd())
        throwException(text, SSTR("domain missing"));
    _localPart = localPart;
    // Everything after the first bare "@" is taken, further "@" included: "a@b@c" gives the domain
    // "b@c", which only checkValidDomain refuses.
    _domain = cursor.remaining();
}

EmailAddress::EmailAddress(const StringDsc& localPart, const StringDsc& domain) : _localPart(localPart), _domain(domain)
{
}

EmailAddress EmailAddress::fromDkimId(const StringDsc& text)
{
    int at = text.indexOf('@');
    if (at < 0)
        throwException(text, SSTR("'@' missing"));
    // An "@" at index 0 is accepted and gives an empty local part, which the text constructor
    // would refuse; hence the two-part constructor.
    EmailAddress id(text.substring(0, at), text.substring(at + 1));
    checkValidDomain(id._domain);
    return id;
}

bool EmailAddress::parse(String& localPart, String& domain, const StringDsc& text)
{
    try {
        EmailAddress address(text);
        // Assigned only once the constructor has succeeded, which is what keeps the caller's
        // strings unchanged on failure.
        localPart = address._localPart;
        domain = address._domain;
        return true;
    } catch (const EmailAddressException&) {
        return false;
    }
}

String EmailAddress::getUser() const
{
    StringParser cursor(_localPart);
    // "joe+news" gives "joe"; a local part without a bare "+" comes back whole.
    return cursor.scanUntilBare('+');
}

void EmailAddress::setDomain(const StringDsc& domain)
{
    if (_localPart.isEmpty())
        throw IllegalStateException(SSTR("Can't set domain if address has no local part"));
    _domain = domain;
}

void EmailAddress::qualifyDomain(const StringDsc& suffix)
{
    if (_domain.isEmpty())
        throw IllegalStateException(SSTR("Can't further qualify empty domain"));
    // The "::" is needed: unqualified, the name would find this one-argument member instead of the
    // free function.
    _domain = ::qualifyDomain(_domain, suffix);
}

String EmailAddress::toString() const
{
    String text(_localPart);
    // Leaves out the "@" when there is no domain, since "joe@" could not be parsed again.
    if (!_domain.isEmpty())
        text.append('@').append(_domain);
    return text;
}

void EmailAddress::checkValidDomain(const StringDsc& domain)
{
    // Has to come first, because the tests below read the first and last characters.
    if (domain.isEmpty())
        domainError(domain, SSTR("domain not specified"));
    if (domain[0] == '[') {
        if (domain.length < 2 || domain[domain.length - 1] != ']')
            domainError(domain, SSTR("domain does not end in closing \"]\" bracket"));
        try {
            IpAddress address(domain.substring(1, domain.length - 1));
            (void)address;
        } catch (const ParseException&) {
            domainError(domain, SSTR("invalid IP address"));
        }
        return;
    }
    // Together with the ".." test this ensures that no element of the name is empty.
    if (domain[0] == '.' || domain[domain.length - 1] == '.')
        domainError(domain, SSTR("domain begins or ends with a dot"));
    if (domain.indexOf(SSTR("..")) >= 0)
        domainError(domain, SSTR("two dots with no domain element in between"));
    try {
        domainChars.checkContains(domain, SSTR("in domain"));
    } catch (const ParseException& e) {
        domainError(domain, e.getMessage());
    }
    // Tested last, so an UnqualifiedDomainException means that the name passed the other checks
    // and lacks only a dot.
    if (domain.indexOf('.') < 0)
        throw UnqualifiedDomainException(domainMessage(domain, SSTR("domain not fully qualified")));
}

void EmailAddress::checkDomainLength(const StringDsc& domain)
{
    if (!domain.isEmpty() && domain[0] == '[')
        return;
    // What DNS can carry: 255 octets in wire form, each label at most 63.
    if (domain.length > kMaxDomainLength)
        domainError(domain, SSTR("domain longer than 253 characters"));
    // Walks the elements. For "mail.example.com" start is 0, 5 and 13 and end is 4, 12 and 16; the
    // last step sets start to 17, past the length, and ends the loop.
    for (int start = 0; start < domain.length;) {
        int dot = domain.indexOf('.', start);
        int end = dot < 0 ? domain.length : dot;
        if (end - start > kMaxLabelLength)
            domainError(domain, SSTR("domain element longer than 63 characters"));
        start = end + 1;
    }
}

void EmailAddress::checkValidLocalPart() const
{
    try {
        // Covers the local part only; a control byte in the domain is refused by checkValidDomain,
        // whose character set has none.
        controlChars.checkDoesntContain(_localPart, SSTR("in local part"));
    } catch (const ParseException& e) {
        throwException(toString(), e.getMessage());
    }
}

EmailAddress EmailAddress::fromOutside(const StringDsc& text)
{
    EmailAddress address(text);
    address.checkValidLocalPart();
    return address;
}

void EmailAddress::checkOutsideDomain(const StringDsc& domain)
{
    // Syntax goes first, since the length check alone would let an empty domain pass.
    checkValidDomain(domain);
    checkDomainLength(domain);
}
