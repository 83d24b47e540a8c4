// Helpers shared by the container tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "lang/Exception.h"
#include "lang/Object.h"
#include "util/Comparator.h"
#include "util/Item.h"

namespace ctest {

// printf into a std::string, with %llX for the pointers the checks print.
inline std::string fmt(const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

inline unsigned long long hex(const void* p)
{
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

// An item with a key, counting its live instances.
struct KeyItem : public Item {
    explicit KeyItem(int k = 0, int s = 0) : key(k), seq(s) { ++live; }
    ~KeyItem() override { --live; }
    int key;
    int seq;
    static inline int live = 0;
};

// Runs f and returns the AssertionError it throws (fails the test if none).
template <class F>
AssertionError expectAssertion(F f)
{
    try {
        f();
    } catch (const AssertionError& e) {
        return e;
    }
    ADD_FAILURE() << "no AssertionError";
    return AssertionError(SSTR("none"), "", 0);
}

// Orders Integer elements by value, counting the calls.
class IntComparator : public Comparator {
public:
    int compare(Ptr<Object> a, Ptr<Object> b) const override
    {
        ++calls;
        int x = Ptr<Integer>(a)->intValue();
        int y = Ptr<Integer>(b)->intValue();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    mutable int calls = 0;
};

// An Integer with a tag, equal only to itself, to tell equal-valued
// elements apart.
class Tagged : public Integer {
public:
    Tagged(int value, int tag) : Integer(value), tag(tag) {}
    bool equals(const Ptr<Object>& other) const override { return other.get() == this; }
    int tag;
};

inline int valueOf(const Ptr<Object>& o) { return Ptr<Integer>(o)->intValue(); }
inline int tagOf(const Ptr<Object>& o) { return Ptr<Tagged>(o)->tag; }

}  // namespace ctest
