/*
 * Splits mail addresses into local part and domain, and checks domain names. The parsing
 * constructor looks for the separating "@" and leaves the form of the domain unchecked;
 * checkValidDomain is a separate step, which fromDkimId takes by itself. Bad input ends in
 * domainError or parseError, which throw and do not return, so the code after a call to them
 * relies on the condition having been false.
 */
#include "EmailAddress.h"

#include "lang/CharSet.h"
#include "net/IpAddress.h"

namespace {

constexpr CharSet domainChars = CharSet().addRange('a', 'z').addRange('A', 'Z').addRange('0', '9').add("-_.");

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

[[noreturn]] void parseError(const StringDsc& text, const char* reason)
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
    int32_t start = 0;
    if (text[0] == '@') {
        // A source route "@a,@b:" ends at the colon.
        int colon = text.indexOf(':');
        if (colon >= 0)
            start = colon + 1;
    }
    int32_t at = -1;
    bool quoted = false;
    // Finds the first "@" outside quotes; a backslash hides the next character inside quotes only.
    // In "a@b"@x.com, quotes included, the "@" at 2 is passed over and the one at 5 separates. The
    // quotes stay in the local part.
    for (int32_t i = start; i < text.length; ++i) {
        char c = text[i];
        if (c == '\\' && quoted) {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == '@' && !quoted) {
            at = i;
            break;
        }
    }
    // Without a separator the rest is a bare local part, so "joe" is accepted with an empty
    // domain.
    if (at < 0) {
        _localPart = text.substring(start);
        if (_localPart.isEmpty())
            parseError(text, "mailbox missing");
        return;
    }
    if (at == start)
        parseError(text, "mailbox missing");
    if (at + 1 >= text.length)
        parseError(text, "domain missing");
    _localPart = text.substring(start, at);
    _domain = text.substring(at + 1);
}

String EmailAddress::toString() const
{
    String text(_localPart);
    if (!_domain.isEmpty())
        text.append('@').append(_domain);
    return text;
}

void EmailAddress::checkValidDomain(const StringDsc& domain)
{
    if (domain.isEmpty())
        domainError(domain, SSTR("domain not specified"));
    if (domain[0] == '[') {
        if (domain[domain.length - 1] != ']')
            domainError(domain, SSTR("domain does not end in closing \"]\" bracket"));
        try {
            // Built only for the exception it throws on a bad literal; the address itself is not
            // kept.
            IpAddress address(domain.substring(1, domain.length - 1));
            (void)address;
        } catch (Exception&) {
            domainError(domain, SSTR("invalid IP address"));
        }
        return;
    }
    if (domain[0] == '.' || domain[domain.length - 1] == '.')
        domainError(domain, SSTR("domain begins or ends with a dot"));
    if (domain.indexOf(SSTR("..")) >= 0)
        domainError(domain, SSTR("two dots with no domain element in between"));
    try {
        domainChars.checkContains(domain, SSTR("in domain"));
    } catch (ParseException& e) {
        domainError(domain, e.getMessage());
    }
    // Checked last, so that UnqualifiedDomainException means the missing dot is the sole objection
    // and a caller can catch it apart from the others.
    if (domain.indexOf('.') < 0)
        throw UnqualifiedDomainException(domainMessage(domain, SSTR("domain not fully qualified")));
}

EmailAddress EmailAddress::fromDkimId(const StringDsc& text)
{
    // Quotes have no meaning here, unlike in the constructor, and an empty local part is accepted:
    // "@x.com" is a valid identity.
    int at = text.indexOf('@');
    if (at < 0)
        throw EmailAddressException(SSTR("'@' missing"));
    EmailAddress id;
    id._localPart = text.substring(0, at);
    id._domain = text.substring(at + 1);
    checkValidDomain(id._domain);
    return id;
}
