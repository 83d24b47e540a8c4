/*
 * Feeds written bytes to an OpenSSL digest context and finally checks a signature against the
 * resulting hash. The constructor starts the hash, write() extends it and verify() ends it, all on
 * the one _ctx. Since verify() finalizes that context and nothing restarts it, an object serves
 * one message and one verify() call.
 */
#include "dk/VerifyingOutputStream.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <new>

#include "crypto/OpenSSL.h"
#include "lang/Exception.h"
#include "lib/status.h"

namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

VerifyingOutputStream::VerifyingOutputStream(DigestType type) : _ctx(EVP_MD_CTX_new())
{
    if (_ctx == nullptr)
        throw std::bad_alloc();
    if (EVP_DigestInit_ex(_ctx, type == Sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        EVP_MD_CTX_free(_ctx);
        _ctx = nullptr;
        String text(SSTR("Error initializing verification context: "));
        text.append(OpenSSL::getErrors());
        throw RuntimeException(text);
    }
}

VerifyingOutputStream::~VerifyingOutputStream()
{
    EVP_MD_CTX_free(_ctx);
}

void VerifyingOutputStream::write(const StringDsc& data)
{
    if (EVP_DigestUpdate(_ctx, data.pointer, static_cast<size_t>(data.length)) != 1)
        throw IOException(OpenSSL::getErrors(), StatusOpensslError);
}

int VerifyingOutputStream::verify(const StringDsc& signature, const Ptr<PublicKey>& key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // Read from the context, so the check below uses the algorithm the constructor chose.
    const EVP_MD* md = EVP_MD_CTX_get0_md(_ctx);
    if (md == nullptr || EVP_DigestFinal_ex(_ctx, digest, &digestLength) != 1)
        return -1;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key->getKey(), nullptr));
    // Padding and digest can be set only after verify_init. Naming the digest makes the check
    // cover the algorithm identifier inside the PKCS #1 block as well as the hash bytes.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
        return -1;
    int rc = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.pointer),
                             static_cast<size_t>(signature.length), digest, digestLength);
    if (rc != 1) {
        // A mismatch (a signature of the wrong length included) leaves its
        // reason on the error queue; it is a verdict, not an error.
        OpenSSL::getErrors();
        return 0;
    }
    return 1;
}
