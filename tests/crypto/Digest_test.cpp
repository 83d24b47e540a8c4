// MD5, HMAC-MD5 and the SHA digesting stream.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "crypto/DigestOutputStream.h"
#include "crypto/KeyedMd5.h"
#include "crypto/Md5.h"
#include "lang/Exception.h"

namespace {

// Checks the digest classes against published test vectors and against OpenSSL's own results.
// md5() and hmac() pass a whole input through a new object, one update and then final, and hex()
// turns the raw bytes into lower-case text that can be compared. Tests about splitting, restarting
// or repeated reading drive the objects directly, since there the order of the calls is what
// matters.
std::string hex(const StringDsc& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Goes by the length and not by a terminator, because a digest may contain zero bytes.
    for (int i = 0; i < bytes.length; i++) {
        // A plain char may be signed. Without the cast a byte such as 0xd4 would be negative and
        // index before the start of the table.
        unsigned char c = static_cast<unsigned char>(bytes.pointer[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The pointer is good only as long as s is. A call such as md.update(bytes("xyz"), 3) works
// because the temporary string lasts until the whole statement ends.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string md5(const std::string& s)
{
    Md5 md;
    md.update(bytes(s), static_cast<unsigned>(s.size()));
    return hex(md.final());
}

std::string hmac(const std::string& key, const std::string& data)
{
    // The key is passed with its length, so an empty key and keys of any byte values can be
    // tested.
    KeyedMd5 h(StringDsc(key.data(), static_cast<int32_t>(key.size())));
    h.update(bytes(data), static_cast<unsigned>(data.size()));
    return hex(h.final());
}

}  // namespace

TEST(Md5, Rfc1321TestSuite)
{
    struct { std::string input; const char* digest; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5(c.input), c.digest) << '"' << c.input << '"';
}

// Every split of messages around the block and padding boundaries gives the
// library's digest.
TEST(Md5, PiecewiseUpdatesMatchWholeDigest)
{
    // MD5 works on blocks of 64 bytes and appends one marker byte and an eight-byte length. 55
    // bytes just fit one block, 55 + 1 + 8 = 64, while 56 need a second. 119 and 120 are the same
    // boundary one block later.
    for (size_t size : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
        std::string message;
        for (size_t i = 0; i < size; i++)
            message += static_cast<char>(i * 7 + 3);
        unsigned char model[16];
        unsigned modelLength = 0;
        EVP_Digest(message.data(), message.size(), model, &modelLength, EVP_md5(), nullptr);
        std::string expected = hex(StringDsc(reinterpret_cast<const char*>(model), 16));
        // The splits are 0, 13, 26 and so on. Split 0 makes the first update empty, and size 65
        // also reaches split 65, where the second one is empty.
        for (size_t split = 0; split <= size; split += 13) {
            Md5 md;
            md.update(bytes(message), static_cast<unsigned>(split));
            md.update(bytes(message) + split, static_cast<unsigned>(size - split));
            EXPECT_EQ(hex(md.final()), expected) << size << " split at " << split;
        }
    }
}

TEST(Md5, StartAfterFinalBeginsAgain)
{
    Md5 md;
    md.update(bytes("xyz"), 3);
    md.final();
    // After final() the object needs start() before new data. The result must be the plain digest
    // of "abc", with nothing left of "xyz".
    md.start();
    md.update(bytes("abc"), 3);
    EXPECT_EQ(hex(md.final()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(KeyedMd5, Rfc2104AndRfc2202Vectors)
{
    // The bytes 1 to 25, a key that is not one repeated character.
    std::string key25;
    for (int i = 1; i <= 25; i++)
        key25 += static_cast<char>(i);
    // The 80-byte keys are longer than the 64-byte block, so they are hashed first. The shorter
    // ones are used directly.
    struct { std::string key, data; const char* mac; } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hmac(c.key, c.data), c.mac) << c.data;
}

// Keys at the block size are used as they are, one byte more is hashed.
TEST(KeyedMd5, KeysAroundBlockSizeMatchLibrary)
{
    // 64 is the longest key used unchanged, and 65 is the first that is hashed. Size 0 covers the
    // empty key.
    for (size_t keySize : {0u, 63u, 64u, 65u}) {
        std::string key(keySize, '\x5a');
        std::string data = "challenge text";
        unsigned char model[16];
        unsigned modelLength = 0;
        HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), model, &modelLength);
        EXPECT_EQ(hmac(key, data), hex(StringDsc(reinterpret_cast<const char*>(model), 16))) << keySize;
    }
}

TEST(DigestOutputStream, Sha1InPiecesAndRepeatedDigest)
{
    DigestOutputStream out(DigestOutputStream::Sha1);
    out.write(SSTR("ab"));
    // A flush between two pieces must not end the digest: the result below is that of "abc" in one
    // go.
    out.flush();
    out.write(SSTR("c"));
    EXPECT_EQ(out.getBytesWritten(), 3);
    String first = out.getDigest();
    EXPECT_EQ(first.length, 20);
    EXPECT_EQ(hex(first), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Reading the digest again must return the same value and not finish the hash a second time.
    EXPECT_EQ(hex(out.getDigest()), hex(first));
    try {
        out.write(SSTR("d"));
        FAIL() << "write after getDigest";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "DigestOutputStream::write invoked after getDigest");
    }
    // The refused write must not be counted, so the total stays at 2 + 1 = 3.
    EXPECT_EQ(out.getBytesWritten(), 3);
}

TEST(DigestOutputStream, Sha256AndUnknownTypes)
{
    const char* empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // Nothing is ever written, so this is the digest of empty input, and asking for it twice must
    // work as well.
    DigestOutputStream nothing(DigestOutputStream::Sha256);
    EXPECT_EQ(nothing.getDigest().length, 32);
    EXPECT_EQ(hex(nothing.getDigest()), empty);
    EXPECT_EQ(nothing.getBytesWritten(), 0);

    // The type value 7 does not fail but yields the SHA-256 digest of "abc".
    DigestOutputStream other(static_cast<DigestOutputStream::DigestType>(7));
    other.write(SSTR("abc"));
    EXPECT_EQ(hex(other.getDigest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
