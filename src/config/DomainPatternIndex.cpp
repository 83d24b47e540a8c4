/*
 * Answers first-match and nearest-generalizer questions about patterns by hash lookups instead of
 * comparing every entry. add files each entry by pattern type under its lower-case domain or its
 * network and prefix length, and numbers it in order of addition. findItem probes the buckets that
 * could match a name and lets the lowest number win, while generalizerBuckets lists buckets from
 * narrow to wide for nearest and forEachGeneralizer, where the bucket order decides.
 */
#include "config/DomainPatternIndex.h"

#include "lang/Exception.h"
#include "lang/StringKey.h"
#include "net/IpAddress.h"

namespace {

uint64_t cidrKey(uint32_t network, int bits)
{
    return (static_cast<uint64_t>(bits) << 32) | network;
}

}  // namespace

DomainPatternIndex::DomainPatternIndex() : _count(0) {}

// The map is read once, here; entries inserted into it later are not seen by the index.
DomainPatternIndex::DomainPatternIndex(Ptr<const DomainPatternMap> map) : _map(map), _count(0)
{
    for (MapItem* item = map->first(); item; item = map->next(item))
        add(item);
}

DomainPatternIndex::~DomainPatternIndex() = default;

void DomainPatternIndex::add(MapItem* item)
{
    // The number is taken before the type is known, so positions agree with the map order even
    // when an entry goes into no bucket.
    Entry entry{_count++, item};
    const DomainPattern& p = item->pattern;
    switch (p.getType()) {
    case DomainPattern::MatchAny:
        _any.push_back(entry);
        break;
    case DomainPattern::MatchExact:
        _exact[lowerKey(p.getDomain())].push_back(entry);
        break;
    case DomainPattern::MatchDomainAndSubdomains:
        _andSub[lowerKey(p.getDomain())].push_back(entry);
        break;
    case DomainPattern::MatchSubdomains:
        _sub[lowerKey(p.getDomain())].push_back(entry);
        break;
    case DomainPattern::MatchCIDR:
        _cidr[cidrKey(p.getCIDR().address.address, p.getCIDR().bits)].push_back(entry);
        break;
    default:
        // Matches nothing and generalizes nothing: never an answer.
        break;
    }
}

// TextHash is transparent, so a string_view suffix is looked up without building a std::string for
// it.
const DomainPatternIndex::Bucket* DomainPatternIndex::lookup(const TextMap& map, std::string_view key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

const DomainPatternIndex::Bucket* DomainPatternIndex::lookupCidr(uint32_t network, int bits) const
{
    auto it = _cidr.find(cidrKey(network, bits));
    return it == _cidr.end() ? nullptr : &it->second;
}

DomainPatternIndex::MapItem* DomainPatternIndex::findItem(const StringDsc& name) const
{
    const Entry* best = nullptr;
    auto consider = [&](const Bucket* bucket) {
        // The entries of one bucket have equal patterns: the first decides.
        if (!bucket || bucket->empty())
            return;
        const Entry& e = bucket->front();
        // Buckets are not probed in map order, so an earlier position replaces a later one.
        // Testing the position first saves the call to matches when the entry could not win.
        if ((!best || e.position < best->position) && e.item->pattern.matches(name))
            best = &e;
    };

    consider(&_any);
    // The lower-case copy is built only when some entry has a domain to compare with.
    if (!_exact.empty() || !_andSub.empty() || !_sub.empty()) {
        std::string lower = lowerKey(name);
        std::string_view view(lower);
        consider(lookup(_exact, view));
        consider(lookup(_andSub, view));
        // For "a.example.com" the suffixes are "example.com" and "com". The whole name was not
        // looked up in _sub because "*.d" does not match d itself.
        for (size_t dot = view.find('.'); dot != std::string_view::npos; dot = view.find('.', dot + 1)) {
            std::string_view suffix = view.substr(dot + 1);
            consider(lookup(_sub, suffix));
            consider(lookup(_andSub, suffix));
        }
    }
    if (!_cidr.empty() && name.length > 2 && name[0] == '[' && name[name.length - 1] == ']') {
        bool parsed = true;
        IpAddress address;
        try {
            address = IpAddress(name.substring(1, name.length - 1));
        } catch (Exception&) {
            // Only the range lookups are skipped; a match found above, such as "*", still stands.
            parsed = false;
        }
        if (parsed) {
            for (int bits = 32; bits >= 0; --bits)
                consider(lookupCidr(address.address & CIDR::bits2Mask(static_cast<unsigned>(bits)), bits));
        }
    }
    return best ? best->item : nullptr;
}

Ptr<Object> DomainPatternIndex::find(const StringDsc& name) const
{
    MapItem* item = findItem(name);
    return item ? item->value : Ptr<Object>();
}

// For the exact pattern "mail.example.com" the order is "[*.]mail.example.com", "*.example.com",
// "[*.]example.com", "*.com", "[*.]com", "*", leaving out those with no entries. The pointers lead
// into the index's own buckets.
void DomainPatternIndex::generalizerBuckets(const DomainPattern& p, std::vector<const Bucket*>& out) const
{
    auto push = [&](const Bucket* bucket) {
        if (bucket && !bucket->empty())
            out.push_back(bucket);
    };
    switch (p.getType()) {
    case DomainPattern::MatchExact:
    case DomainPattern::MatchSubdomains:
    case DomainPattern::MatchDomainAndSubdomains: {
        std::string lower = lowerKey(p.getDomain());
        std::string_view view(lower);
        // [*.]d covers d and *.d but not itself.
        if (p.getType() != DomainPattern::MatchDomainAndSubdomains)
            push(lookup(_andSub, view));
        // Then each shorter suffix s: *.s before the wider [*.]s.
        for (size_t dot = view.find('.'); dot != std::string_view::npos; dot = view.find('.', dot + 1)) {
            std::string_view suffix = view.substr(dot + 1);
            push(lookup(_sub, suffix));
            push(lookup(_andSub, suffix));
        }
        break;
    }
    case DomainPattern::MatchCIDR: {
        uint32_t network = p.getCIDR().address.address;
        // Starts one bit shorter than p because a range does not generalize its equal; for a /0
        // range the loop does not run.
        for (int bits = p.getCIDR().bits - 1; bits >= 0; --bits)
            push(lookupCidr(network & CIDR::bits2Mask(static_cast<unsigned>(bits)), bits));
        break;
    }
    default:
        // "*" has no generalizer; patterns read from keys have a kind.
        return;
    }
    push(&_any);
}

// The first hit in bucket order wins, whatever its position. The result points into a bucket's
// vector, which a later add may reallocate, so callers must use it at once.
const DomainPatternIndex::Entry* DomainPatternIndex::nearest(const DomainPattern& p) const
{
    std::vector<const Bucket*> buckets;
    generalizerBuckets(p, buckets);
    for (const Bucket* bucket : buckets) {
        for (const Entry& e : *bucket) {
            if (e.item->pattern.generalizes(p))
                return &e;
        }
    }
    return nullptr;
}

DomainPatternIndex::MapItem* DomainPatternIndex::nearestGeneralizer(const DomainPattern& p) const
{
    const Entry* e = nearest(p);
    return e ? e->item : nullptr;
}

int DomainPatternIndex::nearestGeneralizerPosition(const DomainPattern& p) const
{
    const Entry* e = nearest(p);
    return e ? static_cast<int>(e->position) : -1;
}
