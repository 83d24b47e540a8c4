/*
 * Hashes the bytes written to it with SHA-1 or SHA-256 and, in sign, turns the digest into an RSA
 * signature written as raw bytes to another stream. Writes must come before sign, which finishes
 * the digest context; nothing here restarts it, so one object yields one signature.
 */
#include "dk/SigningOutputStream.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <new>

#include "crypto/OpenSSL.h"
#include "lang/Exception.h"
#include "lib/status.h"

namespace {

[[noreturn]] void signFailed()
{
    String text(SSTR("Error creating signature: "));
    text.append(OpenSSL::getErrors());
    throw RuntimeException(text);
}

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

SigningOutputStream::SigningOutputStream(DigestType type) : _ctx(EVP_MD_CTX_new())
{
    if (_ctx == nullptr)
        throw std::bad_alloc();
    if (EVP_DigestInit_ex(_ctx, type == Sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1) {
        // The destructor does not run when the constructor throws, so the context is freed here.
        EVP_MD_CTX_free(_ctx);
        _ctx = nullptr;
        String text(SSTR("Error initializing signature context: "));
        text.append(OpenSSL::getErrors());
        throw RuntimeException(text);
    }
}

SigningOutputStream::~SigningOutputStream()
{
    EVP_MD_CTX_free(_ctx);
}

void SigningOutputStream::write(const StringDsc& data)
{
    if (EVP_DigestUpdate(_ctx, data.pointer, static_cast<size_t>(data.length)) != 1)
        throw IOException(OpenSSL::getErrors(), StatusOpensslError);
}

void SigningOutputStream::sign(OutputStream& out, const Ptr<PrivateKey>& key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const EVP_MD* md = EVP_MD_CTX_get0_md(_ctx);
    if (md == nullptr || EVP_DigestFinal_ex(_ctx, digest, &digestLength) != 1)
        signFailed();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key->getKey(), nullptr));
    // The data is already hashed, so only the digest is signed; setting md puts the hash's
    // identifier into the padded block, which verifiers expect.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
        signFailed();
    // Room for the largest signature, 256 bytes for a 2048-bit key; EVP_PKEY_sign then sets length
    // to the bytes written.
    size_t length = static_cast<size_t>(EVP_PKEY_get_size(key->getKey()));
    std::unique_ptr<unsigned char[]> signature(new unsigned char[length]);
    if (EVP_PKEY_sign(ctx.get(), signature.get(), &length, digest, digestLength) != 1)
        signFailed();
    out.write(StringDsc(reinterpret_cast<const char*>(signature.get()), static_cast<int32_t>(length)));
}
