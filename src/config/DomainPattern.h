// Domain patterns ("*", "[*.]d", "d", "{name}", "*.d", "[a.b.c.d/n]") and
// maps from patterns to values, ordered most specific first.
#pragma once

#include "lang/Exception.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "net/IpAddress.h"
#include "util/Item.h"
#include "util/Iterator.h"
#include "util/StringMap.h"

// True when name equals suffix or ends in "." followed by suffix (case
// ignored).
bool IsSuffix(const StringDsc& suffix, const StringDsc& name);

class DomainPattern {
public:
    enum Type {
        MatchNone = 0,
        MatchAny = 1,
        MatchDomainAndSubdomains = 2,
        MatchExact = 3,
        MatchSubdomains = 4,
        MatchCIDR = 5,
    };

    DomainPattern();
    // EmailDomainException on bad syntax.
    explicit DomainPattern(const StringDsc& text);
    virtual ~DomainPattern();
    DomainPattern(const DomainPattern&) = default;
    DomainPattern& operator=(const DomainPattern&) = default;

    bool matches(const StringDsc& name) const;
    // Strictly more general than p.
    bool generalizes(const DomainPattern& p) const;
    // The range case of generalizes; p must be a range.
    bool generalizesCIDR(const DomainPattern& p) const;
    bool equals(const DomainPattern& p) const;
    // False only for one single name or one single address.
    bool isWildcard() const;
    // An exact pattern without a dot that is not a braced name.
    bool isUnqualifiedHostname() const;
    String toString() const;

    Type getType() const { return static_cast<Type>(_type); }
    const String& getDomain() const { return _domain; }
    const CIDR& getCIDR() const { return _cidr; }

protected:
    int _type;
    String _domain;
    CIDR _cidr;
};

// A pattern that is a node of an intrusive list.
class DomainPatternItem : public Item, public DomainPattern {
public:
    DomainPatternItem() = default;
    explicit DomainPatternItem(const StringDsc& text) : DomainPattern(text) {}
    explicit DomainPatternItem(const DomainPattern& pattern) : DomainPattern(pattern) {}
};

// Entries (pattern, value), no entry after one whose pattern generalizes it;
// find takes the first match. Filled once by a builder, read-only afterwards.
// Held by counted pointers only: its keys iterator counts a reference to it.
class DomainPatternMap : public Object {
public:
    class MapItem : public Item {
    public:
        MapItem(const DomainPattern& pattern_, const Ptr<Object>& value_) : pattern(pattern_), value(value_) {}
        DomainPattern pattern;
        Ptr<Object> value;
    };

    // The toString() of each entry's pattern, in map order.
    class KeysIterator : public Iterator<String> {
    public:
        explicit KeysIterator(Ptr<const DomainPatternMap> map);
        bool hasNext() const override;
        // NoSuchElementException "No such element" past the last entry.
        String next() override;
        // UnsupportedOperationException
        // "DomainPatternMap::KeysIterator::remove() unsupported".
        void remove() override;

    private:
        Ptr<const DomainPatternMap> _map;
        MapItem* _current;  // null before the first next()
    };

    DomainPatternMap();
    ~DomainPatternMap() override;

    // The value of the first entry whose pattern matches name; null if none.
    Ptr<Object> find(const StringDsc& name) const;
    Ptr<KeysIterator> keys() const;

    // Ordered insertion for builders: before the first entry whose pattern
    // generalizes pattern, else at the end.
    MapItem* insert(const DomainPattern& pattern, const Ptr<Object>& value);
    // Takes over every item of items, which are already in map order and
    // belong after the current entries, without comparing them.
    void adopt(List<MapItem>& items);

    // The entries in map order (for builders and dumps).
    MapItem* first() const { return _items.First(); }
    MapItem* next(const MapItem* item) const { return _items.Next(item); }
    uint32_t size() const { return _items.Count(); }

private:
    List<MapItem> _items;
};

// Collects entries of type T (an Object with a default constructor and
// inheritFrom(T const&)) by key text and builds a resolved DomainPatternMap.
template <class T>
class DomainPatternMapBuilder {
public:
    DomainPatternMapBuilder() : _entries(new StringMap()) {}
    virtual ~DomainPatternMapBuilder() = default;
    DomainPatternMapBuilder(const DomainPatternMapBuilder&) = delete;
    DomainPatternMapBuilder& operator=(const DomainPatternMapBuilder&) = delete;

    // The entry of key (case-insensitive), created when absent.
    Ptr<T> getEntry(const StringDsc& key)
    {
        Ptr<Object> found = _entries->get(key);
        if (found)
            return Ptr<T>(found);
        Ptr<T> entry(new T());
        _entries->put(key, Ptr<Object>(entry));
        return entry;
    }

    // A new map of all entries, ordered and resolved: each entry inherits
    // from every more general entry after it, nearest first. A key that is
    // not a valid pattern throws the pattern's parse error.
    Ptr<DomainPatternMap> getMap() const
    {
        Ptr<DomainPatternMap> map(new DomainPatternMap());
        for (Ptr<Iterator<String>> it = _entries->keys(); it->hasNext();) {
            String key = it->next();
            map->insert(DomainPattern(key), _entries->get(key));
        }
        for (DomainPatternMap::MapItem* i = map->first(); i; i = map->next(i)) {
            for (DomainPatternMap::MapItem* j = map->next(i); j; j = map->next(j)) {
                if (j->pattern.generalizes(i->pattern))
                    Ptr<T>(i->value)->inheritFrom(*Ptr<T>(j->value));
            }
        }
        return map;
    }

    Ptr<StringMap> getEntries() const { return _entries; }

private:
    Ptr<StringMap> _entries;
};
