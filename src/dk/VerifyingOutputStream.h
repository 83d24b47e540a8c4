// Hashes what is written with SHA-1 or SHA-256 and verifies an RSA
// signature (PKCS #1 v1.5) over the hash.
#pragma once

#include "crypto/PublicKey.h"
#include "io/OutputStream.h"
#include "lang/String.h"

struct evp_md_ctx_st;

class VerifyingOutputStream : public OutputStream {
public:
    enum DigestType { Sha1 = 0, Sha256 = 1 };

    // std::bad_alloc when no context can be had; RuntimeException "Error
    // initializing verification context: ..." when the hash cannot start.
    explicit VerifyingOutputStream(DigestType type);
    ~VerifyingOutputStream() override;

    VerifyingOutputStream(const VerifyingOutputStream&) = delete;
    VerifyingOutputStream& operator=(const VerifyingOutputStream&) = delete;

    // IOException (StatusOpensslError) when the library fails.
    void write(const StringDsc& data) override;
    void flush() override {}

    // Finishes the hash: 1 when the signature matches, 0 when not, -1 when
    // the library cannot start the check.
    int verify(const StringDsc& signature, const Ptr<PublicKey>& key);

private:
    evp_md_ctx_st* _ctx;
};
