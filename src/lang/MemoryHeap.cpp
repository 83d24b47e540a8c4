/*
 * Passes requests on to malloc, realloc and free, refusing oversized ones first. The form that
 * reports a grant rounds up with sizeClass() and then uses the plain form.
 */
#include "lang/MemoryHeap.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <new>

namespace {

// The C library heap refuses anything above PTRDIFF_MAX; refusing it here
// also keeps the size-class arithmetic from wrapping.
constexpr size_t maxRequest = static_cast<size_t>(PTRDIFF_MAX);

}  // namespace

void* MemoryHeap::allocate(size_t size)
{
    if (size > maxRequest)
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhaustion.
    void* block = ::malloc(size != 0 ? size : 1);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

uint64_t MemoryHeap::sizeClass(size_t size) noexcept
{
    for (uint64_t grant : {16, 32, 64, 128, 256, 1024}) {
        if (size <= grant)
            return grant;
    }
    // An exact multiple still moves up a step: 1025 gives 8192, and 8192 gives 16384.
    return (static_cast<uint64_t>(size) & ~static_cast<uint64_t>(8191)) + 8192;
}

void* MemoryHeap::allocate(size_t size, uint64_t& granted)
{
    if (size > maxRequest)
        throw std::bad_alloc();
    uint64_t grant = sizeClass(size);
    void* block = allocate(static_cast<size_t>(grant));
    granted = grant;
    return block;
}

void* MemoryHeap::reallocate(void* block, size_t size)
{
    if (size > maxRequest)
        throw std::bad_alloc();
    // A size of 0 could make realloc free the block, so it becomes 1.
    void* moved = ::realloc(block, size != 0 ? size : 1);
    if (moved == nullptr)
        throw std::bad_alloc();
    return moved;
}

void MemoryHeap::free(void* block) noexcept
{
    if (block != nullptr)
        ::free(block);
}
