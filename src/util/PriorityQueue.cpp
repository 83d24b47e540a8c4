/*
 * Keeps counted object elements in serving order by wrapping each in a QueueItem that the
 * underlying red-black tree links and owns. Adding walks the tree with the comparator, while peek,
 * poll, remove and the iterator start from the cached first item. An item taken out by poll or
 * remove is unlinked first and then deleted here.
 */
#include "util/PriorityQueue.h"

PriorityQueue::PriorityQueue(Ptr<Comparator const> comparator)
    : Object(), PriQueue<Item>(true), _comparator(comparator)
{
}

PriorityQueue::~PriorityQueue()
{
    _comparator = nullptr;
    try {
        // Emptied here so that a failure can be caught and handed to die, as a destructor must not
        // let an exception out.
        PriQueue<Item>::Drop();
    } catch (const std::exception& e) {
        die(e);
    }
}

int PriorityQueue::CompareItemToItem(const Item* a, const Item* b) const
{
    return _comparator->compare(static_cast<const QueueItem*>(a)->_element,
                                static_cast<const QueueItem*>(b)->_element);
}

void PriorityQueue::add(Ptr<Object> x)
{
    QueueItem* item = new QueueItem(x);
    try {
        Link(item);
    } catch (...) {
        // The comparator runs before the tree is changed, so when it throws the item is still
        // unlinked and has to be deleted here.
        delete item;
        throw;
    }
}

Ptr<Object> PriorityQueue::peek() const
{
    Item* first = FindFirst();
    return first ? static_cast<QueueItem*>(first)->_element : Ptr<Object>();
}

Ptr<Object> PriorityQueue::poll()
{
    Item* first = FindFirst();
    if (!first)
        return Ptr<Object>();
    Unlink(first);
    QueueItem* item = static_cast<QueueItem*>(first);
    Ptr<Object> element;
    element.seize(item->_element);
    delete item;
    return element;
}

void PriorityQueue::remove(Ptr<Object> x)
{
    for (Item* i = FindFirst(); i; i = Next(i)) {
        QueueItem* item = static_cast<QueueItem*>(i);
        if (item->_element->equals(x)) {
            Unlink(item);
            // The return that follows matters: the loop step would read the deleted item.
            delete item;
            return;
        }
    }
}

void PriorityQueue::clear()
{
    Drop();
}

int PriorityQueue::size() const
{
    return static_cast<int>(Count());
}

Ptr<Iterator<Ptr<Object>>> PriorityQueue::iterator()
{
    return Ptr<Iterator<Ptr<Object>>>(new QueueIterator(this));
}

String PriorityQueue::dumpItem(const void* context, const Item* item)
{
    ElementDumpFunction fn = *static_cast<const ElementDumpFunction*>(context);
    return fn(static_cast<const QueueItem*>(item)->_element);
}

String PriorityQueue::dbgDump(ElementDumpFunction fn) const
{
    return PriQueue<Item>::dbgDump(dumpItem, &fn, Root());
}

PriorityQueue::QueueIterator::QueueIterator(PriorityQueue* queue)
    : _queue(queue), _nextItem(queue->FindFirst())
{
}

bool PriorityQueue::QueueIterator::hasNext() const
{
    return _nextItem != nullptr;
}

Ptr<Object> PriorityQueue::QueueIterator::next()
{
    if (!_nextItem)
        iterator_detail::noSuchElement();
    Item* item = _nextItem;
    // Advancing before returning lets the caller remove the element just returned; the one waiting
    // in _nextItem must stay queued.
    _nextItem = _queue->Next(item);
    return static_cast<QueueItem*>(item)->_element;
}
