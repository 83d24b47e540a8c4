// The counted ordered sequence of object elements, with a list iterator and
// an in-place sort.
#pragma once

#include "lang/Object.h"
#include "util/Comparator.h"
#include "util/Item.h"
#include "util/Iterator.h"

class LinkedList : public Object, private DList {
public:
    class ListItem : public Item {
    public:
        explicit ListItem(const Ptr<Object>& element) : _element(element) {}
        Ptr<Object> _element;
    };

    class SimpleIterator : public ListIterator {
    public:
        explicit SimpleIterator(LinkedList* list);
        bool hasNext() const override;
        Ptr<Object> next() override;
        void remove() override;
        // Inserts before the element next() returns next (at the end after
        // the last one).
        void add(Ptr<Object> element) override;
        void set(Ptr<Object> element) override;

    private:
        Ptr<LinkedList> _list;
        ListItem* _current;
        ListItem* _nextItem;
    };

    LinkedList() = default;
    ~LinkedList() override;

    void addFirst(Ptr<Object> x);
    void addLast(Ptr<Object> x);
    // Appends the elements of other, which must be another list.
    void addAll(Ptr<LinkedList> other);
    // NoSuchElementException "No such element" when empty.
    Ptr<Object> getFirst() const;
    Ptr<Object> getLast() const;
    Ptr<Object> removeFirst();
    Ptr<Object> removeLast();
    // IndexOutOfBoundsException outside 0 to size - 1.
    Ptr<Object> get(int index) const;
    void clear();
    int size() const;
    Ptr<ListIterator> iterator();
    Ptr<LinkedList> clone() const;
    // Reorders the items in place (not stable).
    void sort(Ptr<Comparator const> comparator);

private:
    static ListItem* asListItem(Item* item) { return static_cast<ListItem*>(item); }
    Ptr<Object> takeElement(Item* item);
};
