// A public key (RSA or another kind) read from PEM text or DER bytes of a
// subject public key info.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"

struct evp_pkey_st;

class PublicKey : public Object {
public:
    // Takes over a library key object (EVP_PKEY).
    explicit PublicKey(void* key) noexcept;
    ~PublicKey() override;

    PublicKey(const PublicKey&) = delete;
    PublicKey& operator=(const PublicKey&) = delete;

    // The key of a "PUBLIC KEY" PEM block. ConfigurationException "key is
    // not a public key in PEM format" when there is no such block, "error
    // reading public key: " + error text when it cannot be parsed.
    static RetPtr<PublicKey> readPem(const StringDsc& pem);
    // The key of DER bytes; ConfigurationException "error reading public
    // key: " + error text.
    static RetPtr<PublicKey> readBinary(const StringDsc& der);

    bool isRsa() const;
    // The key size in bits (the modulus length for RSA).
    int getSize() const;
    evp_pkey_st* getKey() const noexcept { return _key; }

private:
    evp_pkey_st* _key;
};
