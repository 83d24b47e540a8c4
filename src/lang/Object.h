// Counted objects: Object (a Monitor with a reference count), the counted
// reference Ptr<T>, the return carrier RetPtr<T>, and Integer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "lang/MemoryHeap.h"
#include "lang/Monitor.h"

template <class T> class Ptr;
template <class T> class RetPtr;

// Root of the counted classes; allocation goes through MemoryHeap.
class Pointee {
public:
    Pointee() = default;
    Pointee(const Pointee&) = default;
    Pointee& operator=(const Pointee&) = default;
    virtual ~Pointee();

    OV_HEAP_ALLOCATED
};

class Object : public Pointee, public Monitor {
public:
    Object() : _refCount(0) {}
    // A copy is a new object: own monitor, no references.
    Object(const Object&) : Pointee(), Monitor(), _refCount(0) {}
    Object& operator=(const Object&) { return *this; }
    ~Object() override;

    // Default: the low 32 bits of the address.
    virtual uint32_t hashCode() const;
    // Default: identity.
    virtual bool equals(const Ptr<Object>& other) const;

    void incReference() const
    {
        _refCount.fetch_add(1, std::memory_order_relaxed);
    }
    // Deletes the object when the last reference goes.
    void decReference() const
    {
        if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    // The number of counted references (for diagnostics and tests).
    int32_t getRefCount() const { return _refCount.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<int32_t> _refCount;
};

namespace ptr_detail {

// Counts a reference to p (when not null) and returns p.
template <class T>
inline T* retain(T* p)
{
    if (p)
        p->incReference();
    return p;
}

// Pointer conversion for Ptr<T> from a Ptr<U>: static when U derives from T,
// else checked at run time (std::bad_cast for an object that is not a T).
template <class T, class U>
inline T* convert(U* p)
{
    if constexpr (std::is_convertible_v<U*, T*>) {
        return p;
    } else {
        if (!p)
            return nullptr;
        T* t = dynamic_cast<T*>(p);
        if (!t)
            throw std::bad_cast();
        return t;
    }
}

}  // namespace ptr_detail

// A counted reference to a T (which provides incReference/decReference).
template <class T>
class Ptr {
public:
    Ptr() noexcept : _p(nullptr) {}
    Ptr(std::nullptr_t) noexcept : _p(nullptr) {}
    Ptr(T* p) : _p(ptr_detail::retain(p)) {}
    Ptr(const Ptr& other) : Ptr(other._p) {}
    Ptr(Ptr&& other) noexcept : _p(other._p) { other._p = nullptr; }
    template <class U>
    Ptr(const Ptr<U>& other) : Ptr(ptr_detail::convert<T>(other.get())) {}
    template <class U>
    Ptr(Ptr<U>&& other) : _p(ptr_detail::convert<T>(other.get())) { other._p = nullptr; }

    // Takes over the reference a RetPtr carries, without counting.
    Ptr(RetPtr<T>&& r) noexcept : _p(r._p) { r._p = nullptr; }
    Ptr(RetPtr<T>& r) noexcept : _p(r._p) { r._p = nullptr; }
    template <class U>
    Ptr(RetPtr<U>&& r) : _p(nullptr) { takeOver(r); }
    template <class U>
    Ptr(RetPtr<U>& r) : _p(nullptr) { takeOver(r); }

    ~Ptr()
    {
        if (_p)
            _p->decReference();
    }

    // Counts the new target first, then releases the old one.
    void assign(T* target) { replace(ptr_detail::retain(target)); }

    // Releases the current target and takes over other's pointer and count.
    template <class U>
    void seize(Ptr<U>& other)
    {
        T* p = ptr_detail::convert<T>(other.get());
        if (static_cast<const void*>(&other) == static_cast<const void*>(this))
            return;
        other._p = nullptr;   // before the old target goes: other may live in it
        replace(p);
    }

    Ptr& operator=(const Ptr& other)
    {
        assign(other._p);
        return *this;
    }
    Ptr& operator=(Ptr&& other) noexcept
    {
        if (this != &other) {
            T* p = other._p;
            other._p = nullptr;
            replace(p);
        }
        return *this;
    }
    Ptr& operator=(T* target)
    {
        assign(target);
        return *this;
    }
    Ptr& operator=(std::nullptr_t)
    {
        assign(nullptr);
        return *this;
    }
    template <class U>
    Ptr& operator=(const Ptr<U>& other)
    {
        assign(ptr_detail::convert<T>(other.get()));
        return *this;
    }
    Ptr& operator=(RetPtr<T>&& r)
    {
        T* p = r._p;
        r._p = nullptr;
        replace(p);
        return *this;
    }
    template <class U>
    Ptr& operator=(RetPtr<U>&& r)
    {
        Ptr tmp(std::move(r));
        *this = std::move(tmp);
        return *this;
    }

    T* get() const noexcept { return _p; }
    T* operator->() const noexcept { return _p; }
    T& operator*() const noexcept { return *_p; }
    bool isNull() const noexcept { return _p == nullptr; }
    explicit operator bool() const noexcept { return _p != nullptr; }
    bool operator!() const noexcept { return _p == nullptr; }

    // Gives up the pointer without releasing its count, which passes to the
    // caller.
    T* detach() noexcept
    {
        T* p = _p;
        _p = nullptr;
        return p;
    }

    template <class U>
    bool operator==(const Ptr<U>& other) const noexcept { return _p == other.get(); }
    template <class U>
    bool operator==(U* other) const noexcept { return _p == other; }
    bool operator==(std::nullptr_t) const noexcept { return _p == nullptr; }

private:
    template <class U> friend class Ptr;
    template <class U> friend class RetPtr;

    // Stores p, whose count is already taken, then releases the old target.
    void replace(T* p)
    {
        T* old = _p;
        _p = p;
        if (old)
            old->decReference();
    }

    template <class U>
    void takeOver(RetPtr<U>& r)
    {
        T* p = ptr_detail::convert<T>(r._p);   // may throw: r keeps its reference
        _p = p;
        r._p = nullptr;
    }

    T* _p;
};

// A pointer that already owns one count: the return type of functions that
// hand out a new reference. A Ptr built from it takes the count over; if none
// does, its destructor releases it.
template <class T>
class RetPtr {
public:
    RetPtr() noexcept : _p(nullptr) {}
    RetPtr(std::nullptr_t) noexcept : _p(nullptr) {}
    RetPtr(T* p) : _p(ptr_detail::retain(p)) {}
    RetPtr(const Ptr<T>& p) : RetPtr(p.get()) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    RetPtr(const Ptr<U>& p) : RetPtr(static_cast<T*>(p.get())) {}
    RetPtr(RetPtr&& other) noexcept : _p(other._p) { other._p = nullptr; }
    RetPtr(RetPtr& other) noexcept : _p(other._p) { other._p = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    RetPtr(RetPtr<U>&& other) noexcept : _p(other._p) { other._p = nullptr; }
    // Moving a Ptr out hands its count over.
    RetPtr(Ptr<T>&& p) noexcept : _p(p._p) { p._p = nullptr; }

    RetPtr& operator=(const RetPtr&) = delete;

    ~RetPtr()
    {
        if (_p)
            _p->decReference();
    }

    T* get() const noexcept { return _p; }
    T* operator->() const noexcept { return _p; }
    T& operator*() const noexcept { return *_p; }
    bool isNull() const noexcept { return _p == nullptr; }
    explicit operator bool() const noexcept { return _p != nullptr; }

private:
    template <class U> friend class Ptr;
    template <class U> friend class RetPtr;

    T* _p;
};

// A boxed signed 32-bit value.
class Integer : public Object {
public:
    explicit Integer(int32_t value = 0) : _value(value) {}

    int32_t intValue() const { return _value; }

    uint32_t hashCode() const override;
    bool equals(const Ptr<Object>& other) const override;

private:
    int32_t _value;
};
