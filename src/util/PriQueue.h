// Priority queues: red-black trees that keep a pointer to their first item.
// Equal items are served in the order they were linked.
#pragma once

#include "lang/Exception.h"
#include "util/RBTree.h"

template <class DATA>
class PriQueue : private Tree<DATA> {
public:
    explicit PriQueue(bool freeItems = true) : Tree<DATA>(freeItems), _cacheToFirst(this->_nil) {}

    // Negative when a is served before b, 0 for equal priority.
    virtual int CompareItemToItem(const DATA* a, const DATA* b) const = 0;
    // Whether item would become the new first item.
    virtual bool wouldBeFirstItem(const DATA* item) const
    {
        return _cacheToFirst == this->_nil ||
               CompareItemToItem(item, static_cast<const DATA*>(_cacheToFirst)) < 0;
    }

    // Inserts item behind every item of equal priority.
    void Link(DATA* item)
    {
        typename RBTree::SearchIterator it;
        this->StartSearch(it);
        Item* node = this->_root;
        while (node != this->_nil) {
            it.parent = node;
            if (CompareItemToItem(item, static_cast<const DATA*>(node)) < 0)
                it.ptrInTree = &node->_linkPrev;
            else
                it.ptrInTree = &node->_linkNext;
            node = *it.ptrInTree;
        }
        Item* first = wouldBeFirstItem(item) ? static_cast<Item*>(item) : _cacheToFirst;
        RBTree::Link(item, it);
        _cacheToFirst = first;
        CheckFirst();
    }

    // Removes a linked item (not deleted).
    void Unlink(DATA* item)
    {
        Item* i = item;
        if (i == _cacheToFirst)
            _cacheToFirst = this->Successor(i);
        RBTree::Unlink(i);
        CheckFirst();
    }

    // The first item, NULL when the queue is empty.
    DATA* FindFirst() const
    {
        CheckFirst();
        return this->cast(_cacheToFirst);
    }

    // Deletes the items when owned; always empties the queue.
    void Drop()
    {
        RBTree::Drop();
        _cacheToFirst = this->_nil;
        CheckFirst();
    }

    // Walking in serving order.
    using Tree<DATA>::Next;
    using Tree<DATA>::Prev;
    using Tree<DATA>::Count;
    using Tree<DATA>::IsEmpty;
    using Tree<DATA>::IsItemInTree;
    using Tree<DATA>::CheckRules;
    using Tree<DATA>::dbgDump;
    using Tree<DATA>::Root;

protected:
    void CheckFirst() const
    {
        OV_ASSERT_MSG(Minimum(Tree<DATA>::_root) == _cacheToFirst,
                      "this=0x%P, _root=0x%P, count=0x%X, _cacheToFirst=0x%P, Minimum(Tree<DATA>::_root)=0x%P",
                      static_cast<const void*>(this), static_cast<const void*>(this->_root), this->_count,
                      static_cast<const void*>(_cacheToFirst),
                      static_cast<const void*>(this->Minimum(this->_root)));
    }

    // For tests of the first-item check.
    void SetCachedFirstForTest(Item* item) noexcept { _cacheToFirst = item; }

    Item* _cacheToFirst;

private:
    using Tree<DATA>::Minimum;
};

// A priority queue used as an ordered collection.
template <class DATA>
class SortedList : public PriQueue<DATA> {
public:
    explicit SortedList(bool freeItems = true) : PriQueue<DATA>(freeItems) {}
};
