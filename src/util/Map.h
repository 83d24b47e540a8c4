// The chained hash table of the intrusive containers. Its entries are items
// that keep their key's hash in _linkUp; a bucket is a List<T> and the table
// doubles when it holds more than about four items per bucket.
#pragma once

#include <cstdint>
#include <new>

#include "lang/MemoryHeap.h"
#include "util/Item.h"
#include "util/Iterator.h"

template <class K, class T>
class Map {
public:
    Map() noexcept
        : _capacity(1), _firstBucket(true, true), _buckets(&_firstBucket), _count(0),
          _dropOnDestroy(true), _inserted(false) {}
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;

    // The hash of a key; equal keys must have equal hashes.
    virtual int32_t Hash(const K& key) const = 0;
    // 0 when the item's key equals key.
    virtual int CompareKeyToItem(const K& key, const T* item) const = 0;
    // A new item holding key, or NULL when none can be made.
    virtual T* NewItem(const K&) const { return nullptr; }

    virtual ~Map()
    {
        if (_buckets != &_firstBucket)
            releaseBuckets(_buckets, _capacity);
    }

    // Deletes every item; the capacity stays.
    virtual void Drop()
    {
        for (int32_t i = 0; i < _capacity; i++)
            _buckets[i].Drop();
        _count = 0;
    }

    // The item of key, or NULL.
    T* Find(const K& key) const
    {
        uint32_t hash = static_cast<uint32_t>(Hash(key));
        return findIn(bucketOf(hash), key, hash);
    }

    // The item of key, made with NewItem when absent (NULL when NewItem gives
    // none). _inserted tells which.
    T* FindOrInsert(const K& key)
    {
        uint32_t hash = static_cast<uint32_t>(Hash(key));
        T* item = findIn(bucketOf(hash), key, hash);
        if (item) {
            _inserted = false;
            return item;
        }
        item = NewItem(key);
        if (!item)
            return nullptr;
        static_cast<Item*>(item)->setStoredHash(hash);
        bucketOf(hash).Append(item);
        _count++;
        if (static_cast<uint32_t>(_count) / 4 > static_cast<uint32_t>(_capacity))
            Grow();
        _inserted = true;
        return item;
    }

    // Doubles the buckets; false (and nothing changed) when the table is at
    // its largest or the new buckets cannot be allocated.
    bool Grow()
    {
        int64_t newCapacity = _capacity ? static_cast<int64_t>(_capacity) * 2 : 1;
        if (newCapacity > 1073741824)
            return false;
        List<T>* buckets;
        try {
            buckets = static_cast<List<T>*>(
                MemoryHeap::allocate(static_cast<size_t>(newCapacity) * sizeof(List<T>)));
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (int64_t i = 0; i < newCapacity; i++)
            new (&buckets[i]) List<T>(true, _dropOnDestroy);
        List<T>* old = _buckets;
        int32_t oldCapacity = _capacity;
        _buckets = buckets;
        _capacity = static_cast<int32_t>(newCapacity);
        for (int32_t i = 0; i < oldCapacity; i++) {
            while (T* item = old[i].First()) {
                old[i].Unlink(item);
                bucketOf(static_cast<Item*>(item)->storedHash()).Append(item);
            }
        }
        if (old != &_firstBucket)
            releaseBuckets(old, oldCapacity);
        return true;
    }

    // The iteration step: bucket by bucket, within a bucket in insertion
    // order; the first item for NULL, NULL after the last.
    T* Next(const T* item) const
    {
        int32_t index = 0;
        if (item) {
            const Item* i = item;
            if (i->_linkNext)
                return static_cast<T*>(i->_linkNext);
            index = static_cast<int32_t>(i->storedHash() & static_cast<uint32_t>(_capacity - 1)) + 1;
        }
        for (; index < _capacity; index++) {
            if (T* first = _buckets[index].First())
                return first;
        }
        return nullptr;
    }

    // Unlinks item from its bucket, lowers the count and deletes the item.
    void Remove(T* item)
    {
        bucketOf(static_cast<Item*>(item)->storedHash()).Unlink(item);
        _count--;
        delete item;
    }

    int32_t Count() const noexcept { return _count; }
    int32_t Capacity() const noexcept { return _capacity; }
    bool Inserted() const noexcept { return _inserted; }

protected:
    List<T>& bucketOf(uint32_t hash) const noexcept
    {
        return _buckets[hash & static_cast<uint32_t>(_capacity - 1)];
    }

    T* findIn(const List<T>& bucket, const K& key, uint32_t hash) const
    {
        for (T* item = bucket.First(); item; item = bucket.Next(item)) {
            if (static_cast<const Item*>(item)->storedHash() == hash && CompareKeyToItem(key, item) == 0)
                return item;
        }
        return nullptr;
    }

    static void releaseBuckets(List<T>* buckets, int32_t capacity) noexcept
    {
        for (int32_t i = 0; i < capacity; i++)
            buckets[i].~List<T>();
        MemoryHeap::free(buckets);
    }

    int32_t _capacity;
    List<T> _firstBucket;
    List<T>* _buckets;
    int32_t _count;
    bool _dropOnDestroy;
    bool _inserted;
};

// The walk of a map iterator whose remove() takes out the item it returned
// last; the item that followed it is then returned by the next next(). The
// map pointer is not counted: the map must outlive the iterator.
template <class K, class T>
class MapCursor {
protected:
    explicit MapCursor(Map<K, T>* map) noexcept : _map(map), _current(nullptr), _removed(false) {}

    bool hasNextItem() const
    {
        if (_removed)
            return _current != nullptr;
        return _map->Next(_current) != nullptr;
    }

    // NoSuchElementException "No such element" after the last item.
    T* nextItem()
    {
        T* item = _removed ? _current : _map->Next(_current);
        if (!item)
            iterator_detail::noSuchElement();
        _current = item;
        _removed = false;
        return item;
    }

    void removeItem()
    {
        if (_removed)
            iterator_detail::illegalState("remove invoked twice");
        if (!_current)
            iterator_detail::illegalState("next not invoked prior to remove");
        T* following = _map->Next(_current);
        _map->Remove(_current);
        _current = following;
        _removed = true;
    }

    Map<K, T>* _map;
    T* _current;
    bool _removed;
};
