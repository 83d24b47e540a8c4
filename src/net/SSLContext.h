// A TLS context: protocol choice, options, the server role's certificate and
// key, and whether connections verify their peer.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"

struct ssl_ctx_st;
struct ssl_st;
struct x509_st;
struct evp_pkey_st;

// Library errors are SSLException (status StatusSslError).
class SSLContext : public Object {
public:
    // Flexible protocol method, every interoperability workaround on, the
    // session cache off; no certificate, no peer verification.
    // SSLException "SSL_CTX_new: ..." on failure.
    SSLContext();
    ~SSLContext() override;

    SSLContext(const SSLContext&) = delete;
    SSLContext& operator=(const SSLContext&) = delete;

    // Installs the certificate and private key of the one PEM text (for the
    // server role); the key may be encrypted with passPhrase.
    void setCertificate(const StringDsc& pem, const StringDsc& passPhrase);

    // The first certificate of the PEM text (X509, the caller frees it).
    static x509_st* readCert(const StringDsc& pem);
    // The private key of the PEM text (EVP_PKEY, the caller frees it).
    static evp_pkey_st* readKey(const StringDsc& pem, const StringDsc& passPhrase);

    // The library's pass-phrase callback; passPhrase points to a StringDsc.
    static int pemPasswordCallback(char* buffer, int size, int rwflag, void* passPhrase);

    // Peer verification for connections made afterwards: when on, the peer's
    // certificate chain must verify against the system's trust anchors and,
    // when hostName is not empty, name that host (also sent as the server
    // name). An address literal ("[192.0.2.1]", "[IPv6:...]" or the bare
    // address) must be one of the certificate's IP addresses and is not
    // sent. Off by default: TLS is opportunistic.
    void setPeerVerification(bool verify, const StringDsc& hostName = StringDsc());
    bool verifiesPeer() const;

    // A new connection object (SSL); SSLException "SSL_new: ..." on failure.
    ssl_st* newSSL();

    // The address of an address literal, without brackets or "IPv6:"; empty
    // for a host name.
    static String literalAddress(const StringDsc& host);

private:
    ssl_ctx_st* _ctx;
    bool _verifyPeer;
    String _hostName;
    String _peerAddress;  // the literal's address, or empty
};
