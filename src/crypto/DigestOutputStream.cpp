/*
 * Feeds written bytes into an OpenSSL digest context that lives from constructor to destructor.
 * getDigest finishes the context once and keeps the result in _digest. A non-empty _digest also
 * marks the stream as finished, which is how write knows to refuse more data.
 */
#include "crypto/DigestOutputStream.h"

#include <openssl/evp.h>

#include <new>

#include "crypto/OpenSSL.h"
#include "lang/Exception.h"

DigestOutputStream::DigestOutputStream(DigestType type) : _ctx(EVP_MD_CTX_new()), _bytesWritten(0)
{
    if (_ctx == nullptr)
        throw std::bad_alloc();
    const EVP_MD* md = type == Sha1 ? EVP_sha1() : EVP_sha256();
    if (EVP_DigestInit_ex(_ctx, md, nullptr) != 1) {
        // The destructor does not run for a constructor that throws, so the context is freed here.
        EVP_MD_CTX_free(_ctx);
        _ctx = nullptr;
        String text(SSTR("Error initializing digest: "));
        text.append(OpenSSL::getErrors());
        throw RuntimeException(text);
    }
}

DigestOutputStream::~DigestOutputStream()
{
    EVP_MD_CTX_free(_ctx);
}

void DigestOutputStream::write(const StringDsc& data)
{
    if (!_digest.isEmpty())
        throw IllegalStateException(SSTR("DigestOutputStream::write invoked after getDigest"));
    if (EVP_DigestUpdate(_ctx, data.pointer, static_cast<size_t>(data.length)) != 1) {
        String text(SSTR("Error updating digest: "));
        text.append(OpenSSL::getErrors());
        throw RuntimeException(text);
    }
    // Added only after a successful update, so a failed write is not counted.
    _bytesWritten += data.length;
}

String DigestOutputStream::getDigest()
{
    if (_digest.isEmpty()) {
        unsigned char buffer[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(_ctx, buffer, &length) != 1) {
            String text(SSTR("Error finalizing digest: "));
            text.append(OpenSSL::getErrors());
            throw RuntimeException(text);
        }
        _digest = StringDsc(reinterpret_cast<const char*>(buffer), static_cast<int32_t>(length));
    }
    return _digest;
}
