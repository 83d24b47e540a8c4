/*
 * Checks the sizes MemoryHeap really grants, that contents survive reallocation, and how
 * impossible requests fail. Each block obtained here is given back through MemoryHeap::free.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "lang/MemoryHeap.h"

namespace {

// Small requests round up to 16, 32, 64, 128, 256, 1024 or 8192 bytes. An exact fit stays in its
// class up to 1024, but 8192 already moves on to 16384, and 16384 to 24576.
TEST(MemoryHeapTest, SizeClassesGrantTheTableSizes)
{
    struct Case {
        size_t request;
        uint64_t granted;
    } cases[] = {
        {0, 16},      {1, 16},      {16, 16},     {17, 32},     {32, 32},       {33, 64},
        {64, 64},     {65, 128},    {128, 128},   {129, 256},   {256, 256},     {257, 1024},
        {300, 1024},  {512, 1024},  {1024, 1024}, {1025, 8192}, {8191, 8192},   {8192, 16384},
        {8193, 16384}, {20000, 24576}, {16384, 24576},
    };
    for (const Case& c : cases) {
        uint64_t granted = 0;
        void* block = MemoryHeap::allocate(c.request, granted);
        EXPECT_EQ(granted, c.granted) << "request " << c.request;
        // The whole grant is usable (the sanitizer checks the bounds).
        memset(block, 0x5A, granted);
        MemoryHeap::free(block);
    }
}

TEST(MemoryHeapTest, AllocateReallocateAndFree)
{
    char* block = static_cast<char*>(MemoryHeap::allocate(10));
    memcpy(block, "0123456789", 10);
    // Growing may move the block, so the returned pointer replaces the old one. Shrinking to 4
    // bytes below must keep those first 4.
    block = static_cast<char*>(MemoryHeap::reallocate(block, 100000));
    EXPECT_EQ(memcmp(block, "0123456789", 10), 0);
    block = static_cast<char*>(MemoryHeap::reallocate(block, 4));
    EXPECT_EQ(memcmp(block, "0123", 4), 0);
    MemoryHeap::free(block);
    MemoryHeap::free(nullptr);  // ignored
    // Even a request for 0 bytes gives a block that can be freed.
    MemoryHeap::free(MemoryHeap::allocate(0));
}

TEST(MemoryHeapTest, RefusedRequestsThrowBadAllocAndLeaveGrantedUntouched)
{
    // An arbitrary mark that shows whether a failing call wrote to its output argument.
    uint64_t granted = 77;
    EXPECT_THROW(MemoryHeap::allocate(SIZE_MAX, granted), std::bad_alloc);
    // Just below the limit, but its size class lies above it.
    EXPECT_THROW(MemoryHeap::allocate(static_cast<size_t>(PTRDIFF_MAX) - 10, granted), std::bad_alloc);
    EXPECT_EQ(granted, 77u);
    EXPECT_THROW(MemoryHeap::allocate(SIZE_MAX), std::bad_alloc);

    char* block = static_cast<char*>(MemoryHeap::allocate(3));
    memcpy(block, "abc", 3);
    // The old pointer is not overwritten by a failed call, so the block can still be read and must
    // still be freed.
    EXPECT_THROW(MemoryHeap::reallocate(block, SIZE_MAX), std::bad_alloc);
    EXPECT_EQ(memcmp(block, "abc", 3), 0);  // still valid and owned
    MemoryHeap::free(block);
}

}  // namespace
