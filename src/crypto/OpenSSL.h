// Process-wide set-up of the TLS and crypto library, its error texts and its
// random generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/String.h"

struct bio_st;

class OpenSSL {
public:
    OpenSSL() = delete;

    // Once per process, before other threads use TLS or crypto; later calls
    // return at once. Routes the library's memory to MemoryHeap when no
    // library allocation has happened yet, loads the error texts and sets up
    // the TLS library. An unseeded random generator throws RuntimeException.
    static void initialize();

    // Frees the calling thread's library state (its error queue); every
    // thread calls it when it ends.
    static void threadCleanup() noexcept;

    // The calling thread's pending library errors as one line (line ends
    // become ';'); empties the queue. Empty when none is queued.
    static String getErrors();

    // 32 bits from the library's random generator; RuntimeException with
    // the error text on failure.
    static uint32_t random();

    // True when initialize() routed the library's memory to MemoryHeap.
    static bool usesMemoryHeap() noexcept;
};

// A read-only library memory buffer (BIO) over a text that the reading of
// a key or certificate starts from. Empties the calling thread's error
// queue first, so the error text of a failed read holds its own errors only.
// std::bad_alloc when the buffer cannot be made; freed by the destructor.
class OpenSSLMemoryBuffer {
public:
    explicit OpenSSLMemoryBuffer(const StringDsc& text);
    ~OpenSSLMemoryBuffer();
    OpenSSLMemoryBuffer(const OpenSSLMemoryBuffer&) = delete;
    OpenSSLMemoryBuffer& operator=(const OpenSSLMemoryBuffer&) = delete;

    bio_st* get() const noexcept { return _bio; }

private:
    bio_st* _bio;
};

// The library's memory callbacks: MemoryHeap underneath; a failed allocation
// is reported to the library as a null pointer.
void* opensslMalloc(size_t size, const char* file, int line) noexcept;
void* opensslRealloc(void* block, size_t size, const char* file, int line) noexcept;
void opensslFree(void* block, const char* file, int line) noexcept;
