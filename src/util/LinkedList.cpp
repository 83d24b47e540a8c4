/*
 * Keeps an ordered sequence of elements, each wrapped in a ListItem that is linked into the
 * private DList base. The list owns its items: an insertion allocates one, and removal unlinks it
 * before deleting it. SimpleIterator walks the same items and edits the list through its link
 * calls. Sorting orders a temporary array of item pointers and then links the same items again.
 */
#include "util/LinkedList.h"

#include "lang/Exception.h"
#include "lang/MemoryHeap.h"

LinkedList::~LinkedList()
{
    try {
        clear();
    } catch (const std::exception& e) {
        die(e);
    }
}

void LinkedList::addFirst(Ptr<Object> x)
{
    Prepend(new ListItem(x));
}

void LinkedList::addLast(Ptr<Object> x)
{
    Append(new ListItem(x));
}

void LinkedList::addAll(Ptr<LinkedList> other)
{
    // Appending to the list being walked would add a new item at every step, so the loop would
    // never reach the end.
    OV_ASSERT(other.get() != this);
    for (Item* item = other->_head; item; item = item->_linkNext)
        addLast(asListItem(item)->_element);
}

Ptr<Object> LinkedList::getFirst() const
{
    if (!_head)
        iterator_detail::noSuchElement();
    return asListItem(_head)->_element;
}

Ptr<Object> LinkedList::getLast() const
{
    if (!_tail)
        iterator_detail::noSuchElement();
    return asListItem(_tail)->_element;
}

Ptr<Object> LinkedList::takeElement(Item* item)
{
    Unlink(item);
    ListItem* listItem = asListItem(item);
    Ptr<Object> element;
    // The element must leave the item before the delete, which destroys the item's _element.
    element.seize(listItem->_element);
    delete listItem;
    return element;
}

Ptr<Object> LinkedList::removeFirst()
{
    if (!_head)
        iterator_detail::noSuchElement();
    return takeElement(_head);
}

Ptr<Object> LinkedList::removeLast()
{
    if (!_tail)
        iterator_detail::noSuchElement();
    return takeElement(_tail);
}

Ptr<Object> LinkedList::get(int index) const
{
    if (index < 0 || static_cast<uint32_t>(index) >= _count)
        throw IndexOutOfBoundsException();
    Item* item = _head;
    while (index-- > 0)
        item = item->_linkNext;
    return asListItem(item)->_element;
}

void LinkedList::clear()
{
    while (Item* item = _head) {
        // Taking the item off _head is what lets the loop advance, and it must happen while the
        // item still exists.
        Unlink(item);
        delete asListItem(item);
    }
}

int LinkedList::size() const
{
    return static_cast<int>(_count);
}

// The iterator keeps raw pointers to items, so while it is in use those items must not be removed
// through the list itself.
Ptr<ListIterator> LinkedList::iterator()
{
    return Ptr<ListIterator>(new SimpleIterator(this));
}

Ptr<LinkedList> LinkedList::clone() const
{
    Ptr<LinkedList> copy(new LinkedList());
    for (Item* item = _head; item; item = item->_linkNext)
        copy->addLast(asListItem(item)->_element);
    return copy;
}

namespace {

// The item array being sorted and the comparator over its elements.
class SortArray {
public:
    SortArray(LinkedList::ListItem** items, const Comparator& comparator) : _items(items), _comparator(comparator) {}

    int compare(int a, int b) const { return _comparator.compare(_items[a]->_element, _items[b]->_element); }
    void swap(int a, int b)
    {
        LinkedList::ListItem* t = _items[a];
        _items[a] = _items[b];
        _items[b] = t;
    }

    // Quicksort partitioning with an explicit stack; parts of up to five
    // items are left for the insertion pass.
    void partition(int n)
    {
        struct Range {
            int lo;
            int hi;
        };
        Range stack[64];
        int depth = 0;
        int lo = 0;
        int hi = n - 1;
        for (;;) {
            // Orders the items at lo, mid and hi so that the middle one is the pivot. Both ends
            // are then on their proper sides, and the scans start one step inside.
            int mid = lo + (hi - lo) / 2;
            if (compare(mid, lo) < 0)
                swap(mid, lo);
            if (compare(hi, mid) < 0) {
                swap(mid, hi);
                if (compare(mid, lo) < 0)
                    swap(mid, lo);
            }
            int left = lo + 1;
            int right = hi - 1;
            do {
                // Both scans stop at items equal to the pivot, which keeps the parts balanced when
                // there are many duplicates.
                while (left <= hi && compare(left, mid) < 0)
                    left++;
                while (right >= lo && compare(mid, right) < 0)
                    right--;
                if (left < right) {
                    swap(left, right);
                    // The pivot is known by its position, so mid has to follow when the swap moves
                    // it.
                    if (mid == left)
                        mid = right;
                    else if (mid == right)
                        mid = left;
                    left++;
                    right--;
                } else if (left == right) {
                    left++;
                    right--;
                    break;
                }
            } while (left <= right);

            // Now lo to right holds nothing above the pivot and left to hi nothing below it. A
            // part from 0 to 4 is five items and still small.
            bool leftSmall = right - lo <= 4;
            bool rightSmall = hi - left <= 4;
            if (leftSmall && rightSmall) {
                if (depth == 0)
                    return;
                depth--;
                lo = stack[depth].lo;
                hi = stack[depth].hi;
            } else if (leftSmall) {
                lo = left;
            } else if (rightSmall) {
                hi = right;
            } else if (right - lo > hi - left) {
                // The larger part waits while the loop goes on with the smaller. Each entry thus
                // at least halves the range in work, so 64 entries suffice for any int count.
                stack[depth++] = Range{lo, right};
                lo = left;
            } else {
                stack[depth++] = Range{left, hi};
                hi = right;
            }
        }
    }

    // The smallest of the first five items to the front, then insertion.
    void insertionPass(int n)
    {
        int last = n - 1 < 4 ? n - 1 : 4;
        int smallest = 0;
        for (int i = 1; i <= last; i++) {
            if (compare(i, smallest) < 0)
                smallest = i;
        }
        swap(0, smallest);
        // With the smallest in front, items 0 and 1 are already in order. After partitioning an
        // item moves at most four places, as it stays within its part.
        for (int p = 2; p < n; p++) {
            LinkedList::ListItem* item = _items[p];
            int j = p - 1;
            while (j >= 0 && _comparator.compare(item->_element, _items[j]->_element) < 0) {
                _items[j + 1] = _items[j];
                j--;
            }
            _items[j + 1] = item;
        }
    }

private:
    LinkedList::ListItem** _items;
    const Comparator& _comparator;
};

}  // namespace

void LinkedList::sort(Ptr<Comparator const> comparator)
{
    int n = static_cast<int>(_count);
    if (n <= 1)
        return;
    ListItem** items = static_cast<ListItem**>(MemoryHeap::allocate(static_cast<size_t>(n) * sizeof(ListItem*)));
    // Only the array changes during the compares, so if the comparator throws, the list keeps its
    // old order.
    try {
        int i = 0;
        for (Item* item = _head; item; item = item->_linkNext)
            items[i++] = asListItem(item);
        SortArray array(items, *comparator);
        if (n > 4)
            array.partition(n);
        array.insertionPass(n);
    } catch (...) {
        MemoryHeap::free(items);
        throw;
    }
    // Empties the list first, because each item is still linked at its old place.
    while (_head)
        Unlink(_head);
    for (int i = 0; i < n; i++)
        Append(items[i]);
    MemoryHeap::free(items);
}

// ---- LinkedList::SimpleIterator

LinkedList::SimpleIterator::SimpleIterator(LinkedList* list)
    : _list(list), _current(nullptr), _nextItem(list->_head ? asListItem(list->_head) : nullptr)
{
}

bool LinkedList::SimpleIterator::hasNext() const
{
    return _nextItem != nullptr;
}

Ptr<Object> LinkedList::SimpleIterator::next()
{
    if (!_nextItem)
        iterator_detail::noSuchElement();
    _current = _nextItem;
    // Reads the successor now, so that remove() can delete _current without losing the place in
    // the walk.
    Item* following = static_cast<Item*>(_current)->_linkNext;
    _nextItem = following ? asListItem(following) : nullptr;
    return _current->_element;
}

void LinkedList::SimpleIterator::add(Ptr<Object> element)
{
    ListItem* item = new ListItem(element);
    // With A and B in the list and A just returned, adding X gives A, X, B, and next() returns B,
    // not X.
    if (_nextItem)
        _list->LinkBefore(_nextItem, item);
    else
        _list->Append(item);
    _current = nullptr;
}

void LinkedList::SimpleIterator::remove()
{
    // next() sets _current, while add(), remove() and set() clear it, so each remove() or set()
    // needs its own next() directly before it.
    if (!_current)
        iterator_detail::illegalState("no current element");
    _list->Unlink(_current);
    delete _current;
    _current = nullptr;
}

void LinkedList::SimpleIterator::set(Ptr<Object> element)
{
    if (!_current)
        iterator_detail::illegalState("no current element");
    _current->_element = element;
    _current = nullptr;
}
