/*
 * Keeps object elements in a red-black tree ordered by a comparator, with one item for all
 * elements that compare equal. Lookup, insertion and removal by value share one descent, findItem,
 * which also records where a missing element belongs, so add links without a second search. The
 * tree deals in plain items, which are cast back to SetItem to reach the element. Iterators step
 * from item to item and may take out the one last returned.
 */
#include "util/TreeSet.h"

TreeSet::TreeSet(Ptr<Comparator const> comparator) : Object(), Tree<Item>(true), _comparator(comparator)
{
}

TreeSet::~TreeSet()
{
    _comparator = nullptr;
    Drop();
}

TreeSet::SetItem* TreeSet::firstItem() const
{
    Item* item = First();
    return item ? asSetItem(item) : nullptr;
}

TreeSet::SetItem* TreeSet::lastItem() const
{
    Item* item = Last();
    return item ? asSetItem(item) : nullptr;
}

TreeSet::SetItem* TreeSet::findItem(RBTree::SearchIterator& it, const Ptr<Object>& x) const
{
    // Starting at the root link with _nil as parent covers the empty set: the loop does not run,
    // and add links its item as the root.
    it.parent = _nil;
    it.ptrInTree = const_cast<Item**>(&_root);
    Item* node = _root;
    while (node != _nil) {
        int c = _comparator->compare(x, asSetItem(node)->_element);
        if (c == 0)
            return asSetItem(node);
        it.parent = node;
        // Holds the address of the link, not its value, so that add can hang the new item exactly
        // where the descent ended.
        it.ptrInTree = c < 0 ? &node->_linkPrev : &node->_linkNext;
        node = *it.ptrInTree;
    }
    return nullptr;
}

void TreeSet::add(const Ptr<Object>& x)
{
    RBTree::SearchIterator it;
    SetItem* found = findItem(it, x);
    if (found) {
        // x compares equal to the old element, so the item can keep its place and neither links
        // nor count change.
        found->_element = x;
        return;
    }
    Link(new SetItem(x), it);
}

bool TreeSet::contains(const Ptr<Object>& x) const
{
    RBTree::SearchIterator it;
    return findItem(it, x) != nullptr;
}

Ptr<Object> TreeSet::first() const
{
    SetItem* item = firstItem();
    if (!item)
        iterator_detail::noSuchElement();
    return item->_element;
}

Ptr<Object> TreeSet::last() const
{
    SetItem* item = lastItem();
    if (!item)
        iterator_detail::noSuchElement();
    return item->_element;
}

Ptr<Object> TreeSet::pollFirst()
{
    SetItem* item = firstItem();
    if (!item)
        return Ptr<Object>();
    Unlink(item);
    Ptr<Object> element;
    // The element must be out of the item before the delete, which destroys the item's own
    // pointer.
    element.seize(item->_element);
    delete item;
    return element;
}

bool TreeSet::remove(Ptr<Object> x)
{
    RBTree::SearchIterator it;
    SetItem* item = findItem(it, x);
    if (!item)
        return false;
    Unlink(item);
    delete item;
    return true;
}

void TreeSet::clear()
{
    Drop();
}

int TreeSet::size() const
{
    return static_cast<int>(_count);
}

Ptr<Iterator<Ptr<Object>>> TreeSet::iterator()
{
    return Ptr<Iterator<Ptr<Object>>>(new AscendingIterator(this));
}

Ptr<Iterator<Ptr<Object>>> TreeSet::descendingIterator()
{
    return Ptr<Iterator<Ptr<Object>>>(new DescendingIterator(this));
}

TreeSet::WalkIterator::WalkIterator(TreeSet* set, SetItem* first)
    : _set(set), _current(nullptr), _nextItem(first)
{
}

bool TreeSet::WalkIterator::hasNext() const
{
    return _nextItem != nullptr;
}

Ptr<Object> TreeSet::WalkIterator::next()
{
    if (!_nextItem)
        iterator_detail::noSuchElement();
    _current = _nextItem;
    // The following item is found before the current one is handed out, so remove() can delete the
    // current one without losing the place.
    _nextItem = step(*_set, _current);
    return _current->_element;
}

void TreeSet::WalkIterator::remove()
{
    if (!_current)
        iterator_detail::illegalState("no current element");
    _set->Unlink(_current);
    delete _current;
    // A second remove() without a next() in between must end in the check above, not in another
    // delete.
    _current = nullptr;
}

TreeSet::SetItem* TreeSet::AscendingIterator::step(const TreeSet& set, SetItem* item) const
{
    Item* next = set.Next(item);
    return next ? asSetItem(next) : nullptr;
}

TreeSet::SetItem* TreeSet::DescendingIterator::step(const TreeSet& set, SetItem* item) const
{
    Item* prev = set.Prev(item);
    return prev ? asSetItem(prev) : nullptr;
}
