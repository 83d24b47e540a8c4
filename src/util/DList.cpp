/*
 * Maintains the doubly linked chain beneath List<T> by rewriting link words; no item is allocated
 * or deleted here. An empty list has null ends and a zero count; otherwise the head has no
 * previous item and the tail no next one. Both insertions try LinkIntoEmpty first, so the code
 * after it can count on an item to link to.
 */
#include "util/Item.h"

#include "lang/Exception.h"

#define DLIST_STATE "this=0x%P, _head=0x%P, _tail=0x%P, _count=0x%X"
#define DLIST_VALUES                                                                     \
    static_cast<const void*>(this), static_cast<const void*>(_head),                     \
        static_cast<const void*>(_tail), _count

bool DList::IsItemInList(const Item* item) const
{
    for (const Item* i = _head; i; i = i->_linkNext) {
        if (i == item)
            return true;
    }
    return false;
}

// Decides by _count, not by itemInList, so Append and Prepend may pass the null _tail or _head of
// an empty list.
bool DList::LinkIntoEmpty(const Item* itemInList, Item* newItem)
{
    if (_count == 0) {
        newItem->_linkPrev = nullptr;
        newItem->_linkNext = nullptr;
        _head = newItem;
        _tail = newItem;
        _count = 1;
        return true;
    }
    OV_ASSERT_MSG(itemInList != 0 || _count == 0, DLIST_STATE "itemInList=0x%P", DLIST_VALUES,
                  static_cast<const void*>(itemInList));
    return false;
}

void DList::LinkBefore(const Item* itemInList, Item* newItem)
{
    if (LinkIntoEmpty(itemInList, newItem))
        return;
    Item* at = const_cast<Item*>(itemInList);
    newItem->_linkNext = at;
    // The old at->_linkPrev is needed here and just below, so it is overwritten last. Putting X
    // before B in A, B gives A, X, B.
    newItem->_linkPrev = at->_linkPrev;
    if (at->_linkPrev)
        at->_linkPrev->_linkNext = newItem;
    else
        _head = newItem;
    at->_linkPrev = newItem;
    _count++;
}

void DList::LinkAfter(const Item* itemInList, Item* newItem)
{
    if (LinkIntoEmpty(itemInList, newItem))
        return;
    Item* at = const_cast<Item*>(itemInList);
    newItem->_linkPrev = at;
    newItem->_linkNext = at->_linkNext;
    if (at->_linkNext)
        at->_linkNext->_linkPrev = newItem;
    else
        _tail = newItem;
    at->_linkNext = newItem;
    _count++;
}

// The item's own link words keep their old values; linking it again overwrites both.
void DList::Unlink(Item* item)
{
    OV_ASSERT_MSG(_count > 0, DLIST_STATE, DLIST_VALUES);
    if (item->_linkPrev)
        item->_linkPrev->_linkNext = item->_linkNext;
    else
        _head = item->_linkNext;
    if (item->_linkNext)
        item->_linkNext->_linkPrev = item->_linkPrev;
    else
        _tail = item->_linkPrev;
    _count--;
}

void DList::AppendFrom(DList& src)
{
    // Joining a list to itself would close the chain into a ring.
    OV_ASSERT_MSG(this != &src, DLIST_STATE, DLIST_VALUES);
    if (!src._head)
        return;
    if (_tail) {
        OV_ASSERT_MSG(_head, DLIST_STATE, DLIST_VALUES);
        _tail->_linkNext = src._head;
        src._head->_linkPrev = _tail;
    } else {
        OV_ASSERT_MSG(!_head, DLIST_STATE, DLIST_VALUES);
        OV_ASSERT_MSG(!_count, DLIST_STATE, DLIST_VALUES);
        _head = src._head;
    }
    _tail = src._tail;
    _count += src._count;
    // Without this reset two lists would hold the same items, and two owning lists would both
    // delete them.
    src._head = nullptr;
    src._tail = nullptr;
    src._count = 0;
}
