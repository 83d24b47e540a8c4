// A hash index over the entries of a pattern map: the entries that match a
// name, or that generalize a pattern, are found through the name's label
// suffixes (or the address's prefixes) instead of a walk of the whole list.
// Answers exactly as the ordered walk would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/DomainPattern.h"
#include "lang/Object.h"
#include "lang/String.h"

class DomainPatternIndex : public Object {
public:
    using MapItem = DomainPatternMap::MapItem;

    // An empty index; entries come through add().
    DomainPatternIndex();
    // Every entry of map, in map order; keeps the map alive.
    explicit DomainPatternIndex(Ptr<const DomainPatternMap> map);
    ~DomainPatternIndex() override;

    // Records an entry after every entry added before it. The item must stay
    // alive as long as the index.
    void add(MapItem* item);

    // The value of the first entry (in order of addition) whose pattern
    // matches name, or null: what DomainPatternMap::find gives.
    Ptr<Object> find(const StringDsc& name) const;
    MapItem* findItem(const StringDsc& name) const;

    // The first entry (in order of addition) among the nearest entries whose
    // pattern generalizes p, or null when none does.
    MapItem* nearestGeneralizer(const DomainPattern& p) const;
    // Its position in order of addition (from 0), or -1.
    int nearestGeneralizerPosition(const DomainPattern& p) const;

    // Calls visit(item) for every entry whose pattern generalizes p, nearest
    // first; entries with equal patterns in order of addition.
    template <class F>
    void forEachGeneralizer(const DomainPattern& p, F&& visit) const
    {
        std::vector<const Bucket*> buckets;
        generalizerBuckets(p, buckets);
        for (const Bucket* bucket : buckets) {
            for (const Entry& e : *bucket) {
                if (e.item->pattern.generalizes(p))
                    visit(e.item);
            }
        }
    }

    int size() const { return static_cast<int>(_count); }

private:
    struct Entry {
        uint32_t position;
        MapItem* item;
    };
    using Bucket = std::vector<Entry>;
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
    };
    using TextMap = std::unordered_map<std::string, Bucket, TextHash, std::equal_to<>>;

    static const Bucket* lookup(const TextMap& map, std::string_view key);
    const Bucket* lookupCidr(uint32_t network, int bits) const;
    const Entry* nearest(const DomainPattern& p) const;
    // The buckets that may hold generalizers of p, nearest first.
    void generalizerBuckets(const DomainPattern& p, std::vector<const Bucket*>& out) const;

    Ptr<const DomainPatternMap> _map;
    uint32_t _count;
    TextMap _exact;       // MatchExact, by lower-case domain
    TextMap _andSub;      // MatchDomainAndSubdomains
    TextMap _sub;         // MatchSubdomains
    std::unordered_map<uint64_t, Bucket> _cidr;  // by prefix length and network
    Bucket _any;          // MatchAny
};
