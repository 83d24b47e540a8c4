// TLS contexts: pass-phrase callback, certificate and key installation and
// their error texts.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "crypto/OpenSSL.h"
#include "lib/status.h"
#include "net/SSLContext.h"
#include "net/SocketException.h"
#include "net/TlsTestPeers.h"

using namespace tlstest;

namespace {

StringDsc dsc(const std::string& s) { return StringDsc(s.data(), static_cast<int32_t>(s.size())); }

// Runs f and returns the message of the SSLException it throws. Without an exception the result is
// "(no exception)", which matches none of the expected prefixes, so a call that wrongly succeeds
// fails the test.
template <class F>
std::string sslError(F f)
{
    try {
        f();
    } catch (const SSLException& e) {
        EXPECT_EQ(e.getStatus(), StatusSslError);
        return e.getMessage().c_str();
    }
    return "(no exception)";
}

bool startsWithAndMore(const std::string& text, const std::string& prefix)
{
    // Searching backwards from position 0 can only match at the very start. The size check demands
    // some detail after the prefix, without fixing its wording.
    return text.rfind(prefix, 0) == 0 && text.size() > prefix.size();
}

}  // namespace

TEST(SSLContext, PemPasswordCallbackCutsToBuffer)
{
    // The size includes the terminating zero, so at most size - 1 characters are copied: 20 of 40
    // for size 21, and none for size 1.
    struct { std::string pass; int size; int copied; } cases[] = {
        {std::string(40, 'p'), 21, 20},
        {"abc", 21, 3},
        {"", 10, 0},
        {"abc", 1, 0},
        {"abcd", 5, 4},
    };
    for (const auto& c : cases) {
        char buffer[64];
        // The filler makes stray writes visible: the byte after the terminating zero must still be
        // '#'.
        memset(buffer, '#', sizeof buffer);
        StringDsc pass = dsc(c.pass);
        EXPECT_EQ(SSLContext::pemPasswordCallback(buffer, c.size, 0, &pass), c.copied) << c.pass << " " << c.size;
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(c.copied)), c.pass.substr(0, static_cast<size_t>(c.copied)));
        EXPECT_EQ(buffer[c.copied], '\0');
        EXPECT_EQ(buffer[c.copied + 1], '#');
    }
}

TEST(SSLContext, CertificateAndKeyReading)
{
    OpenSSL::initialize();
    const Credentials& c = credentials();
    // The text holds a certificate and a key, and the certificate must be found in it. The
    // returned object belongs to the caller, hence the X509_free.
    X509* cert = SSLContext::readCert(dsc(c.cert + c.key));
    ASSERT_NE(cert, nullptr);
    X509_free(cert);
    EVP_PKEY* key = SSLContext::readKey(dsc(c.encryptedKey), SSTR("secret"));
    ASSERT_NE(key, nullptr);
    EVP_PKEY_free(key);

    EXPECT_PRED2(startsWithAndMore, sslError([] { SSLContext::readCert(SSTR("no certificate here")); }),
                 "error reading certificate: ");
    EXPECT_PRED2(startsWithAndMore, sslError([&] { SSLContext::readKey(dsc(c.encryptedKey), SSTR("wrong")); }),
                 "error reading private key: ");
    // A text with only a certificate holds no key, so this fails for a different reason than the
    // wrong pass phrase above, yet with the same prefix.
    EXPECT_PRED2(startsWithAndMore, sslError([&] { SSLContext::readKey(dsc(c.cert), StringDsc()); }),
                 "error reading private key: ");
}

TEST(SSLContext, SetCertificate)
{
    OpenSSL::initialize();
    const Credentials& c = credentials();
    Ptr<SSLContext> plain(new SSLContext());
    plain->setCertificate(dsc(c.cert + c.key), StringDsc());
    Ptr<SSLContext> encrypted(new SSLContext());
    // Here the key stands before the certificate, in the reverse order of the call above. Neither
    // call has an expectation around it: an exception would fail the test.
    encrypted->setCertificate(dsc(c.encryptedKey + c.cert), SSTR("secret"));

    // Certificate and key can each be read here but do not belong together, so the error comes
    // from setting the key. The second call on the same context fails earlier, as its text has no
    // certificate.
    Ptr<SSLContext> mismatch(new SSLContext());
    EXPECT_PRED2(startsWithAndMore,
                 sslError([&] { mismatch->setCertificate(dsc(c.cert + c.otherKey), StringDsc()); }),
                 "error setting private key: ");
    EXPECT_PRED2(startsWithAndMore, sslError([&] { mismatch->setCertificate(dsc(c.key), StringDsc()); }),
                 "error reading certificate: ");
    // OpenSSL collects errors in a queue for each thread. Entries left by the failed calls above
    // could be taken for errors of a later operation.
    EXPECT_EQ(OpenSSL::getErrors().length, 0);
}

TEST(SSLContext, ConnectionObjectsAndDefaults)
{
    OpenSSL::initialize();
    Ptr<SSLContext> context(new SSLContext());
    EXPECT_FALSE(context->verifiesPeer());
    SSL* ssl = context->newSSL();
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(SSL_get_verify_mode(ssl), SSL_VERIFY_NONE);
    // SSL_OP_ALL is a mask of several bits. Comparing the masked value with it requires all of
    // them and ignores further options.
    EXPECT_EQ(SSL_get_options(ssl) & SSL_OP_ALL, static_cast<uint64_t>(SSL_OP_ALL));
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(SSL_get_SSL_CTX(ssl)), SSL_SESS_CACHE_OFF);
    SSL_free(ssl);

    context->setPeerVerification(true, SSTR("mail.example"));
    EXPECT_TRUE(context->verifiesPeer());
    // A new object is needed because the first one was made before verification was switched on.
    ssl = context->newSSL();
    EXPECT_EQ(SSL_get_verify_mode(ssl), SSL_VERIFY_PEER);
    EXPECT_STREQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name), "mail.example");
    SSL_free(ssl);
}

// A host name is matched as a DNS name and sent as the server name; an
// address literal is matched against the certificate's IP addresses, without
// brackets, and sends no server name.
TEST(SSLContext, AddressLiteralsAreVerifiedAsAddresses)
{
    OpenSSL::initialize();
    struct Case {
        const char* host;
        const char* serverName;  // null: none sent
        const char* address;     // null: matched as a name
        const char* matched;     // the address as the library holds it
    };
    // For an address the brackets and an "IPv6:" prefix in either case are removed, so
    // "[IPv6:::1]" leaves "::1". "[1.2.3]" is no complete address and is therefore treated as a
    // name, brackets included. OpenSSL prints IPv6 addresses in full with capital letters, which
    // is why the last column differs from the third.
    const Case cases[] = {
        {"mail.example", "mail.example", nullptr, nullptr},
        {"[127.0.0.1]", nullptr, "127.0.0.1", "127.0.0.1"},
        {"127.0.0.1", nullptr, "127.0.0.1", "127.0.0.1"},
        {"[IPv6:::1]", nullptr, "::1", "0:0:0:0:0:0:0:1"},
        {"[ipv6:2001:db8::1]", nullptr, "2001:db8::1", "2001:DB8:0:0:0:0:0:1"},
        {"[1.2.3]", "[1.2.3]", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Ptr<SSLContext> context(new SSLContext());
        context->setPeerVerification(true, StringDsc(c.host));
        SSL* ssl = context->newSSL();
        ASSERT_NE(ssl, nullptr);
        const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        // EXPECT_STREQ accepts null pointers and treats two of them as equal, so the null entries
        // of the table need no separate branch.
        EXPECT_STREQ(sent, c.serverName) << c.host;
        // The parameters still belong to the SSL object and are not freed here. The address text
        // from the get1 call is a copy owned by the caller, so it is.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        char* address = X509_VERIFY_PARAM_get1_ip_asc(param);
        EXPECT_STREQ(address, c.matched) << c.host;
        OPENSSL_free(address);
        // For an address no host name may be set, or the certificate would have to match the
        // literal as a DNS name too.
        EXPECT_STREQ(X509_VERIFY_PARAM_get0_host(param, 0), c.address ? nullptr : c.host) << c.host;
        EXPECT_EQ(SSLContext::literalAddress(StringDsc(c.host)).c_str(), std::string(c.address ? c.address : ""))
            << c.host;
        SSL_free(ssl);
    }
}
