// Collections keyed by strings without regard to the case of ASCII letters:
// the set StringSet and the map StringMap from strings to objects.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"
#include "util/Iterator.h"
#include "util/Map.h"

class LinkedList;

// The case-insensitive key rules shared by StringSet and StringMap.
struct StringKeyRules {
    // h = h * 5 + the byte with A-Z folded to a-z, bytes taken as signed.
    static int32_t hash(const StringDsc& key) noexcept;
    // strncasecmp over the shorter length, then the length difference.
    static int compare(const StringDsc& key, const StringDsc& itemKey) noexcept;
};

// A set member: the item is the string.
class StringItem : public Item, public String {
public:
    using Item::operator new;
    using Item::operator delete;

    explicit StringItem(const StringDsc& text) : Item(), String(text) {}
};

class StringSet : public Object, private Map<StringDsc, StringItem> {
public:
    // Walks the members; remove() is unsupported.
    class SetIterator : public Iterator<String> {
    public:
        explicit SetIterator(const StringSet* set);
        bool hasNext() const override;
        String next() override;

    private:
        Ptr<const StringSet> _set;
        StringItem* _current;
    };

    StringSet() = default;

    int32_t Hash(const StringDsc& key) const override;
    int CompareKeyToItem(const StringDsc& key, const StringItem* item) const override;
    // NULL when memory runs out.
    StringItem* NewItem(const StringDsc& key) const override;

    // True when s was not a member yet (it is inserted).
    bool add(const StringDsc& s);
    bool contains(const StringDsc& s) const;
    int size() const { return Count(); }
    // The members as new StringObjects, in iteration order.
    Ptr<LinkedList> toList() const;
    Ptr<Iterator<String>> iterator() const;

    // The number of buckets; for tests.
    int capacity() const { return Capacity(); }
};

class StringMap : public Object {
public:
    class MapItem : public Item {
    public:
        explicit MapItem(const StringDsc& key) : _key(key), _value() {}
        String _key;
        Ptr<Object> _value;
    };

    class MapMap : public Map<StringDsc, MapItem> {
    public:
        int32_t Hash(const StringDsc& key) const override;
        int CompareKeyToItem(const StringDsc& key, const MapItem* item) const override;
        MapItem* NewItem(const StringDsc& key) const override;
    };

    // Walk the keys (as first spelt) and the values; remove() takes out the
    // entry last returned.
    class KeysIterator : public Iterator<String>, private MapCursor<StringDsc, MapItem> {
    public:
        explicit KeysIterator(const StringMap* map) : MapCursor(map->_map) {}
        bool hasNext() const override { return hasNextItem(); }
        String next() override { return nextItem()->_key; }
        void remove() override { removeItem(); }
    };

    class ValuesIterator : public Iterator<Ptr<Object>>, private MapCursor<StringDsc, MapItem> {
    public:
        explicit ValuesIterator(const StringMap* map) : MapCursor(map->_map) {}
        bool hasNext() const override { return hasNextItem(); }
        Ptr<Object> next() override { return nextItem()->_value; }
        void remove() override { removeItem(); }
    };

    StringMap();
    ~StringMap() override;

    void put(const StringDsc& key, const Ptr<Object>& value);
    // NULL when the key is absent.
    Ptr<Object> get(const StringDsc& key) const;
    // The value of the removed key, NULL when it was absent.
    Ptr<Object> remove(const StringDsc& key);
    int size() const;
    void clear();
    Ptr<Iterator<String>> keys() const;
    Ptr<Iterator<Ptr<Object>>> iterator() const;

    // The number of buckets; for tests.
    int capacity() const;

private:
    MapMap* _map;
};
