// A chain of item groups. The items given in one call form one group that
// later moves as a whole; the first item of a group keeps the group's item
// count and last item, and the first items are chained through _linkUp.
#pragma once

#include <exception>

#include "lang/Exception.h"
#include "util/Item.h"

template <class T>
class List2 {
public:
    List2() noexcept : _head(nullptr), _tail(nullptr), _count(0) {}
    List2(const List2&) = delete;
    List2& operator=(const List2&) = delete;
    virtual ~List2()
    {
        try {
            Drop();
        } catch (const std::exception& e) {
            die(e);
        }
    }

    // The number of groups.
    int32_t Count() const noexcept { return _count; }
    bool IsEmpty() const noexcept { return _head == nullptr; }
    // The first item of the first group, or NULL.
    T* First() const noexcept { return _head; }
    // The first item of the last group, or NULL.
    T* Last() const noexcept { return _tail; }
    // The first item of the group after the one headed by group; the first
    // group for NULL.
    T* NextGroup(const T* group) const noexcept
    {
        if (!group)
            return _head;
        Item* next = static_cast<const Item*>(group)->_linkUp;
        return next ? static_cast<T*>(next) : nullptr;
    }
    // The number of items of the group headed by group.
    static int32_t GroupCount(const T* group) noexcept
    {
        return static_cast<const Item*>(group)->_linkTag;
    }
    // The number of items of all groups.
    int32_t ItemCount() const noexcept
    {
        int32_t count = 0;
        for (const T* group = _head; group; group = NextGroup(group))
            count += GroupCount(group);
        return count;
    }

    // Detaches the first group into the empty list items; returns its first
    // item, or NULL when there is no group.
    T* UnlinkFirst(List<T>& items)
    {
        OV_ASSERT(!items._count);
        if (!_head)
            return nullptr;
        T* first = _head;
        Item* next = static_cast<Item*>(first)->_linkUp;
        _head = next ? static_cast<T*>(next) : nullptr;
        if (!_head)
            _tail = nullptr;
        takeGroup(first, items);
        _count--;
        return first;
    }

    // Detaches the group after the one headed by group (the first group for
    // NULL) into the empty list items; returns its first item, or NULL when
    // group heads the last group.
    T* UnlinkAfter(T* group, List<T>& items)
    {
        if (!group)
            return UnlinkFirst(items);
        OV_ASSERT(!items._count);
        Item* g = group;
        Item* next = g->_linkUp;
        if (!next)
            return nullptr;
        T* detached = static_cast<T*>(next);
        g->_linkUp = next->_linkUp;
        if (_tail == detached)
            _tail = group;
        takeGroup(detached, items);
        _count--;
        return detached;
    }

    // Makes the items of items one new group after the group headed by group
    // (at the front for NULL). Nothing happens for an empty items.
    void LinkAfter(T* group, List<T>& items)
    {
        if (!items._head)
            return;
        T* first = static_cast<T*>(items._head);
        Item* f = items._head;
        f->_linkTag = static_cast<int32_t>(items._count);
        f->_linkPrev = items._tail;
        if (!group) {
            f->_linkUp = _head;
            _head = first;
            if (!_tail)
                _tail = first;
        } else {
            Item* g = group;
            f->_linkUp = g->_linkUp;
            g->_linkUp = f;
            if (_tail == group)
                _tail = first;
        }
        _count++;
        forget(items);
    }

    // Appends the items of items (at least one) to the group headed by sl.
    void Append(T* sl, List<T>& items)
    {
        OV_ASSERT(sl);
        Item* g = sl;
        Item* last = g->_linkPrev;
        last->_linkNext = items._head;
        items._head->_linkPrev = last;
        g->_linkPrev = items._tail;
        g->_linkTag += static_cast<int32_t>(items._count);
        forget(items);
    }

    // Moves every group of other behind the last group of this chain.
    void AppendFrom(List2& other)
    {
        if (!other._head)
            return;
        if (_tail) {
            OV_ASSERT(_head);
            static_cast<Item*>(_tail)->_linkUp = other._head;
        } else {
            OV_ASSERT(!_head);
            OV_ASSERT(!_count);
            _head = other._head;
        }
        _tail = other._tail;
        _count += other._count;
        other._head = nullptr;
        other._tail = nullptr;
        other._count = 0;
    }

    // Deletes every group with its items.
    void Drop()
    {
        while (_head) {
            List<T> items;
            UnlinkFirst(items);
            items.Drop();
        }
        OV_ASSERT(!_head);
        OV_ASSERT(!_tail);
        _count = 0;
    }

private:
    // Moves the group headed by first into the empty list items.
    static void takeGroup(T* first, List<T>& items)
    {
        Item* f = first;
        items._head = f;
        items._tail = f->_linkPrev;
        items._count = static_cast<uint32_t>(f->_linkTag);
        f->_linkPrev = nullptr;
    }
    static void forget(List<T>& items) noexcept
    {
        items._head = nullptr;
        items._tail = nullptr;
        items._count = 0;
    }

    T* _head;
    T* _tail;
    int32_t _count;
};
