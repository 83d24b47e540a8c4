#include "crypto/PrivateKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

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
