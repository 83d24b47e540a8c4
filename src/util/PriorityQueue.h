// The counted priority queue of object elements, ordered by a Comparator.
// Equal elements are served in the order they were added.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"
#include "util/Comparator.h"
#include "util/Iterator.h"
#include "util/PriQueue.h"

class PriorityQueue : public Object, private PriQueue<Item> {
public:
    // Makes the text of an element for dbgDump.
    typedef String (*ElementDumpFunction)(const Ptr<Object>& element);

    class QueueItem : public Item {
    public:
        explicit QueueItem(const Ptr<Object>& element) : _element(element) {}
        Ptr<Object> _element;
    };

    // Walks the elements in serving order; remove() is unsupported.
    class QueueIterator : public Iterator<Ptr<Object>> {
    public:
        explicit QueueIterator(PriorityQueue* queue);
        bool hasNext() const override;
        Ptr<Object> next() override;

    private:
        Ptr<PriorityQueue> _queue;
        Item* _nextItem;
    };

    explicit PriorityQueue(Ptr<Comparator const> comparator);
    ~PriorityQueue() override;

    int CompareItemToItem(const Item* a, const Item* b) const override;

    void add(Ptr<Object> x);
    // The first element, NULL when empty.
    Ptr<Object> peek() const;
    // Removes and returns the first element, NULL when empty.
    Ptr<Object> poll();
    // Removes the first element in queue order that equals x.
    void remove(Ptr<Object> x);
    void clear();
    int size() const;
    Ptr<Iterator<Ptr<Object>>> iterator();

    // The queue's tree, each element shown by fn.
    String dbgDump(ElementDumpFunction fn) const;
    // Checks the red-black rules of the queue's tree; for tests.
    bool checkTree() const { return CheckRules(); }

private:
    static String dumpItem(const void* context, const Item* item);

    Ptr<Comparator const> _comparator;
};
