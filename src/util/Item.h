// The link node of the intrusive containers, the untyped list DList and the
// typed list List<T>. The chain of item groups List2<T> and the interfaces of
// the object containers are included from here as well.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/MemoryHeap.h"

// Derive from Item to sit in an intrusive container: a list, a group chain,
// a hash chain or a tree. The four link words belong to the container that
// holds the item; an item sits in one container at a time.
class Item {
public:
    OV_HEAP_ALLOCATED

    Item() noexcept : _linkTag(0), _linkUp(nullptr), _linkPrev(nullptr), _linkNext(nullptr) {}
    // A copy is not linked anywhere.
    Item(const Item&) noexcept : Item() {}
    Item& operator=(const Item&) noexcept { return *this; }
    virtual ~Item() {}

    // Tree: colour (1 red, 0 black). First item of a List2 group: item count.
    int32_t _linkTag;
    // Tree: parent. First item of a List2 group: first item of the next group.
    // Hash map item: the key's hash in the low 32 bits.
    Item* _linkUp;
    // List: previous item. Tree: left child. List2 group head: last item.
    Item* _linkPrev;
    // List: next item. Tree: right child.
    Item* _linkNext;

    uint32_t storedHash() const noexcept
    {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_linkUp));
    }
    void setStoredHash(uint32_t hash) noexcept
    {
        _linkUp = reinterpret_cast<Item*>(static_cast<uintptr_t>(hash));
    }
};

// A doubly linked list of items. It never deletes an item.
class DList {
public:
    DList() noexcept : _head(nullptr), _tail(nullptr), _count(0) {}
    DList(const DList&) = delete;
    DList& operator=(const DList&) = delete;

    // Linear walk from the head.
    bool IsItemInList(const Item* item) const;
    // On an empty list newItem becomes the only item whatever itemInList is.
    void LinkBefore(const Item* itemInList, Item* newItem);
    void LinkAfter(const Item* itemInList, Item* newItem);
    void Append(Item* item) { LinkAfter(_tail, item); }
    void Prepend(Item* item) { LinkBefore(_head, item); }
    // The item must be in this list.
    void Unlink(Item* item);
    // Moves every item of src behind the last item of this list.
    void AppendFrom(DList& src);

    Item* _head;
    Item* _tail;
    uint32_t _count;

private:
    // Makes newItem the only item of an empty list (true); otherwise checks
    // that itemInList is given (false).
    bool LinkIntoEmpty(const Item* itemInList, Item* newItem);
};

template <class T> class List2;

// A typed list of T items. By default it owns its items: Drop() and the
// destructor delete them.
template <class T>
class List : private DList {
public:
    explicit List(bool freeItems = true, bool dropOnDestroy = true) noexcept
        : _freeItems(freeItems), _dropOnDestroy(dropOnDestroy) {}
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    virtual ~List()
    {
        if (_dropOnDestroy)
            Drop();
    }

    uint32_t Count() const noexcept { return _count; }
    bool IsEmpty() const noexcept { return _head == nullptr; }
    T* First() const noexcept { return cast(_head); }
    T* Last() const noexcept { return cast(_tail); }
    // The item after item; the first one for NULL; NULL after the last.
    T* Next(const T* item) const noexcept
    {
        return item ? cast(static_cast<const Item*>(item)->_linkNext) : cast(_head);
    }
    // The item before item; the last one for NULL; NULL before the first.
    T* Prev(const T* item) const noexcept
    {
        return item ? cast(static_cast<const Item*>(item)->_linkPrev) : cast(_tail);
    }

    bool IsItemInList(const T* item) const { return DList::IsItemInList(item); }
    void LinkBefore(const T* itemInList, T* newItem) { DList::LinkBefore(itemInList, newItem); }
    void LinkAfter(const T* itemInList, T* newItem) { DList::LinkAfter(itemInList, newItem); }
    void Append(T* item) { DList::Append(item); }
    void Prepend(T* item) { DList::Prepend(item); }
    void Unlink(T* item) { DList::Unlink(item); }
    void AppendFrom(List& src) { DList::AppendFrom(src); }

    // Deletes the items when the list owns them; always empties the list.
    void Drop()
    {
        if (_freeItems) {
            while (_head) {
                Item* item = _head;
                _head = item->_linkNext;
                delete static_cast<T*>(item);
            }
        }
        _head = nullptr;
        _tail = nullptr;
        _count = 0;
    }

    bool freesItems() const noexcept { return _freeItems; }

private:
    template <class U> friend class List2;

    static T* cast(Item* item) noexcept { return item ? static_cast<T*>(item) : nullptr; }
    static T* cast(const Item* item) noexcept { return cast(const_cast<Item*>(item)); }

    bool _freeItems;
    bool _dropOnDestroy;
};

#include "util/Comparator.h"
#include "util/Iterator.h"
#include "util/List2.h"
