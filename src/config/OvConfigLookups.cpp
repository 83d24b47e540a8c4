// The read operations of a published configuration.
#include "config/OvConfig.h"

#include "lang/Exception.h"

namespace {

template <class T>
Ptr<T> lookup(const StringMap& map, const StringDsc& name)
{
    Ptr<Object> found = map.get(name);
    if (!found)
        return Ptr<T>();
    return Ptr<T>(found);  // checked: std::bad_cast for another type
}

}  // namespace

// --- Settings lookups -------------------------------------------------------

QueueSettings OvConfig::getQueueSettings(const StringDsc& domain, const StringDsc& vmtaName) const
{
    // With an unknown vmtaName, own stays as default-constructed, and the global lookup below
    // still runs with it, so a missing virtual MTA is no error here.
    QueueSettings own;
    if (Ptr<VirtualMta> vmta = getVirtualMta(vmtaName))
        own = vmta->getQueueSettings(domain);
    return _queueSettings->getQueueSettings(domain, own);
}

SourceSettings OvConfig::getSourceSettings(const StringDsc& name) const
{
    return lookupSourceSettings(*_namedSources, name);
}

SourceSettings OvConfig::getSourceSettings(const StringDsc& name, IpAddress client) const
{
    return combineSourceSettings(*_namedSources, _sourceRanges, name, client);
}

HttpAccess OvConfig::getHttpAccess(IpAddress client) const
{
    // Ranges are tried in list order and the first match decides. A /8 that stands ahead of a /16
    // inside it therefore hides the /16.
    for (const HttpAccess* access = _httpAccess.First(); access; access = _httpAccess.Next(access)) {
        if (access->range.contains(client))
            return *access;
    }
    // A client outside every listed range gets LEVEL_NONE.
    return HttpAccess(CIDR(IpAddress(), 0), HttpAccess::LEVEL_NONE);
}

bool OvConfig::isLocalDomain(const StringDsc& domain) const
{
    return _localDomains->contains(domain);
}

bool OvConfig::isRelayDomain(const StringDsc& domain) const
{
    for (const DomainPatternItem* item = _relayDomains.First(); item; item = _relayDomains.Next(item)) {
        if (item->matches(domain))
            return true;
    }
    return false;
}

bool OvConfig::isValidLocal(const EmailAddress& address) const
{
    // Without a configured mailbox list every address passes, and neither the mailboxes nor the
    // aliases are consulted.
    if (!_mailboxListConfigured)
        return true;
    // Mailboxes are matched by the user part alone, whatever the domain, while the alias test
    // below takes the whole address.
    if (_mailboxes->contains(address.getUser()))
        return true;
    return _aliases.hasAliasFor(EmailAddress(address.toString()));
}

Ptr<SmtpUser> OvConfig::getSmtpUser(const StringDsc& name) const
{
    return lookup<SmtpUser>(*_smtpUsers, name);
}

