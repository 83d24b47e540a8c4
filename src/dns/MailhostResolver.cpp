#include "dns/MailhostResolver.h"

#include "config/EmailAddress.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"

Mailhost::~Mailhost() {}

namespace {

constexpr CharSet hostStops(" \t:");

IpAddress parseDotted(const StringDsc& text)
{
    try {
        return IpAddress(text);
    } catch (const Exception&) {
        return IpAddress();
    }
}

}  // namespace

IpAddress MailhostResolver::parseIp(const StringDsc& text)
{
    if (text.isEmpty() || text[0] != '[')
        return parseDotted(text);
    int close = text.indexOf(']', 1);
    if (close != text.length - 1)
        return IpAddress();
    return parseDotted(text.substring(1, close));
}

Mailhost* MailhostResolver::parseHost(const StringDsc& text, int rank)
{
    StringParser parser(text);
    parser.skip(spaceAndTab);
    const char* begin = parser.remainingPointer();
    while (!parser.atEnd() && !hostStops.contains(parser.current()))
        parser.advance();
    StringDsc host(begin, static_cast<int32_t>(parser.remainingPointer() - begin));
    parser.skip(spaceAndTab);
    int32_t port = 0;
    if (parser.skipChar(':')) {
        uint32_t number;
        try {
            number = parser.scanUnsigned();
        } catch (const ParseException& e) {
            String message(SSTR("Invalid port number: "));
            message.append(e.getMessage());
            throw ParseException(message);
        }
        if (number < 1 || number > 65535) {
            String message(SSTR("Invalid port number ("));
            message.append(number).append(')');
            throw ParseException(message);
        }
        port = static_cast<int32_t>(number);
    }
    IpAddress address = parseIp(host);
    if (address.address != 0) {
        String name(SSTR("["));
        name.append(address.toString()).append(']');
        Mailhost* mailhost = new Mailhost(rank, name, port);
        mailhost->addAddress(address);
        return mailhost;
    }
    try {
        EmailAddress::checkValidDomain(host);
    } catch (const EmailAddressException& e) {
        throw ParseException(e.getMessage());
    }
    return new Mailhost(rank, host, port);
}

Ptr<MailhostList> MailhostResolver::parseHostList(const StringDsc& text)
{
    Ptr<MailhostList> list(new MailhostList());
    int rank = 0;
    int32_t position = 0;
    while (position < text.length) {
        int32_t end = position;
        while (end < text.length && text[end] != ',' && text[end] != ';')
            ++end;
        list->Append(parseHost(StringDsc(text.pointer + position, end - position), rank));
        if (end >= text.length)
            break;
        char separator = text[end];
        position = end + 1;
        if (separator == ';')
            ++rank;
        if (position >= text.length)
            throw ParseException(separator == ';' ? SSTR("Syntax error: dangling ';'") : SSTR("Syntax error: dangling ','"));
    }
    return list;
}

// Rotation

Ptr<MailhostList> MailhostList::cloneRotated() const
{
    Ptr<MailhostList> clone(new MailhostList(_status));
    clone->_implicitMx = _implicitMx;
    List<Mailhost> run(true);
    for (const Mailhost* h = First(); h; h = Next(h)) {
        Mailhost* copy = new Mailhost(h->_rank, h->_name, h->_port);
        copy->_addresses = h->_addresses;
        const Mailhost* next = Next(h);
        if (next && next->_rank == h->_rank) {
            run.Append(copy);
        } else {
            run.Prepend(copy);
            clone->AppendFrom(run);
        }
    }
    return clone;
}

// Configuration and the host-list cache

MailhostResolver::Config::Config(Ptr<const StringSet> localNames, const List<IpAddrItem>& localIps,
                                 bool discardBadMailers)
    : _localNames(localNames), _discardBadMailers(discardBadMailers)
{
    for (const IpAddrItem* i = localIps.First(); i; i = localIps.Next(i))
        _localIps.Append(new IpAddrItem(i->address));
}

MailhostResolver::Config::~Config() {}

bool MailhostResolver::Config::isLocalName(const StringDsc& name) const
{
    return _localNames && _localNames->contains(name);
}

bool MailhostResolver::Config::isLocalIP(const IpAddress& ip) const
{
    for (const IpAddrItem* i = _localIps.First(); i; i = _localIps.Next(i)) {
        if (i->address == ip)
            return true;
    }
    return false;
}

Ptr<MailhostList> MailhostResolver::HostListCache::get(const StringDsc& destination)
{
    Monitor::Synchronizer sync(this);
    Ptr<Object> kept = _lists->get(destination);
    if (!kept)
        return nullptr;
    Ptr<MailhostList> list(static_cast<MailhostList*>(kept.get()));
    _lists->put(destination, Ptr<Object>(list->cloneRotated()));
    return list;
}

void MailhostResolver::HostListCache::put(const StringDsc& destination, const Ptr<MailhostList>& list)
{
    Ptr<MailhostList> rotated = list->cloneRotated();
    Monitor::Synchronizer sync(this);
    _lists->put(destination, Ptr<Object>(rotated));
}

// The walk

void MailhostResolver::configure(const Ptr<Config>& config, const Ptr<HostListCache>& cache)
{
    if (!config)
        throw IllegalArgumentException(SSTR("null MailhostResolver::Config passed"));
    _config = config;
    _cache = cache;
}

Ptr<MailhostList> MailhostResolver::GetMailhosts(const StringDsc& destination, dns::SyncResolver& resolver)
{
    _resolver = &resolver;
    if (!_config)
        throw IllegalStateException(SSTR("MailhostResolver not configured"));
    Ptr<MailhostList> list = _cache ? _cache->get(destination) : nullptr;
    if (!list) {
        try {
            list = parseHostList(destination);
        } catch (const ParseException&) {
            return Ptr<MailhostList>(new MailhostList(MailhostList::StatusDnsNameError));
        }
        Mailhost* only = list->First();
        if (list->Count() == 1 && only->addressCount() == 0)
            return getMxList(only->_name, only->_port);
        if (_cache)
            _cache->put(destination, list);
    }
    return finishHostList(list);
}

namespace {

void checkStatus(uint32_t status)
{
    if (status != MailhostList::StatusDnsQueryFailed)
        AssertionError::raise("`r->GetStatus() == StatusDnsQueryFailed' false", "src/MailhostResolver", __LINE__,
                              "status=%m", status);
}

const IpAddressArray* addressesOf(const dns::DnsInfo& info)
{
    const dns::ADnsInfo* a = dynamic_cast<const dns::ADnsInfo*>(&info);
    return a ? &a->_addresses : nullptr;
}

}  // namespace

Ptr<MailhostList> MailhostResolver::getMxList(const StringDsc& domain, int port) const
{
    Ptr<const dns::DnsInfo> r = _resolver->LookupMx(domain);
    uint32_t status = r->GetStatus();
    if (status == MailhostList::StatusDnsQueryPending || status == MailhostList::StatusDnsQueryFailed ||
        status == MailhostList::StatusDnsNameError)
        return Ptr<MailhostList>(new MailhostList(status));
    if (status != MailhostList::StatusOk)
        AssertionError::raise("`r->GetStatus() == StatusOk' false", "src/MailhostResolver", __LINE__, "status=%m",
                              status);
    Ptr<const dns::MxDnsInfo> mx(&dynamic_cast<const dns::MxDnsInfo&>(*r));
    Ptr<MailhostList> result(new MailhostList());
    if (mx->hostCount() == 0) {
        // No MX records: the domain itself is its mail exchanger.
        Ptr<dns::MxDnsInfo> implicit(new dns::MxDnsInfo());
        implicit->addHost(0, domain);
        implicit->SetTtl(0);
        mx = implicit;
        result->_implicitMx = true;
    }
    List<Mailhost> group(true);
    int prevPreference = -1;
    bool pending = false, failed = false, local = false;
    for (const dns::MxDnsInfo::MxHost* h = mx->firstHost(); h; h = mx->nextHost(h)) {
        int preference = h->GetPreference();
        OV_ASSERT_MSG(preference >= prevPreference, "host->GetPreference()=%d, prevPreference=%d", preference,
                      prevPreference);
        if (preference != prevPreference) {
            result->AppendFrom(group);
            if (pending)
                return Ptr<MailhostList>(new MailhostList(MailhostList::StatusDnsQueryPending));
            if (failed)
                break;
            prevPreference = preference;
        }
        if (_config->discardBadMailers() && _config->isLocalName(h->_name)) {
            group.Drop();
            local = true;
            break;
        }
        Ptr<const dns::DnsInfo> a = getHostIPs(h, mx);
        uint32_t s = a->GetStatus();
        if (s == MailhostList::StatusOk) {
            const IpAddressArray* addresses = addressesOf(*a);
            if (addresses && _config->discardBadMailers() && anyUnusableIPs(*addresses)) {
                group.Drop();
                local = true;
                break;
            }
            if (addresses && addresses->count() > 0) {
                Mailhost* m = new Mailhost(preference, h->_name, port);
                m->_addresses = *addresses;
                group.Append(m);
            }
        } else if (s == MailhostList::StatusDnsQueryPending) {
            pending = true;
        } else if (s == MailhostList::StatusDnsQueryFailed) {
            failed = true;
        } else if (s != MailhostList::StatusDnsNameError) {
            checkStatus(s);
        }
    }
    if (pending)
        return Ptr<MailhostList>(new MailhostList(MailhostList::StatusDnsQueryPending));
    result->AppendFrom(group);
    if (!result->IsEmpty())
        return result;
    result->_status = failed  ? MailhostList::StatusDnsQueryFailed
                      : local ? MailhostList::StatusDnsLoopDetected
                              : MailhostList::StatusDnsNoInformation;
    return result;
}

Ptr<const dns::DnsInfo> MailhostResolver::getHostIPs(const dns::MxDnsInfo::MxHost* host,
                                                     const Ptr<const dns::MxDnsInfo>& mx) const
{
    try {
        IpAddress literal(static_cast<const StringDsc&>(host->_name));
        Ptr<dns::ADnsInfo> a(new dns::ADnsInfo());
        a->_addresses.add(literal);
        a->SetTtl(0);
        return Ptr<const dns::DnsInfo>(a);
    } catch (const ParseException&) {
    }
    Ptr<Object> additional = mx->_additionals->get(host->_name);
    if (additional)
        return Ptr<const dns::DnsInfo>(static_cast<const dns::ADnsInfo*>(additional.get()));
    return _resolver->LookupA(host->_name);
}

Ptr<MailhostList> MailhostResolver::finishHostList(Ptr<MailhostList> list) const
{
    Ptr<MailhostList> result(new MailhostList());
    bool pending = false, failed = false, local = false;
    while (Mailhost* h = list->First()) {
        list->Unlink(h);
        if (h->addressCount() > 0) {
            result->Append(h);
            continue;
        }
        if (_config->discardBadMailers() && _config->isLocalName(h->_name)) {
            delete h;
            local = true;
            continue;
        }
        Ptr<const dns::DnsInfo> r;
        try {
            r = _resolver->LookupA(h->_name);
        } catch (...) {
            delete h;
            throw;
        }
        uint32_t s = r->GetStatus();
        if (s == MailhostList::StatusOk) {
            const IpAddressArray* addresses = addressesOf(*r);
            if (addresses)
                h->_addresses = *addresses;
            if (addresses && _config->discardBadMailers() && anyUnusableIPs(*addresses)) {
                delete h;
                local = true;
            } else if (h->addressCount() > 0) {
                result->Append(h);
            } else {
                delete h;
            }
            continue;
        }
        delete h;
        if (s == MailhostList::StatusDnsQueryPending)
            pending = true;
        else if (s == MailhostList::StatusDnsQueryFailed)
            failed = true;
        else if (s != MailhostList::StatusDnsNameError)
            checkStatus(s);
    }
    if (pending)
        return Ptr<MailhostList>(new MailhostList(MailhostList::StatusDnsQueryPending));
    if (result->IsEmpty())
        result->_status = failed  ? MailhostList::StatusDnsQueryFailed
                          : local ? MailhostList::StatusDnsLoopDetected
                                  : MailhostList::StatusDnsNoInformation;
    return result;
}

bool MailhostResolver::anyUnusableIPs(const IpAddressArray& addresses) const
{
    for (int i = 0; i < IpAddressArray::maxAddresses; i++) {
        IpAddress a = addresses.get(i);
        if (a.address == 0)
            break;
        int first = a.octet(0);
        if (first == 0 || first == 127 || first >= 224)
            return true;
        if (first == 169 && a.octet(1) == 254)
            return true;
        if (first == 192 && a.octet(1) == 0 && a.octet(2) == 0)
            return true;
        if (_config->isLocalIP(a))
            return true;
    }
    return false;
}
