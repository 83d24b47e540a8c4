// RSA and other keys from PEM text and DER bytes.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/PrivateKey.h"
#include "crypto/PublicKey.h"
#include "support/TestKeys.h"

namespace {

constexpr auto& rsaPrivate = testRsa1024Pem;

const char rsaPublicBase64[] =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCz15uLFfvBX2P/N3CdDUGsaYdn"
    "ZnEiw8JwesiSepjGi0MRcr+gBYCXOu8eU3nRRB/LN37Wc4cCQAQAbWKeq0NHaE5f"
    "Od5DWruL2YjZW8Kvy5qH+er8jDZhCKdSmvc15kkgZG44wXXjK21ENfjIW7Rxeuno"
    "osHdovNaEpI7hBDsuQIDAQAB";

const char ed25519Private[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIDwT1MzZF/ELGOlS/SHaU9GAAAM5qu5RnOXkEteXLcBU\n"
    "-----END PRIVATE KEY-----\n";

const char ed25519Public[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAyW1eYJtQO9gDkHjjLUYoeDaNad0/ZrTTTKtKv/qN6G4=\n"
    "-----END PUBLIC KEY-----\n";

std::string rsaPublicPem()
{
    std::string body = rsaPublicBase64;
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (size_t i = 0; i < body.size(); i += 64)
        pem += body.substr(i, 64) + "\n";
    return pem + "-----END PUBLIC KEY-----\n";
}

std::string rsaPublicDer()
{
    std::string der(sizeof rsaPublicBase64, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                            reinterpret_cast<const unsigned char*>(rsaPublicBase64), sizeof rsaPublicBase64 - 1);
    der.resize(static_cast<size_t>(n));
    return der;
}

StringDsc dsc(const std::string& s) { return StringDsc(s.data(), static_cast<int32_t>(s.size())); }

template <class F>
std::string configurationError(F f)
{
    try {
        f();
    } catch (const ConfigurationException& e) {
        return e.getMessage().c_str();
    }
    return "(no exception)";
}

}  // namespace

TEST(Keys, RsaKeysFromPemAndDer)
{
    Ptr<PrivateKey> priv = PrivateKey::readPem(SSTR(rsaPrivate));
    EXPECT_TRUE(priv->isRsa());
    EXPECT_EQ(priv->getSize(), 1024);
    ASSERT_NE(priv->getKey(), nullptr);

    std::string pem = rsaPublicPem();
    Ptr<PublicKey> pub = PublicKey::readPem(dsc(pem));
    EXPECT_TRUE(pub->isRsa());
    EXPECT_EQ(pub->getSize(), 1024);
    EXPECT_EQ(EVP_PKEY_eq(priv->getKey(), pub->getKey()), 1);

    std::string der = rsaPublicDer();
    ASSERT_EQ(der.size(), 162u);
    Ptr<PublicKey> fromDer = PublicKey::readBinary(dsc(der));
    EXPECT_TRUE(fromDer->isRsa());
    EXPECT_EQ(fromDer->getSize(), 1024);
    EXPECT_EQ(EVP_PKEY_eq(fromDer->getKey(), pub->getKey()), 1);
}

TEST(Keys, OtherKeyTypesAreReadButNotRsa)
{
    Ptr<PrivateKey> priv = PrivateKey::readPem(SSTR(ed25519Private));
    EXPECT_FALSE(priv->isRsa());
    Ptr<PublicKey> pub = PublicKey::readPem(SSTR(ed25519Public));
    EXPECT_FALSE(pub->isRsa());
    EXPECT_GT(pub->getSize(), 0);
}

TEST(Keys, ReadErrors)
{
    std::string message = configurationError([] { PrivateKey::readPem(SSTR("garbage")); });
    EXPECT_EQ(message.rfind("error reading private key: ", 0), 0u) << message;
    EXPECT_GT(message.size(), strlen("error reading private key: ")) << "library text missing";
    EXPECT_EQ(message.find('\n'), std::string::npos);

    EXPECT_EQ(configurationError([] { PublicKey::readPem(SSTR(rsaPrivate)); }),
              "key is not a public key in PEM format");
    EXPECT_EQ(configurationError([] { PublicKey::readPem(SSTR("")); }), "key is not a public key in PEM format");

    message = configurationError([] {
        PublicKey::readPem(SSTR("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    });
    EXPECT_EQ(message.rfind("error reading public key: ", 0), 0u) << message;
    EXPECT_GT(message.size(), strlen("error reading public key: "));

    std::string der = rsaPublicDer();
    message = configurationError([&] { PublicKey::readBinary(dsc(der.substr(0, 40))); });
    EXPECT_EQ(message.rfind("error reading public key: ", 0), 0u) << message;
    EXPECT_GT(message.size(), strlen("error reading public key: "));
}

// An error some earlier library call left behind is not reported as the
// reason a key could not be read.
TEST(Keys, ErrorTextsHoldOnlyTheReadsOwnErrors)
{
    std::string der = rsaPublicDer();
    std::vector<std::function<void()>> reads = {
        [] { PrivateKey::readPem(SSTR("garbage")); },
        [] { PublicKey::readPem(SSTR("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")); },
        [&] { PublicKey::readBinary(dsc(der.substr(0, 40))); },
    };
    for (const auto& read : reads) {
        ERR_raise_data(ERR_LIB_USER, ERR_R_INTERNAL_ERROR, "left-over");
        std::string message = configurationError(read);
        EXPECT_EQ(message.find("left-over"), std::string::npos) << message;
        EXPECT_EQ(message.rfind("error reading ", 0), 0u) << message;
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}
