/*
 * Parses a public key from PEM text or DER bytes and wraps the library's key object in a
 * PublicKey, which frees it when destroyed. Both readers end in take(), which turns a null key
 * into an exception; it must follow the parse on the same thread, while the error queue still
 * holds the reason.
 */
#include "crypto/PublicKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/OpenSSL.h"
#include "lang/Exception.h"

namespace {

RetPtr<PublicKey> take(EVP_PKEY* key)
{
    if (key == nullptr) {
        String text(SSTR("error reading public key: "));
        text.append(OpenSSL::getErrors());
        throw ConfigurationException(text);
    }
    try {
        return RetPtr<PublicKey>(new PublicKey(key));
    } catch (...) {
        // When new fails, no PublicKey exists to free the key.
        EVP_PKEY_free(key);
        throw;
    }
}

}  // namespace

PublicKey::PublicKey(void* key) noexcept : _key(static_cast<EVP_PKEY*>(key)) {}

PublicKey::~PublicKey()
{
    EVP_PKEY_free(_key);
}

RetPtr<PublicKey> PublicKey::readPem(const StringDsc& pem)
{
    if (pem.indexOf(SSTR("-----BEGIN " PEM_STRING_PUBLIC "-----")) < 0)
        throw ConfigurationException(SSTR("key is not a public key in PEM format"));
    EVP_PKEY* key;
    {
        OpenSSLMemoryBuffer bio(pem);
        static char noPassPhrase[] = "";
        key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, noPassPhrase);
    }
    return take(key);
}

RetPtr<PublicKey> PublicKey::readBinary(const StringDsc& der)
{
    EVP_PKEY* key;
    {
        OpenSSLMemoryBuffer bio(der);
        key = d2i_PUBKEY_bio(bio.get(), nullptr);
    }
    return take(key);
}

bool PublicKey::isRsa() const
{
    int type = EVP_PKEY_get_base_id(_key);
    return type == EVP_PKEY_RSA || type == EVP_PKEY_RSA2;
}

int PublicKey::getSize() const
{
    // The library counts whole bytes: an RSA modulus of 256 bytes gives 2048.
    return EVP_PKEY_get_size(_key) * 8;
}
