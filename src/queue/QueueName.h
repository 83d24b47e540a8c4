// The name of a delivery queue: destination domain (or a domain pattern) and
// virtual-MTA name, written "domain/vmta" or the domain alone. In names given
// to commands "*" stands for any domain or any virtual MTA.
#pragma once

#include "config/DomainPattern.h"
#include "lang/String.h"

class QueueName {
public:
    // ParseException "Invalid domain name: ..." or "Invalid virtual MTA
    // name: ..." for a part that does not validate.
    explicit QueueName(const StringDsc& text);
    explicit QueueName(const CString& text) : QueueName(static_cast<const StringDsc&>(text)) {}
    QueueName(const StringDsc& domain, const StringDsc& vmta);

    QueueName(const QueueName&) = default;
    QueueName& operator=(const QueueName&) = default;

    String domain() const { return _domain.toString(); }
    String vmta() const { return _vmta; }
    String asString() const;
    const DomainPattern& getDomainPattern() const { return _domain; }

    bool isWildcard() const;
    bool matchesDomain(const StringDsc& domain) const { return _domain.matches(domain); }
    bool matchesVmta(const StringDsc& vmta) const;
    // Whether this name, as a selector, covers the concrete name other;
    // IllegalArgumentException when other is a wildcard.
    bool matches(const QueueName& other) const;

private:
    static bool isAnyVmta(const StringDsc& vmta) { return vmta.length == 1 && vmta.pointer[0] == '*'; }

    DomainPattern _domain;
    String _vmta;
};
