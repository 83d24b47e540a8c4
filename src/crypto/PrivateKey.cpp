#include "crypto/PrivateKey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <new>
#include <vector>

#include "crypto/OpenSSL.h"
#include "lang/Exception.h"

PrivateKey::PrivateKey(void* key) noexcept : _key(static_cast<EVP_PKEY*>(key)) {}

PrivateKey::~PrivateKey()
{
    EVP_PKEY_free(_key);
}

RetPtr<PrivateKey> PrivateKey::readPem(const StringDsc& pem)
{
    EVP_PKEY* key;
    {
        OpenSSLMemoryBuffer bio(pem);
        // No pass phrase: an encrypted key fails instead of prompting.
        static char noPassPhrase[] = "";
        key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, noPassPhrase);
    }
    if (key == nullptr) {
        String text(SSTR("error reading private key: "));
        text.append(OpenSSL::getErrors());
        throw ConfigurationException(text);
    }
    try {
        return RetPtr<PrivateKey>(new PrivateKey(key));
    } catch (...) {
        EVP_PKEY_free(key);
        throw;
    }
}

bool PrivateKey::isRsa() const
{
    int type = EVP_PKEY_get_base_id(_key);
    return type == EVP_PKEY_RSA || type == EVP_PKEY_RSA2;
}

int PrivateKey::getSize() const
{
    return EVP_PKEY_get_size(_key) * 8;
}

void PrivateKey::checkPair() const
{
    // A SHA-256 digest in PKCS #1 v1.5, as a signature of a message is made;
    // a full pairwise check tests the primes too, which costs a 2048-bit key
    // some 50 times more.
    static const unsigned char digest[32] = {0x6f, 0x72, 0x76, 0x6e, 0x20, 0x6b, 0x65, 0x79, 0x20, 0x70, 0x61,
                                             0x69, 0x72, 0x20, 0x63, 0x68, 0x65, 0x63, 0x6b, 0x01, 0x02, 0x03,
                                             0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d};
    if (!isRsa())
        return;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, _key, nullptr);
    if (ctx == nullptr) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(_key)));
    size_t length = signature.size();
    bool matches = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                   EVP_PKEY_sign(ctx, signature.data(), &length, digest, sizeof digest) == 1 &&
                   EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                   EVP_PKEY_verify(ctx, signature.data(), length, digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!matches) {
        // The library's own text, if it has one, is only noise here.
        ERR_clear_error();
        throw ConfigurationException(SSTR("error reading private key: private key does not match its public key"));
    }
}
