// A private key (RSA or another kind) read from PEM text.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"

struct evp_pkey_st;

class PrivateKey : public Object {
public:
    // Takes over a library key object (EVP_PKEY).
    explicit PrivateKey(void* key) noexcept;
    ~PrivateKey() override;

    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;

    // The unencrypted private key of the PEM text. ConfigurationException
    // "error reading private key: " + the library's error text.
    static RetPtr<PrivateKey> readPem(const StringDsc& pem);

    bool isRsa() const;
    // For an RSA key: one signature made and verified, so that a key whose
    // halves do not belong together (a damaged modulus, say) is refused:
    // ConfigurationException "error reading private key: private key does
    // not match its public key".
    void checkPair() const;
    // The key size in bits (the modulus length for RSA).
    int getSize() const;
    evp_pkey_st* getKey() const noexcept { return _key; }

private:
    evp_pkey_st* _key;
};
