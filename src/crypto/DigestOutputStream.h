// An output stream that feeds everything written to it into a SHA-1 or
// SHA-256 digest.
#pragma once

#include <cstdint>

#include "io/OutputStream.h"
#include "lang/String.h"

struct evp_md_ctx_st;

class DigestOutputStream : public OutputStream {
public:
    // Any value other than Sha1 selects SHA-256.
    enum DigestType { Sha1 = 0, Sha256 = 1 };

    // std::bad_alloc when the context cannot be created; RuntimeException
    // "Error initializing digest: ..." when the digest cannot be started.
    explicit DigestOutputStream(DigestType type);
    ~DigestOutputStream() override;

    DigestOutputStream(const DigestOutputStream&) = delete;
    DigestOutputStream& operator=(const DigestOutputStream&) = delete;

    // IllegalStateException after getDigest(); RuntimeException when the
    // library fails.
    void write(const StringDsc& data) override;
    void flush() override {}

    int64_t getBytesWritten() const noexcept { return _bytesWritten; }

    // The raw digest (20 bytes for SHA-1, 32 for SHA-256). The first call
    // finishes the digest; later calls return the same bytes.
    String getDigest();

private:
    evp_md_ctx_st* _ctx;
    String _digest;
    int64_t _bytesWritten;
};
