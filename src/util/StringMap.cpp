/*
 * Builds a string set and a string-to-object map on the Map template, with keys that ignore ASCII
 * case. Both supply hooks that hash a key, compare it with an item and make a new item; hashing
 * and comparing go to StringKeyRules, so set and map share one notion of equal keys. StringSet is
 * itself a Map, while StringMap owns a separate MapMap.
 */
#include "util/StringMap.h"

#include <strings.h>

#include <new>

#include "lang/StringObject.h"
#include "util/LinkedList.h"

int32_t StringKeyRules::hash(const StringDsc& key) noexcept
{
    // Unsigned arithmetic lets long keys wrap around without undefined behaviour. "Ab" and "ab"
    // both give 97 * 5 + 98 = 583; keys that compare equal must also hash equal, or a lookup could
    // miss its item.
    uint32_t h = 0;
    for (int32_t i = 0; i < key.length; i++) {
        int32_t c = static_cast<signed char>(key.pointer[i]);
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        h = h * 5 + static_cast<uint32_t>(c);
    }
    return static_cast<int32_t>(h);
}

int StringKeyRules::compare(const StringDsc& key, const StringDsc& itemKey) noexcept
{
    int32_t n = key.length < itemKey.length ? key.length : itemKey.length;
    if (n > 0) {
        int c = strncasecmp(key.pointer, itemKey.pointer, static_cast<size_t>(n));
        if (c != 0)
            return c;
    }
    // With a common prefix the shorter key comes first: "ab" against "ABC" gives 2 - 3 = -1.
    return key.length - itemKey.length;
}

// ---- StringSet

int32_t StringSet::Hash(const StringDsc& key) const
{
    return StringKeyRules::hash(key);
}

int StringSet::CompareKeyToItem(const StringDsc& key, const StringItem* item) const
{
    return StringKeyRules::compare(key, *item);
}

StringItem* StringSet::NewItem(const StringDsc& key) const
{
    try {
        return new StringItem(key);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool StringSet::add(const StringDsc& s)
{
    // NewItem() turns a failed allocation into null; a null result becomes an exception again
    // here.
    if (!FindOrInsert(s))
        throw std::bad_alloc();
    return Inserted();
}

bool StringSet::contains(const StringDsc& s) const
{
    return Find(s) != nullptr;
}

Ptr<LinkedList> StringSet::toList() const
{
    Ptr<LinkedList> list(new LinkedList());
    for (StringItem* item = Next(nullptr); item; item = Next(item))
        list->addLast(StringObject::New(*item));
    return list;
}

Ptr<Iterator<String>> StringSet::iterator() const
{
    return Ptr<Iterator<String>>(new SetIterator(this));
}

StringSet::SetIterator::SetIterator(const StringSet* set) : _set(set), _current(nullptr)
{
}

bool StringSet::SetIterator::hasNext() const
{
    // Looks ahead without moving _current, so repeated calls do not skip members; a null _current
    // stands for the start.
    return _set->Next(_current) != nullptr;
}

String StringSet::SetIterator::next()
{
    StringItem* item = _set->Next(_current);
    if (!item)
        iterator_detail::noSuchElement();
    _current = item;
    return String(static_cast<const StringDsc&>(*item));
}

// ---- StringMap

int32_t StringMap::MapMap::Hash(const StringDsc& key) const
{
    return StringKeyRules::hash(key);
}

int StringMap::MapMap::CompareKeyToItem(const StringDsc& key, const MapItem* item) const
{
    return StringKeyRules::compare(key, item->_key);
}

StringMap::MapItem* StringMap::MapMap::NewItem(const StringDsc& key) const
{
    return new MapItem(key);
}

StringMap::StringMap() : _map(new MapMap())
{
}

StringMap::~StringMap()
{
    delete _map;
}

void StringMap::put(const StringDsc& key, const Ptr<Object>& value)
{
    MapItem* item = _map->FindOrInsert(key);
    item->_value = value;
}

Ptr<Object> StringMap::get(const StringDsc& key) const
{
    MapItem* item = _map->Find(key);
    // To the caller, a key stored with a null value looks the same as an absent key.
    return item ? item->_value : Ptr<Object>();
}

Ptr<Object> StringMap::remove(const StringDsc& key)
{
    MapItem* item = _map->Find(key);
    if (!item)
        return Ptr<Object>();
    Ptr<Object> value;
    // The value is taken out before Remove(), because the item must not be used afterwards.
    value.seize(item->_value);
    _map->Remove(item);
    return value;
}

int StringMap::size() const
{
    return _map->Count();
}

void StringMap::clear()
{
    _map->Drop();
}

int StringMap::capacity() const
{
    return _map->Capacity();
}

Ptr<Iterator<String>> StringMap::keys() const
{
    return Ptr<Iterator<String>>(new KeysIterator(this));
}

Ptr<Iterator<Ptr<Object>>> StringMap::iterator() const
{
    return Ptr<Iterator<Ptr<Object>>>(new ValuesIterator(this));
}
