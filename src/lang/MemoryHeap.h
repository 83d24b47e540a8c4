// The single allocator of the system's own code: a stateless layer over the
// C library heap that adds size classes for growable buffers and reports
// exhaustion as std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>

class MemoryHeap {
public:
    MemoryHeap() = delete;

    // A block of at least size bytes. Throws std::bad_alloc.
    static void* allocate(size_t size);

    // A block of the size class of size; the class size is stored in granted
    // (which stays untouched when the allocation fails).
    static void* allocate(size_t size, uint64_t& granted);

    // Resizes a block as realloc does. On failure throws std::bad_alloc and
    // the old block stays valid.
    static void* reallocate(void* block, size_t size);

    // Releases a block; null is ignored.
    static void free(void* block) noexcept;

    // The size class of a request: 16, 32, 64, 128, 256, 1024, and above
    // 1024 the request rounded down to a multiple of 8192 plus 8192.
    static uint64_t sizeClass(size_t size) noexcept;
};

// Class-level allocation through MemoryHeap, for classes whose objects must
// come from it.
#define OV_HEAP_ALLOCATED                                                                  \
    static void* operator new(size_t size) { return ::MemoryHeap::allocate(size); }        \
    static void* operator new(size_t, void* place) noexcept { return place; }              \
    static void operator delete(void* block) noexcept { ::MemoryHeap::free(block); }       \
    static void operator delete(void*, void*) noexcept {}                                  \
    static void* operator new[](size_t size) { return ::MemoryHeap::allocate(size); }      \
    static void operator delete[](void* block) noexcept { ::MemoryHeap::free(block); }
