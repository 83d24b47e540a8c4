// The iterator interfaces of the object containers.
#pragma once

#include "lang/Object.h"

namespace iterator_detail {
// Throws UnsupportedOperationException "remove unsupported".
[[noreturn]] void removeUnsupported();
// Throws NoSuchElementException "No such element".
[[noreturn]] void noSuchElement();
// Throws IllegalStateException with the text.
[[noreturn]] void illegalState(const char* text);
}  // namespace iterator_detail

// A walk over a container; T is String or Ptr<Object>.
template <class T>
class Iterator : public Object {
public:
    virtual bool hasNext() const = 0;
    virtual T next() = 0;
    // Removes the element last returned by next(); unsupported by default.
    virtual void remove() { iterator_detail::removeUnsupported(); }
};

// An iterator that can also insert and replace elements.
class ListIterator : public Iterator<Ptr<Object>> {
public:
    virtual void add(Ptr<Object> element) = 0;
    virtual void set(Ptr<Object> element) = 0;
};
