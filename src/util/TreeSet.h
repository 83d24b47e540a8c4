// The counted sorted set of object elements, ordered by a Comparator.
#pragma once

#include "lang/Object.h"
#include "util/Comparator.h"
#include "util/Iterator.h"
#include "util/RBTree.h"

class TreeSet : public Object, private Tree<Item> {
public:
    class SetItem : public Item {
    public:
        explicit SetItem(const Ptr<Object>& element) : _element(element) {}
        Ptr<Object> _element;
    };

    // The walk shared by both iterators; remove() takes out the element that
    // next() returned last, and the walk goes on with the following one.
    class WalkIterator : public Iterator<Ptr<Object>> {
    public:
        bool hasNext() const override;
        Ptr<Object> next() override;
        void remove() override;

    protected:
        WalkIterator(TreeSet* set, SetItem* first);
        // The item after item in the walk's direction, NULL at the end.
        virtual SetItem* step(const TreeSet& set, SetItem* item) const = 0;

    private:
        Ptr<TreeSet> _set;
        SetItem* _current;
        SetItem* _nextItem;
    };

    class AscendingIterator : public WalkIterator {
    public:
        explicit AscendingIterator(TreeSet* set) : WalkIterator(set, set->firstItem()) {}

    protected:
        SetItem* step(const TreeSet& set, SetItem* item) const override;
    };

    class DescendingIterator : public WalkIterator {
    public:
        explicit DescendingIterator(TreeSet* set) : WalkIterator(set, set->lastItem()) {}

    protected:
        SetItem* step(const TreeSet& set, SetItem* item) const override;
    };

    explicit TreeSet(Ptr<Comparator const> comparator);
    ~TreeSet() override;

    // The items of the smallest and the largest element, NULL when empty.
    SetItem* firstItem() const;
    SetItem* lastItem() const;
    // The item of an element equivalent to x, or NULL with it at the empty
    // link where x belongs.
    SetItem* findItem(RBTree::SearchIterator& it, const Ptr<Object>& x) const;

    // Replaces an equivalent element, or inserts x.
    void add(const Ptr<Object>& x);
    bool contains(const Ptr<Object>& x) const;
    // NoSuchElementException "No such element" when empty.
    Ptr<Object> first() const;
    Ptr<Object> last() const;
    // Removes and returns the smallest element; NULL when empty.
    Ptr<Object> pollFirst();
    bool remove(Ptr<Object> x);
    void clear();
    int size() const;
    Ptr<Iterator<Ptr<Object>>> iterator();
    Ptr<Iterator<Ptr<Object>>> descendingIterator();

    // Checks the red-black rules of the set's tree; for tests.
    bool checkTree() const { return CheckRules(); }

private:
    static SetItem* asSetItem(Item* item) { return static_cast<SetItem*>(item); }

    Ptr<Comparator const> _comparator;
};
