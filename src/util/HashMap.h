// The counted map from object keys to object values, hashed and compared
// through the keys' hashCode() and equals(); and the object set HashSet.
#pragma once

#include "lang/Object.h"
#include "util/Iterator.h"
#include "util/Map.h"

class LinkedList;

class HashMap : public Object {
public:
    class MapItem : public Item {
    public:
        explicit MapItem(const Ptr<Object>& key) : _key(key), _value() {}
        Ptr<Object> _key;
        Ptr<Object> _value;
    };

    class MapMap : public Map<Ptr<Object>, MapItem> {
    public:
        int32_t Hash(const Ptr<Object>& key) const override;
        int CompareKeyToItem(const Ptr<Object>& key, const MapItem* item) const override;
        MapItem* NewItem(const Ptr<Object>& key) const override;
    };

    // Walks the keys; remove() is unsupported.
    class KeysIterator : public Iterator<Ptr<Object>> {
    public:
        explicit KeysIterator(const HashMap* map) : _map(map), _current(nullptr) {}
        bool hasNext() const override;
        Ptr<Object> next() override;

    private:
        const HashMap* _map;
        MapItem* _current;
    };

    // Walks the values; remove() removes the entry last returned.
    class ValuesIterator : public Iterator<Ptr<Object>>, private MapCursor<Ptr<Object>, MapItem> {
    public:
        explicit ValuesIterator(const HashMap* map) : MapCursor(map->_map) {}
        bool hasNext() const override { return hasNextItem(); }
        Ptr<Object> next() override { return nextItem()->_value; }
        void remove() override { removeItem(); }
    };

    HashMap();
    ~HashMap() override;
    static Ptr<HashMap> New();

    // NULL when no equal key is present.
    Ptr<Object> get(const Ptr<Object>& key) const;
    // Returns the value stored before for an equal key, NULL for a new key.
    Ptr<Object> put(const Ptr<Object>& key, const Ptr<Object>& value);
    // Returns the value of the removed entry, NULL when the key was absent.
    Ptr<Object> remove(const Ptr<Object>& key);
    int size() const;
    void clear();
    Ptr<Iterator<Ptr<Object>>> keys() const;
    Ptr<LinkedList> keysToList() const;
    Ptr<Iterator<Ptr<Object>>> iterator() const;

    // The number of buckets; for tests.
    int capacity() const;

private:
    MapMap* _map;
};

// A set of objects: the keys of a HashMap, each stored with itself as value.
class HashSet : public Object {
public:
    HashSet();
    ~HashSet() override;

    void add(const Ptr<Object>& x);
    bool contains(const Ptr<Object>& x) const;
    bool remove(const Ptr<Object>& x);
    int size() const;
    void clear();
    Ptr<Iterator<Ptr<Object>>> iterator() const;

private:
    Ptr<HashMap> _map;
};
