/*
 * Parses, prints and matches queue names. The text form is split at its separator and handed to
 * the two-part constructor, which validates both parts and reports a bad one as ParseException.
 * Matching then compares the domain through its pattern and the virtual MTA without regard to
 * case.
 */
#include "queue/QueueName.h"

#include "config/EmailAddress.h"
#include "config/VirtualMtaPool.h"
#include "lang/Exception.h"

namespace {

// The position of the "/" that separates the parts, -1 when there is none.
// A bracketed domain part (an address range) is skipped first.
int separatorOf(const StringDsc& text)
{
    if (text.length > 0 && text.pointer[0] == '[') {
        int close = text.indexOf(']');
        if (close < 0)
            return -1;
        return text.indexOf('/', close);
    }
    return text.indexOf('/');
}

DomainPattern parseDomain(const StringDsc& domain)
{
    try {
        return DomainPattern(domain);
    } catch (const EmailDomainException& e) {
        String text("Invalid domain name: ");
        text.append(e.getMessage());
        throw ParseException(text);
    }
}

}  // namespace

// A name without a separator, or with nothing after it, gets an empty virtual MTA.
QueueName::QueueName(const StringDsc& text)
    : QueueName(separatorOf(text) < 0 ? text : text.substring(0, separatorOf(text)),
                separatorOf(text) < 0 ? StringDsc() : text.substring(separatorOf(text) + 1))
{
}

QueueName::QueueName(const StringDsc& domain, const StringDsc& vmta) : _domain(parseDomain(domain))
{
    // An empty part and "*" are accepted as they are; checkName() sees only real names.
    if (vmta.length > 0 && !isAnyVmta(vmta)) {
        try {
            VirtualMtaSyntax::checkName(vmta);
        } catch (const ConfigurationException& e) {
            String text("Invalid virtual MTA name: ");
            text.append(e.getMessage());
            throw ParseException(text);
        }
    }
    _vmta = vmta;
}

String QueueName::asString() const
{
    String s = domain();
    if (_vmta.length > 0)
        s.append('/').append(_vmta);
    return s;
}

bool QueueName::isWildcard() const
{
    return _domain.isWildcard() || isAnyVmta(_vmta);
}

bool QueueName::matchesVmta(const StringDsc& vmta) const
{
    return isAnyVmta(_vmta) || _vmta.equalsIgnoreCase(vmta);
}

bool QueueName::matches(const QueueName& other) const
{
    // A wildcard stands for no single queue, so it is refused rather than compared.
    if (other.isWildcard()) {
        String text("Wildcard passed for matching in QueueName(\"");
        text.append(asString()).append("\")::matches(\"").append(other.asString()).append("\")");
        throw IllegalArgumentException(text);
    }
    return matchesDomain(other.domain()) && matchesVmta(other.vmta());
}
