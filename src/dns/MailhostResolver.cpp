/*
 * Turns a destination into a list of mail hosts with their addresses. GetMailhosts parses the
 * text, or takes a parsed list from the cache, then sends a lone name without addresses through
 * the MX walk of getMxList and other lists through finishHostList, which looks up the missing
 * addresses. DNS trouble is reported as the status of the returned list, not as an exception. A
 * pending status means that the call is to be repeated from the start, since no progress of a walk
 * is kept here. configure has to come before GetMailhosts, which sets the resolver the other
 * methods use.
 */
#include "dns/MailhostResolver.h"

#include "lang/CharSet.h"
#include "lang/Exception.h"

// Configuration and the host-list cache

MailhostResolver::Config::Config(Ptr<const StringSet> localNames, const List<IpAddrItem>& localIps,
                                 bool discardBadMailers)
    : _localNames(localNames), _discardBadMailers(discardBadMailers)
{
    // The addresses are copied into nodes of this config, so the caller keeps its list and later
    // changes to it do not show here.
    for (const IpAddrItem* i = localIps.First(); i; i = localIps.Next(i))
        _localIps.Append(new IpAddrItem(i->address));
}

MailhostResolver::Config::~Config() {}

bool MailhostResolver::Config::isLocalName(const StringDsc& name) const
{
    // Without a set of names, no name counts as local.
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

// Hands out the list kept and puts a rotated clone in its place. The caller thus owns a list no
// longer in the map and may empty it, as finishHostList does. Reading and replacing happen under
// one lock; otherwise two threads could get the same list and both take hosts out of it.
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
    // Cloned before the lock is taken, as this touches just the caller's list; the monitor then
    // covers no more than the map write.
    Ptr<MailhostList> rotated = list->cloneRotated();
    Monitor::Synchronizer sync(this);
    _lists->put(destination, Ptr<Object>(rotated));
}

// The walk

void MailhostResolver::configure(const Ptr<Config>& config, const Ptr<HostListCache>& cache)
{
    // The config is required, whereas a null cache is accepted and makes each GetMailhosts call
    // parse its text anew.
    if (!config)
        throw IllegalArgumentException(SSTR("null MailhostResolver::Config passed"));
    _config = config;
    _cache = cache;
}

Ptr<MailhostList> MailhostResolver::GetMailhosts(const StringDsc& destination, dns::SyncResolver& resolver)
{
    // The resolver is borrowed, not owned. getMxList, getHostIPs and finishHostList go through
    // this pointer, and the next call overwrites it, so one object serves one call at a time.
    _resolver = &resolver;
    if (!_config)
        throw IllegalStateException(SSTR("MailhostResolver not configured"));
    Ptr<MailhostList> list = _cache ? _cache->get(destination) : nullptr;
    if (!list) {
        try {
            list = parseHostList(destination);
        } catch (const ParseException&) {
            // Text that cannot be parsed is reported like a domain that does not exist.
            return Ptr<MailhostList>(new MailhostList(MailhostList::StatusDnsNameError));
        }
        Mailhost* only = list->First();
        // One name without an address is a domain and gets the MX walk; one host with an address,
        // or several hosts, is a host list. The return comes before the cache is filled, so a lone
        // domain is not put there.
        if (list->Count() == 1 && only->addressCount() == 0)
            return getMxList(only->_name, only->_port);
        // Must come before finishHostList, which takes the hosts out of this list; the cache keeps
        // its own rotated clone.
        if (_cache)
            _cache->put(destination, list);
    }
    return finishHostList(list);
}

namespace {

// Both callers deal with StatusDnsQueryFailed themselves, so a status that gets here from them is
// one the walk does not know, and raises.
void checkStatus(uint32_t status)
{
    if (status != MailhostList::StatusDnsQueryFailed)
        AssertionError::raise("`r->GetStatus() == StatusDnsQueryFailed' false", "src/MailhostResolver", __LINE__,
                              "status=%m", status);
}

// An exchange named with a control byte, a blank or DEL is no host name:
// the answer is bad for that host, which is never asked for, connected to,
// logged or reported.
bool usableHostName(const StringDsc& name)
{
    static constexpr CharSet unusable = CharSet(controlChars).add(' ');
    return !unusable.foundIn(name);
}

// Null when the info is not an ADnsInfo, which the callers treat as having no addresses. The
// pointer leads into info and is good only while the caller holds that object.
const IpAddressArray* addressesOf(const dns::DnsInfo& info)
{
    const dns::ADnsInfo* a = dynamic_cast<const dns::ADnsInfo*>(&info);
    return a ? &a->_addresses : nullptr;
}

}  // namespace

// Collects hosts of equal preference in group and moves them to result when the preference
// changes. With discardBadMailers, a host that is this machine ends the walk and drops its own
// group, so just the better hosts remain. With a at 10, b and the local host at 20 and c at 30, a
// has moved to result when b opens its group, the local host drops b, c is not reached, and the
// result is a.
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
    // A cast to a reference: an answer of another class throws std::bad_cast here instead of
    // giving null.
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
    // Lies below the smallest MX preference, 0, so the first host opens a group and the append
    // then moves an empty one.
    int prevPreference = -1;
    bool pending = false, failed = false, local = false;
    for (const dns::MxDnsInfo::MxHost* h = mx->firstHost(); h; h = mx->nextHost(h)) {
        int preference = h->GetPreference();
        OV_ASSERT_MSG(preference >= prevPreference, "host->GetPreference()=%d, prevPreference=%d", preference,
                      prevPreference);
        if (preference != prevPreference) {
            result->AppendFrom(group);
            // Tested between groups and not at once, so that the lookups for the whole preference
            // have been started before the walk gives up. Worse hosts are not asked about until
            // the better ones are known.
            if (pending)
                return Ptr<MailhostList>(new MailhostList(MailhostList::StatusDnsQueryPending));
            // Worse hosts are left out after a failure, but what did resolve is kept: if a fails
            // and b resolves at 10, and c stands at 20, the result is b alone.
            if (failed)
                break;
            prevPreference = preference;
        }
        if (!usableHostName(h->_name))
            continue;
        if (_config->discardBadMailers() && _config->isLocalName(h->_name)) {
            // Hosts of equal preference go as well, since mail handed to one of them could come
            // straight back here.
            group.Drop();
            local = true;
            break;
        }
        Ptr<const dns::DnsInfo> a = getHostIPs(h, mx);
        uint32_t s = a->GetStatus();
        if (s == MailhostList::StatusOk) {
            const IpAddressArray* addresses = addressesOf(*a);
            // One unusable address is enough to treat the host like a local name.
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
    // The last group has no successor to trigger the test inside the loop, so it is made once more
    // here.
    if (pending)
        return Ptr<MailhostList>(new MailhostList(MailhostList::StatusDnsQueryPending));
    result->AppendFrom(group);
    if (!result->IsEmpty())
        return result;
    // Reached only without a single host. A failure outranks a detected loop, because the failed
    // lookup might have given a host.
    result->_status = failed  ? MailhostList::StatusDnsQueryFailed
                      : local ? MailhostList::StatusDnsLoopDetected
                              : MailhostList::StatusDnsNoInformation;
    return result;
}

// Tries the cheapest source first: the name read as an address literal, then the addresses that
// came along with the MX answer, then a lookup of its own. For an ordinary host name the
// ParseException is the normal path, not an error.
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

// Empties list and builds a new one in the same order. Unlike in getMxList, a local host is
// dropped by itself and the hosts after it are still tried, since a host list has no preference
// groups here.
Ptr<MailhostList> MailhostResolver::finishHostList(Ptr<MailhostList> list) const
{
    Ptr<MailhostList> result(new MailhostList());
    bool pending = false, failed = false, local = false;
    while (Mailhost* h = list->First()) {
        // From here until the append the host belongs to no list, so each way out of the loop body
        // must append or delete it; that is also why the lookup is wrapped in a catch that deletes
        // and rethrows.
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
        // The loop goes on after a pending or failed host, so one pass starts the lookups for the
        // remaining names too.
        if (s == MailhostList::StatusDnsQueryPending)
            pending = true;
        else if (s == MailhostList::StatusDnsQueryFailed)
            failed = true;
        else if (s != MailhostList::StatusDnsNameError)
            checkStatus(s);
    }
    // One pending host holds back the whole list, including the hosts already resolved.
    if (pending)
        return Ptr<MailhostList>(new MailhostList(MailhostList::StatusDnsQueryPending));
    // The status is set only on an empty list: one usable host hides the failures of the others.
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
        // A zero address marks the end of the filled slots; a full array ends at maxAddresses.
        if (a.address == 0)
            break;
        int first = a.octet(0);
        // Rules out "this network", loopback, and from 224 up multicast and reserved addresses.
        // Private ranges, such as those starting with 10, pass unless the address is one of this
        // machine's own.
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
