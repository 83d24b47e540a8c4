// One TCP endpoint: a listener, an accepted connection or an outbound
// connection. Always non-blocking; every wait goes through IpSocket::poll with
// the socket's own time-out, so it can run out and can be interrupted.
// TLS (startTls) takes over read, write, shutdownOutput and close once active.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/Mutex.h"
#include "lang/Object.h"
#include "lib/Resources.h"
#include "net/IpAddress.h"
#include "net/IpSocket.h"
#include "net/SSLContext.h"

struct ssl_st;
struct bio_st;

class TcpSocket : private IpSocket {
public:
    TcpSocket() noexcept;
    // Releases TLS state without a TLS shutdown and closes the descriptor.
    ~TcpSocket() override;

    // Called by connect, accept (on the target) and MoveAccepted before the
    // new connection exists; does nothing here.
    virtual void NewConnection();

    // Port other than 0: a listener on address and port with a listen queue
    // of backlog connections (the kernel caps it at net.core.somaxconn).
    // Port 0: an outbound socket with address as its source (0.0.0.0: any)
    // and an ephemeral port, to be connected with connect(). BindException on
    // failure.
    void bind(IpAddress address, int port, int backlog = defaultBacklog);
    static constexpr int defaultBacklog = 20;
    // Connects the bound socket; waits at most timeoutMs (0 and -1: no
    // limit). ConnectException, SocketTimeoutException.
    void connect(IpAddress address, int port, int timeoutMs);
    // Waits without limit for the next connection and installs it in target;
    // a connection still open in target is closed first.
    void accept(TcpSocket& target);
    // Closes this socket and takes over other's connection; other is left
    // without a descriptor. The TLS-role flags are not transferred.
    void MoveAccepted(TcpSocket& other);

    // Bytes read (at least 1), 0 for size 0 or less, -1 at the end of the
    // stream; waits with the read time-out. A pending interruption throws
    // InterruptedIOException, also while input is there.
    int read(void* buffer, int size);
    // Never waits: bytes read, 0 when none are available (always with TLS),
    // -1 at the end of the stream.
    int tryRead(void* buffer, unsigned size);
    // Writes all bytes, waiting with the write time-out.
    void write(const void* data, int size);
    // As write, but while waiting for room it calls readCallback(argument)
    // whenever input arrives. Not with TLS.
    void write(const void* data, unsigned size, void (*readCallback)(void*), void* argument);

    // Half-close for output; with TLS the close notification instead.
    void shutdownOutput();
    // Orderly close (TLS close notification when active, the exchange
    // within one read time-out); harmless when closed.
    void close();
    // Close that resets the connection; no TLS close notification.
    void abort();

    // -1: no limit; 0: no waiting.
    void setReadTimeout(int timeoutMs) noexcept { _readTimeout = timeoutMs; }
    void setWriteTimeout(int timeoutMs) noexcept { _writeTimeout = timeoutMs; }
    int getReadTimeout() const noexcept { return _readTimeout; }
    int getWriteTimeout() const noexcept { return _writeTimeout; }
    // Bounds every later read wait, however much trickles in meanwhile: a
    // read that would wait past the deadline throws SocketTimeoutException.
    // Indefinite (the default) removes the bound.
    void setReadDeadline(const WaitingTime& deadline) noexcept { _readDeadline = deadline; }

    // Waits timeoutMs on the connection without reading from it: true as
    // soon as the peer has closed its side or the connection failed, false
    // when the time is up. Input that arrives meanwhile does not end the
    // wait. An interruption throws InterruptedIOException.
    bool waitForPeerClose(int timeoutMs);

    IpAddress getLocalAddress() const noexcept { return _localAddress.getAddress(); }
    int getLocalPort() const noexcept { return _localAddress.getPort(); }
    IpAddress getRemoteAddress() const noexcept { return _remoteAddress.getAddress(); }
    int getRemotePort() const noexcept { return _remoteAddress.getPort(); }

    // True while a descriptor is open.
    bool isOpen() const noexcept { return _fd != -1; }
    // True when the connection came from accept (TLS server role).
    bool isAccepted() const noexcept { return _accepted; }
    bool getRequireCertificate() const noexcept { return _requireCertificate; }
    // True while TLS is active.
    bool isTlsActive() const noexcept { return _ssl != nullptr; }

    // Attaches TLS to the connected socket and runs the handshake (server
    // role when accepted, client role otherwise), all of it within one read
    // time-out.
    void startTls(Ptr<SSLContext> context);
    // Later handshakes require and verify a peer certificate.
    void setRequireCertificate(bool require) noexcept { _requireCertificate = require; }

    // One file handle.
    static Resources getMaxResources() { return IpSocket::getMaxResources(); }

private:
    // Plain (non-TLS) transfer with the socket's time-outs; the TLS pump
    // moves its records with these.
    int plainRead(void* buffer, int size);
    void plainWrite(const void* data, int size);
    // Sends all bytes, waiting with the write time-out; with a callback the
    // waits also watch for input and call it when input came but no room.
    void sendAll(const void* data, size_t size, void (*readCallback)(void*), void* argument);
    // The wait of one read: the read time-out, cut to what is left before
    // the read deadline; SocketTimeoutException once the deadline is past.
    int readWait() const;

    // For its lifetime, the reads of one exchange (a TLS handshake or
    // shutdown) must all end within one read time-out from its start,
    // however the peer trickles; a read deadline that ends sooner stays.
    // The deadline before is back at the end.
    class ExchangeDeadline {
    public:
        explicit ExchangeDeadline(TcpSocket& socket);
        ~ExchangeDeadline() { _socket._readDeadline = _saved; }
        ExchangeDeadline(const ExchangeDeadline&) = delete;
        ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

    private:
        TcpSocket& _socket;
        WaitingTime _saved;
    };

    // ---- TLS side, implemented with the TLS code ----
    // Frees the connection object and the network side of the buffer pair;
    // nothing when TLS is off.
    void sslCleanup() noexcept;
    // Moves pending output of the pair to the network and, when the library
    // asked for input, network input into the pair.
    void doSslIo();
    int doSslConnect();
    int doSslAccept();
    int doSslShutdown();
    // read and write with TLS active.
    int sslRead(void* buffer, int size);
    void sslWrite(const void* data, int size);
    // The TLS part of close(): one shutdown, a second one waiting for the
    // peer's notification when the first returned 0; IOException ignored.
    void sslClose();

    InetSocketAddress _localAddress;
    InetSocketAddress _remoteAddress;
    int32_t _readTimeout;
    int32_t _writeTimeout;
    WaitingTime _readDeadline;
    ssl_st* _ssl;
    bio_st* _networkBio;
    bool _accepted;
    bool _requireCertificate;
};
