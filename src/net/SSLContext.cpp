/*
 * Holds the OpenSSL settings from which TLS connections are made. setCertificate and
 * setPeerVerification change the shared context, and newSSL creates a connection object from its
 * state at that moment, so settings have to be made before the connections they are meant for.
 * These methods lock the object, which keeps the context and the stored host name consistent
 * between threads. Library failures go through fail, which adds OpenSSL's error texts to an
 * SSLException.
 */
#include "net/SSLContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "crypto/OpenSSL.h"
#include "net/SocketException.h"

namespace {

[[noreturn]] void fail(const char* prefix)
{
    String text(prefix);
    text.append(OpenSSL::getErrors());
    throw SSLException(text);
}

}  // namespace

String SSLContext::literalAddress(const StringDsc& host)
{
    const char* p = host.pointer;
    int n = host.length;
    if (n >= 2 && p[0] == '[' && p[n - 1] == ']') {
        ++p;
        n -= 2;
        if (n >= 5 && strncasecmp(p, "IPv6:", 5) == 0) {
            p += 5;
            n -= 5;
        }
    }
    // inet_pton needs a NUL-terminated string, hence the copy. The 16 bytes hold the larger, IPv6
    // result; only the success of the parse matters.
    String address(StringDsc(p, n));
    unsigned char bytes[16];
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1 || inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        return address;
    return String();
}

SSLContext::SSLContext() : _ctx(SSL_CTX_new(TLS_method())), _verifyPeer(false)
{
    if (_ctx == nullptr)
        fail("SSL_CTX_new: ");
    // Every interoperability workaround; the library has no SSL 2.0 at all.
    SSL_CTX_set_options(_ctx, SSL_OP_ALL);
    SSL_CTX_set_session_cache_mode(_ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_NONE, nullptr);
}

SSLContext::~SSLContext()
{
    SSL_CTX_free(_ctx);
}

int SSLContext::pemPasswordCallback(char* buffer, int size, int, void* passPhrase)
{
    const StringDsc* pass = static_cast<const StringDsc*>(passPhrase);
    if (size <= 0)
        return 0;
    int length = pass != nullptr ? pass->length : 0;
    // Leaves room for the NUL, so a pass phrase longer than the buffer is cut.
    if (length > size - 1)
        length = size - 1;
    if (length > 0)
        memcpy(buffer, pass->pointer, static_cast<size_t>(length));
    buffer[length] = '\0';
    return length;
}

x509_st* SSLContext::readCert(const StringDsc& pem)
{
    OpenSSLMemoryBuffer bio(pem);
    // Without a callback the library takes this argument as the pass phrase itself; with null in
    // its place, it would prompt on the terminal for an encrypted PEM.
    static char noPassPhrase[] = "";
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, noPassPhrase);
    if (cert == nullptr)
        fail("error reading certificate: ");
    return cert;
}

evp_pkey_st* SSLContext::readKey(const StringDsc& pem, const StringDsc& passPhrase)
{
    OpenSSLMemoryBuffer bio(pem);
    StringDsc pass = passPhrase;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, pemPasswordCallback, &pass);
    if (key == nullptr)
        fail("error reading private key: ");
    return key;
}

void SSLContext::setCertificate(const StringDsc& pem, const StringDsc& passPhrase)
{
    Monitor::Synchronizer sync(this);
    // Certificate and key are both parsed before either is installed, so unreadable PEM text
    // leaves the context as it was.
    X509* cert = readCert(pem);
    EVP_PKEY* key = nullptr;
    try {
        key = readKey(pem, passPhrase);
    } catch (...) {
        X509_free(cert);
        throw;
    }
    // The context takes its own references.
    int certOk = SSL_CTX_use_certificate(_ctx, cert);
    X509_free(cert);
    if (certOk != 1) {
        EVP_PKEY_free(key);
        fail("error setting certificate: ");
    }
    // The certificate goes in first because the library checks the key against it and refuses one
    // that does not match.
    int keyOk = SSL_CTX_use_PrivateKey(_ctx, key);
    EVP_PKEY_free(key);
    if (keyOk != 1)
        fail("error setting private key: ");
}

void SSLContext::setPeerVerification(bool verify, const StringDsc& hostName)
{
    Monitor::Synchronizer sync(this);
    if (verify && SSL_CTX_set_default_verify_paths(_ctx) != 1)
        fail("error loading trust anchors: ");
    // Reached only once the trust anchors are loaded, so a failure there keeps the previous
    // settings. With verify off the name is still stored, but newSSL ignores it.
    SSL_CTX_set_verify(_ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    _verifyPeer = verify;
    _hostName = hostName;
    _peerAddress = literalAddress(hostName);
}

bool SSLContext::verifiesPeer() const
{
    Monitor::Synchronizer sync(this);
    return _verifyPeer;
}

ssl_st* SSLContext::newSSL()
{
    Monitor::Synchronizer sync(this);
    SSL* ssl = SSL_new(_ctx);
    if (ssl == nullptr)
        fail("SSL_new: ");
    if (_verifyPeer && !_peerAddress.isEmpty()) {
        // An address literal is matched as an address and sends no server
        // name.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), _peerAddress.c_str()) != 1) {
            // The caller never receives this object when fail throws, so it is freed here.
            SSL_free(ssl);
            fail("SSL_new: ");
        }
    } else if (_verifyPeer && !_hostName.isEmpty()) {
        // The name to match in the certificate, also sent as the server name.
        if (SSL_set1_host(ssl, _hostName.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, _hostName.c_str()) != 1) {
            SSL_free(ssl);
            fail("SSL_new: ");
        }
    }
    return ssl;
}
