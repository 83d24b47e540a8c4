// The TLS side of TcpSocket. The library works on an in-memory buffer pair;
// the socket moves the bytes between the pair and the network (the pump), so
// TLS keeps the socket's time-outs and interruptibility.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <errno.h>

#include "crypto/OpenSSL.h"
#include "lang/Exception.h"
#include "net/SocketException.h"
#include "net/TcpSocket.h"

namespace {

// Bytes per direction of the buffer pair, and per pump step.
constexpr int BioBufferSize = 8192;

[[noreturn]] void throwSslError()
{
    throw SSLException(OpenSSL::getErrors());
}

}  // namespace

void TcpSocket::sslCleanup() noexcept
{
    if (_ssl != nullptr) {
        SSL_free(_ssl);   // frees the library's side of the pair
        _ssl = nullptr;
    }
    if (_networkBio != nullptr) {
        BIO_free(_networkBio);
        _networkBio = nullptr;
    }
}

void TcpSocket::startTls(Ptr<SSLContext> context)
{
    SSL* ssl = context->newSSL();
    // The context may already ask for verification; the socket's flag adds
    // the strict mode.
    int mode = SSL_get_verify_mode(ssl);
    if (_requireCertificate)
        mode |= SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_set_verify(ssl, mode, nullptr);

    BIO* internalBio = nullptr;
    BIO* networkBio = nullptr;
    if (BIO_new_bio_pair(&internalBio, BioBufferSize, &networkBio, BioBufferSize) != 1) {
        SSL_free(ssl);
        String text(SSTR("BIO_new_bio_pair: "));
        text.append(OpenSSL::getErrors());
        throw SSLException(text);
    }
    SSL_set_bio(ssl, internalBio, internalBio);
    _ssl = ssl;
    _networkBio = networkBio;

    // Time-outs, interruption and socket errors leave the state attached for
    // close, abort or the destructor.
    try {
        ExchangeDeadline deadline(*this);
        if (_accepted)
            doSslAccept();
        else
            doSslConnect();
    } catch (const SSLException&) {
        sslCleanup();
        throw;
    }
}

void TcpSocket::doSslIo()
{
    char buffer[BioBufferSize];

    // Records the library produced go out first.
    for (;;) {
        size_t pending = BIO_ctrl_pending(_networkBio);
        if (pending == 0)
            break;
        int count = BIO_read(_networkBio, buffer, pending < sizeof buffer ? static_cast<int>(pending) : BioBufferSize);
        if (count <= 0)
            break;
        plainWrite(buffer, count);
    }

    // Then whatever input the library is waiting for.
    while (BIO_ctrl_get_read_request(_networkBio) > 0) {
        int readCount = plainRead(buffer, BioBufferSize);
        if (readCount < 0)
            throwException(SSTR("doSslIo"), EPIPE);
        int retval = BIO_write(_networkBio, buffer, readCount);
        if (retval != readCount)
            AssertionError::raise("`retval == readCount' false", "src/net/TcpSocket", 595);
    }
}

namespace {

enum class StepOutcome { Done, Retry, PeerClosed, Failed };

StepOutcome classify(SSL* ssl, int result)
{
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return StepOutcome::Retry;
    case SSL_ERROR_NONE:
        return StepOutcome::Done;
    case SSL_ERROR_ZERO_RETURN:
        return StepOutcome::PeerClosed;
    default:
        return StepOutcome::Failed;
    }
}

// The handshake loop of either role: step is the library's connect or accept,
// pump the socket's doSslIo, peerClosed throws the role's EPIPE error.
template <class Step, class Pump, class PeerClosed>
int handshake(SSL* ssl, BIO* networkBio, Step step, Pump pump, PeerClosed peerClosed)
{
    for (;;) {
        ERR_clear_error();
        int result = step(ssl);
        if (result == 1)
            return result;
        switch (classify(ssl, result)) {
        case StepOutcome::Retry:
            pump();
            break;
        case StepOutcome::Done:
            return result;
        case StepOutcome::PeerClosed:
            pump();
            peerClosed();
            break;
        case StepOutcome::Failed: {
            // The alert the library produced still goes out, but nothing more
            // is read, and a failing send does not hide the TLS error.
            SSLException error(OpenSSL::getErrors());
            BIO_ctrl_reset_read_request(networkBio);
            try {
                pump();
            } catch (const IOException&) {
            }
            throw error;
        }
        }
    }
}

}  // namespace

int TcpSocket::doSslConnect()
{
    return handshake(
        _ssl, _networkBio, SSL_connect, [this] { doSslIo(); },
        [] { throwException(SSTR("SSL_connect"), EPIPE); });
}

int TcpSocket::doSslAccept()
{
    return handshake(
        _ssl, _networkBio, SSL_accept, [this] { doSslIo(); },
        [] { throwException(SSTR("SSL_accept"), EPIPE); });
}

int TcpSocket::sslRead(void* buffer, int size)
{
    if (size <= 0)
        return 0;
    for (;;) {
        ERR_clear_error();
        int result = SSL_read(_ssl, buffer, size);
        if (result > 0)
            return result;
        switch (classify(_ssl, result)) {
        case StepOutcome::Retry:
            doSslIo();
            break;
        case StepOutcome::PeerClosed:
            return -1;
        case StepOutcome::Done:
        case StepOutcome::Failed:
            throwSslError();
        }
    }
}

void TcpSocket::sslWrite(const void* data, int size)
{
    if (size <= 0)
        return;
    for (;;) {
        ERR_clear_error();
        int result = SSL_write(_ssl, data, size);
        if (result > 0)
            return;
        switch (classify(_ssl, result)) {
        case StepOutcome::Retry:
            doSslIo();
            break;
        case StepOutcome::PeerClosed:
            throwException(SSTR("SSL_write"), EPIPE);
        case StepOutcome::Done:
        case StepOutcome::Failed:
            throwSslError();
        }
    }
}

int TcpSocket::doSslShutdown()
{
    for (;;) {
        ERR_clear_error();
        int result = SSL_shutdown(_ssl);
        if (result == 0 || result == 1) {
            doSslIo();
            return result;
        }
        switch (classify(_ssl, result)) {
        case StepOutcome::Retry:
            doSslIo();
            break;
        case StepOutcome::Done:
            return result;
        case StepOutcome::PeerClosed:
            throwException(SSTR("SSL_shutdown"), EPIPE);
        case StepOutcome::Failed:
            throwSslError();
        }
    }
}

void TcpSocket::sslClose()
{
    if (_ssl == nullptr)
        return;
    try {
        // A 0 means only our notification is out: wait for the peer's.
        ExchangeDeadline deadline(*this);
        if (doSslShutdown() == 0)
            doSslShutdown();
    } catch (const IOException&) {
    }
}
