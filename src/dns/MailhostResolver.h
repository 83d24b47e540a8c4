// Mail hosts of a destination through DNS; the host lists themselves are
// read by MailhostList.
#pragma once

#include <cstdint>

#include "config/MailhostList.h"
#include "dns/DnsInfo.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "net/IpAddress.h"
#include "net/LocalAddresses.h"
#include "util/Item.h"
#include "util/StringMap.h"

// Turns a destination (a domain, or a host list) into its mail hosts,
// asking DNS through the blocking interface it is given.
class MailhostResolver {
public:
    // The settings of one configuration; never changed once made.
    class Config : public Object {
    public:
        Config(Ptr<const StringSet> localNames, const List<IpAddrItem>& localIps, bool discardBadMailers);
        ~Config() override;
        bool isLocalName(const StringDsc& name) const;
        bool isLocalIP(const IpAddress& ip) const;
        bool discardBadMailers() const { return _discardBadMailers; }

    private:
        Ptr<const StringSet> _localNames;
        List<IpAddrItem> _localIps;
        bool _discardBadMailers;
    };

    // Parsed host lists by destination text (without regard to letter
    // case); each use advances the rotation of the list kept.
    class HostListCache : public Object {
    public:
        HostListCache() : _lists(new StringMap()) {}
        // The list kept for destination, whose rotation then moves on; null
        // when absent.
        Ptr<MailhostList> get(const StringDsc& destination);
        // Keeps the rotation of list; the caller keeps list itself.
        void put(const StringDsc& destination, const Ptr<MailhostList>& list);

    private:
        Ptr<StringMap> _lists;
    };

    MailhostResolver() : _resolver(nullptr) {}

    // IllegalArgumentException "null MailhostResolver::Config passed".
    void configure(const Ptr<Config>& config, const Ptr<HostListCache>& cache);
    // The mail hosts of a domain or host list; IllegalStateException
    // "MailhostResolver not configured" before configure.
    Ptr<MailhostList> GetMailhosts(const StringDsc& destination, dns::SyncResolver& resolver);
    // The MX walk of one domain; every host gets port.
    Ptr<MailhostList> getMxList(const StringDsc& domain, int port) const;
    Ptr<const dns::DnsInfo> getHostIPs(const dns::MxDnsInfo::MxHost* host, const Ptr<const dns::MxDnsInfo>& mx) const;
    // Resolves a parsed host list, taking its hosts out.
    Ptr<MailhostList> finishHostList(Ptr<MailhostList> list) const;
    bool anyUnusableIPs(const IpAddressArray& addresses) const;

    // As MailhostList::parseHostList.
    static Ptr<MailhostList> parseHostList(const StringDsc& text) { return MailhostList::parseHostList(text); }

private:
    dns::SyncResolver* _resolver;
    Ptr<Config> _config;
    Ptr<HostListCache> _cache;
};
