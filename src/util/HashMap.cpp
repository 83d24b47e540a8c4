/*
 * Implements the object map on top of the Map template, with MapMap supplying hashing, key
 * comparison and item creation. HashMap forwards lookups and changes to it and handles the values
 * itself. HashSet in turn stores each element as both key and value of a HashMap, so a value that
 * is not null signals membership.
 */
#include "util/HashMap.h"

#include "util/LinkedList.h"

// ---- HashMap::MapMap

int32_t HashMap::MapMap::Hash(const Ptr<Object>& key) const
{
    return static_cast<int32_t>(key->hashCode());
}

int HashMap::MapMap::CompareKeyToItem(const Ptr<Object>& key, const MapItem* item) const
{
    // Tells only equal from different; the 1 carries no ordering.
    return key->equals(item->_key) ? 0 : 1;
}

HashMap::MapItem* HashMap::MapMap::NewItem(const Ptr<Object>& key) const
{
    return new MapItem(key);
}

// ---- HashMap

HashMap::HashMap() : _map(new MapMap())
{
}

HashMap::~HashMap()
{
    delete _map;
}

Ptr<HashMap> HashMap::New()
{
    return Ptr<HashMap>(new HashMap());
}

Ptr<Object> HashMap::get(const Ptr<Object>& key) const
{
    MapItem* item = _map->Find(key);
    // A key stored with a null value gives the same result as an absent key.
    return item ? item->_value : Ptr<Object>();
}

Ptr<Object> HashMap::put(const Ptr<Object>& key, const Ptr<Object>& value)
{
    MapItem* item = _map->FindOrInsert(key);
    Ptr<Object> previous;
    // The old value must be taken before the assignment below replaces it; a newly inserted item
    // still has a null one.
    previous.seize(item->_value);
    item->_value = value;
    return previous;
}

Ptr<Object> HashMap::remove(const Ptr<Object>& key)
{
    MapItem* item = _map->Find(key);
    if (!item)
        return Ptr<Object>();
    Ptr<Object> value;
    // Taken out first, so the result does not depend on the item after Remove.
    value.seize(item->_value);
    _map->Remove(item);
    return value;
}

int HashMap::size() const
{
    return _map->Count();
}

void HashMap::clear()
{
    _map->Drop();
}

int HashMap::capacity() const
{
    return _map->Capacity();
}

Ptr<Iterator<Ptr<Object>>> HashMap::keys() const
{
    // The iterator keeps a plain pointer to this map, so the map must outlive it.
    return Ptr<Iterator<Ptr<Object>>>(new KeysIterator(this));
}

Ptr<LinkedList> HashMap::keysToList() const
{
    Ptr<LinkedList> list(new LinkedList());
    for (MapItem* item = _map->Next(nullptr); item; item = _map->Next(item))
        list->addLast(item->_key);
    return list;
}

Ptr<Iterator<Ptr<Object>>> HashMap::iterator() const
{
    return Ptr<Iterator<Ptr<Object>>>(new ValuesIterator(this));
}

bool HashMap::KeysIterator::hasNext() const
{
    // Peeks without moving _current; a null _current stands for the position before the first
    // item.
    return _map->_map->Next(_current) != nullptr;
}

Ptr<Object> HashMap::KeysIterator::next()
{
    MapItem* item = _map->_map->Next(_current);
    if (!item)
        iterator_detail::noSuchElement();
    _current = item;
    return item->_key;
}

// ---- HashSet

HashSet::HashSet() : _map(HashMap::New())
{
}

HashSet::~HashSet()
{
}

void HashSet::add(const Ptr<Object>& x)
{
    // Adding an equal object again replaces the stored value but not _key, so iterator() still
    // returns the object added first.
    _map->put(x, x);
}

bool HashSet::contains(const Ptr<Object>& x) const
{
    return !_map->get(x).isNull();
}

bool HashSet::remove(const Ptr<Object>& x)
{
    return !_map->remove(x).isNull();
}

int HashSet::size() const
{
    return _map->size();
}

void HashSet::clear()
{
    _map->clear();
}

Ptr<Iterator<Ptr<Object>>> HashSet::iterator() const
{
    return _map->keys();
}
