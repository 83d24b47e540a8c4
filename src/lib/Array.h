// A counted, fixed-length array of values.
#pragma once

#include <cstring>
#include <type_traits>

#include "lang/Exception.h"
#include "lang/MemoryHeap.h"
#include "lang/Object.h"

// T is a plain value type; the elements start as zeros.
template <class T>
class Array : public Object {
    static_assert(std::is_trivially_copyable_v<T>, "Array holds plain values");

public:
    // IllegalArgumentException "Negative size array" for a negative length.
    explicit Array(int length) : _length(length), _elements(nullptr)
    {
        if (length < 0)
            throw IllegalArgumentException(SSTR("Negative size array"));
        if (length > 0) {
            size_t bytes = sizeof(T) * static_cast<size_t>(length);
            _elements = static_cast<T*>(MemoryHeap::allocate(bytes));
            memset(static_cast<void*>(_elements), 0, bytes);
        }
    }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array() override { MemoryHeap::free(_elements); }

    int length() const noexcept { return _length; }

    // ArrayIndexOutOfBoundsException "Array index out of bounds" outside
    // 0 to length-1, carrying the index and the bound it crossed.
    T& operator[](int index)
    {
        check(index);
        return _elements[index];
    }
    const T& operator[](int index) const
    {
        check(index);
        return _elements[index];
    }

    // The elements, for system calls that fill them.
    T* data() noexcept { return _elements; }
    const T* data() const noexcept { return _elements; }

private:
    void check(int index) const
    {
        if (index < 0)
            throw ArrayIndexOutOfBoundsException(SSTR("Array index out of bounds"), index, 0);
        if (index >= _length)
            throw ArrayIndexOutOfBoundsException(SSTR("Array index out of bounds"), index, _length);
    }

    int _length;
    T* _elements;
};
