#include "crypto/PrivateKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <new>

#include "crypto/OpenSSL.h"
#include "lang/Exception.h"

PrivateKey::PrivateKey(void* key) noexcept : _key(static_cast<EVP_PKEY*>(key)) {}

PrivateKey::~PrivateKey()
{
    EVP_PKEY_free(_key);
}

RetPtr<PrivateKey> PrivateKey::readPem(const StringDsc& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.pointer, pem.length);
    if (bio == nullptr)
        throw std::bad_alloc();
    // No pass phrase: an encrypted key fails instead of prompting.
    static char noPassPhrase[] = "";
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, noPassPhrase);
    BIO_free(bio);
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
