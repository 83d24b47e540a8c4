// HMAC-MD5 (RFC 2104).
#pragma once

#include "crypto/Md5.h"
#include "lang/String.h"

class KeyedMd5 {
public:
    explicit KeyedMd5(const StringDsc& key) noexcept;

    void update(const unsigned char* data, unsigned length) noexcept { _inner.update(data, length); }

    // The 16-byte HMAC.
    String final();

private:
    Md5 _inner;
    // The key XORed with 0x5C bytes, kept because final() needs it once the inner digest is done.
    unsigned char _outerPad[64];
};
