// An intrusive red-black tree of items with a sentinel node. The tree never
// compares: the caller finds the place of a new item with a SearchIterator and
// links it there; the tree keeps the balance.
#pragma once

#include <cstdint>

#include "lang/String.h"
#include "util/Item.h"

class RBTree {
public:
    // Where a search ended: the item whose child link was reached (_nil at
    // the root) and the address of that link (or of _root).
    struct SearchIterator {
        Item* parent;
        Item** ptrInTree;
    };

    // Makes the text of an item for dbgDump.
    typedef String (*DumpFunction)(const void* context, const Item* item);

    explicit RBTree(bool freeItems);
    RBTree(const RBTree&) = delete;
    RBTree& operator=(const RBTree&) = delete;
    virtual ~RBTree();

    // Positions it at the start of a search (parent _nil, link _root).
    void StartSearch(SearchIterator& it) noexcept
    {
        it.parent = _nil;
        it.ptrInTree = &_root;
    }

    // Inserts item at the empty link where a search ended; uses up it.
    void Link(Item* item, SearchIterator& it);
    // Removes a linked item (not deleted).
    void Unlink(Item* item);
    void RotateLeft(Item* x);
    void RotateRight(Item* y);
    // Linear walk in order.
    bool IsItemInTree(const Item* item) const;
    // Deletes item and its subtree; the tree must own its items.
    void DropSubTree(Item* item);
    // Deletes the items when owned; always empties the tree.
    void Drop();

    // "-" for _nil, else "(" left "," fn(context, item) "," right ")".
    String dbgDump(DumpFunction fn, const void* context, const Item* item) const;

    uint32_t Count() const noexcept { return _count; }
    bool IsEmpty() const noexcept { return _root == _nil; }
    Item* Root() const noexcept { return _root; }
    Item* Nil() const noexcept { return _nil; }
    bool IsRed(const Item* item) const noexcept { return (item->_linkTag & 0xFF) == 1; }

    // Leftmost and rightmost item of the subtree of item (_nil for _nil).
    Item* Minimum(Item* item) const noexcept
    {
        if (item == _nil)
            return _nil;
        while (item->_linkPrev != _nil)
            item = item->_linkPrev;
        return item;
    }
    Item* Maximum(Item* item) const noexcept
    {
        if (item == _nil)
            return _nil;
        while (item->_linkNext != _nil)
            item = item->_linkNext;
        return item;
    }
    // In-order successor and predecessor, _nil when there is none.
    Item* Successor(const Item* item) const noexcept;
    Item* Predecessor(const Item* item) const noexcept;

    // Checks the red-black rules, the parent links and the count; for tests.
    bool CheckRules() const;

protected:
    Item _nilItem;
    bool _freeItems;
    uint32_t _count;
    Item* _nil;
    Item* _root;

private:
    void InsertFixup(Item* z);
    void DeleteFixup(Item* x);
    int CheckSubTree(const Item* item, uint32_t& count, bool& ok) const;
};

// A typed face of RBTree for T items.
template <class T>
class Tree : public RBTree {
public:
    explicit Tree(bool freeItems) : RBTree(freeItems) {}

    // The first and the last item, NULL when empty.
    T* First() const noexcept { return cast(Minimum(_root)); }
    T* Last() const noexcept { return cast(Maximum(_root)); }
    // The in-order successor, NULL after the last; the first for NULL.
    T* Next(const T* item) const noexcept
    {
        return item ? cast(Successor(item)) : First();
    }
    // The in-order predecessor, NULL before the first; the last for NULL.
    T* Prev(const T* item) const noexcept
    {
        return item ? cast(Predecessor(item)) : Last();
    }

    void Link(T* item, SearchIterator& it) { RBTree::Link(item, it); }
    void Unlink(T* item) { RBTree::Unlink(item); }
    bool IsItemInTree(const T* item) const { return RBTree::IsItemInTree(item); }

protected:
    // The item as a T; NULL for _nil.
    T* cast(Item* item) const noexcept { return item == _nil ? nullptr : static_cast<T*>(item); }
};
