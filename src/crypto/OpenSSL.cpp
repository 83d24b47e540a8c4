/*
 * Sets up the TLS and crypto library, serves its memory requests from MemoryHeap, and turns its
 * error queue and random bytes into the program's own types. initialize() has to come before other
 * use of the library, since the memory callbacks are accepted only until its first allocation.
 * Errors are queued per thread, so getErrors() must run on the thread whose call failed, before
 * another library call changes that queue.
 */
#include "crypto/OpenSSL.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <new>

#include "lang/Exception.h"
#include "lang/MemoryHeap.h"
#include "lang/Mutex.h"

namespace {

std::atomic<bool> initialized{false};
// Guarded by initLock(), as it is a plain bool.
bool memoryRouted = false;

Mutex& initLock()
{
    static Mutex lock;
    return lock;
}

}  // namespace

void* opensslMalloc(size_t size, const char*, int) noexcept
{
    // The caller is C code that an exception must not pass through, so running out of memory
    // becomes a null result.
    try {
        return MemoryHeap::allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* opensslRealloc(void* block, size_t size, const char*, int) noexcept
{
    // The library's own semantics: a null block allocates, size 0 frees.
    if (block == nullptr)
        return opensslMalloc(size, nullptr, 0);
    if (size == 0) {
        MemoryHeap::free(block);
        return nullptr;
    }
    try {
        return MemoryHeap::reallocate(block, size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void opensslFree(void* block, const char*, int) noexcept
{
    MemoryHeap::free(block);
}

void OpenSSL::initialize()
{
    if (initialized.load(std::memory_order_acquire))
        return;
    Mutex::Guard guard(initLock());
    // A thread that waited for the lock finds the work done here; the lock already orders the
    // reads, so relaxed is enough.
    if (initialized.load(std::memory_order_relaxed))
        return;

    // The library refuses new memory functions once it has allocated
    // anything, so a block is never freed by the wrong allocator; then the
    // library keeps its own.
    memoryRouted = CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree) == 1;

    // The library is thread-safe by itself; this loads the error texts and
    // sets up TLS.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    initialized.store(true, std::memory_order_release);

    if (RAND_status() != 1)
        throw RuntimeException(SSTR("OpenSSL pseudo-random number generator not initialized"));
}

bool OpenSSL::usesMemoryHeap() noexcept
{
    Mutex::Guard guard(initLock());
    return memoryRouted;
}

void OpenSSL::threadCleanup() noexcept
{
    OPENSSL_thread_stop();
}

String OpenSSL::getErrors()
{
    if (ERR_peek_error() == 0)
        return String();
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    ERR_print_errors(bio);
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied before BIO_free.
    long length = BIO_get_mem_data(bio, &data);
    String text;
    try {
        text.NeedMore(static_cast<int>(length));
        // "a\nb\n" becomes "a;b;": the last line keeps its ';' too.
        for (long i = 0; i < length; i++) {
            char c = data[i];
            if (c == '\n')
                text.append(';');
            else if (c != '\r')
                text.append(c);
        }
    } catch (...) {
        BIO_free(bio);
        throw;
    }
    BIO_free(bio);
    return text;
}

OpenSSLMemoryBuffer::OpenSSLMemoryBuffer(const StringDsc& text)
{
    ERR_clear_error();
    // The BIO reads the text in place without copying it, so the text must outlive this object.
    _bio = BIO_new_mem_buf(text.pointer, text.length);
    if (_bio == nullptr)
        throw std::bad_alloc();
}

OpenSSLMemoryBuffer::~OpenSSLMemoryBuffer()
{
    BIO_free(_bio);
}

uint32_t OpenSSL::random()
{
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw RuntimeException(getErrors());
    // The first byte is the lowest on any platform: 01 02 03 04 gives 0x04030201. The casts come
    // before the shifts because a byte from 0x80 up, shifted by 24, would overflow an int.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}
