// Hashes what is written with SHA-1 or SHA-256 and signs the hash with an
// RSA private key (PKCS #1 v1.5).
#pragma once

#include "crypto/PrivateKey.h"
#include "io/OutputStream.h"
#include "lang/String.h"

struct evp_md_ctx_st;

class SigningOutputStream : public OutputStream {
public:
    enum DigestType { Sha1 = 0, Sha256 = 1 };

    // std::bad_alloc when no context can be had; RuntimeException "Error
    // initializing signature context: ..." when the hash cannot be started.
    explicit SigningOutputStream(DigestType type);
    ~SigningOutputStream() override;

    SigningOutputStream(const SigningOutputStream&) = delete;
    SigningOutputStream& operator=(const SigningOutputStream&) = delete;

    // IOException (StatusOpensslError) when the library fails.
    void write(const StringDsc& data) override;
    void flush() override {}

    // Finishes the hash and writes the raw signature to out in one write;
    // RuntimeException "Error creating signature: ..." on failure.
    void sign(OutputStream& out, const Ptr<PrivateKey>& key);

private:
    evp_md_ctx_st* _ctx;
};
