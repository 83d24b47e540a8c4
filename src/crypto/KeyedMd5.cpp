#include "crypto/KeyedMd5.h"

#include <cstring>

KeyedMd5::KeyedMd5(const StringDsc& key) noexcept
{
    const unsigned char* keyBytes = reinterpret_cast<const unsigned char*>(key.pointer);
    unsigned keyLength = static_cast<unsigned>(key.length);

    // A key longer than a block is replaced by its digest; the inner digest
    // is used for that and then started afresh.
    unsigned char hashedKey[16];
    if (keyLength > 64) {
        _inner.update(keyBytes, keyLength);
        _inner.final(hashedKey);
        _inner.start();
        keyBytes = hashedKey;
        keyLength = 16;
    }

    unsigned char innerPad[64];
    memset(innerPad, 0x36, sizeof innerPad);
    memset(_outerPad, 0x5C, sizeof _outerPad);
    for (unsigned i = 0; i < keyLength; i++) {
        innerPad[i] ^= keyBytes[i];
        _outerPad[i] ^= keyBytes[i];
    }
    _inner.update(innerPad, sizeof innerPad);
    memset(innerPad, 0, sizeof innerPad);
    memset(hashedKey, 0, sizeof hashedKey);
}

String KeyedMd5::final()
{
    unsigned char innerDigest[16];
    _inner.final(innerDigest);
    Md5 outer;
    outer.update(_outerPad, sizeof _outerPad);
    outer.update(innerDigest, sizeof innerDigest);
    return outer.final();
}
