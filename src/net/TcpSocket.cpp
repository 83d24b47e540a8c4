/*
 * Runs TCP connections on non-blocking descriptors: a call is tried first, and poll waits when the
 * kernel reports EAGAIN or, for connect, EINPROGRESS. A listener goes through bind and accept,
 * which fills a second socket; an outbound connection needs bind with port 0 before connect, since
 * bind creates the descriptor. Once _ssl is set, read and write hand over to the TLS methods,
 * which come back to plainRead and plainWrite for the network side. Read waits are also cut by
 * _readDeadline, write waits follow _writeTimeout alone.
 */
#include "net/TcpSocket.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "lang/Exception.h"
#include "lang/Thread.h"
#include "net/SocketException.h"

namespace {

inline sockaddr* asSockaddr(InetSocketAddress& address)
{
    // The object itself goes to the kernel with sizeof(InetSocketAddress) as its length, so its
    // layout has to stay that of sockaddr_in.
    return reinterpret_cast<sockaddr*>(&address);
}

bool setOption(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

TcpSocket::TcpSocket() noexcept
    : _readTimeout(-1),
      _writeTimeout(-1),
      _ssl(nullptr),
      _networkBio(nullptr),
      _accepted(false),
      _requireCertificate(false)
{
}

TcpSocket::~TcpSocket()
{
    sslCleanup();
}

void TcpSocket::NewConnection() {}

void TcpSocket::bind(IpAddress address, int port, int backlog)
{
    _localAddress = InetSocketAddress(address, port);
    closeDescriptor();
    sslCleanup();
    _accepted = false;

    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (_fd == -1)
        throw BindException(address, port, static_cast<uint32_t>(errno));
    try {
        setBlocking(false);
    } catch (const IOException& e) {
        throw BindException(address, port, e.getStatus());
    }
    if (port != 0) {
        // SO_REUSEADDR has to be set before the bind call to help; it lets a restarted listener
        // take a port whose old connections are still in TIME_WAIT.
        if (!setOption(_fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
            ::bind(_fd, asSockaddr(_localAddress), sizeof(InetSocketAddress)) != 0 || ::listen(_fd, backlog) != 0)
            throw BindException(address, port, static_cast<uint32_t>(errno));
    } else {
        if (::bind(_fd, asSockaddr(_localAddress), sizeof(InetSocketAddress)) != 0 ||
            !setOption(_fd, SOL_SOCKET, SO_KEEPALIVE, 1) || !setOption(_fd, IPPROTO_TCP, TCP_NODELAY, 1))
            throw BindException(address, port, static_cast<uint32_t>(errno));
    }
}

void TcpSocket::connect(IpAddress address, int port, int timeoutMs)
{
    _remoteAddress = InetSocketAddress(address, port);
    NewConnection();
    for (;;) {
        if (::connect(_fd, asSockaddr(_remoteAddress), sizeof(InetSocketAddress)) == 0)
            break;
        int error = errno;
        if (error == EINTR) {
            Thread::checkForIOInterruption();
            continue;
        }
        if (error == EINPROGRESS) {
            try {
                // A timeoutMs of 0 means no limit here, while poll would take 0 as no waiting.
                poll(WaitConnect, timeoutMs == 0 ? noTimeout : timeoutMs);
            } catch (const InterruptedIOException&) {
                // Time-outs and interruptions are IOExceptions too, so this handler has to come
                // first or they would turn into ConnectException.
                throw;
            } catch (const IOException& e) {
                throw ConnectException(e.getStatus());
            }
            // Writable means the attempt ended; its outcome is the pending
            // error, mapped as an error event would be.
            int pending;
            if (!pendingError(pending))
                throw ConnectException(static_cast<uint32_t>(errno));
            if (pending == ETIMEDOUT)
                throw SocketTimeoutException();
            if (pending != 0)
                throw ConnectException(static_cast<uint32_t>(pending));
            break;
        }
        if (error == ETIMEDOUT)
            throw SocketTimeoutException();
        throw ConnectException(static_cast<uint32_t>(error));
    }
    socklen_t length = sizeof(InetSocketAddress);
    if (getsockname(_fd, asSockaddr(_localAddress), &length) != 0)
        throw ConnectException(static_cast<uint32_t>(errno));
}

void TcpSocket::accept(TcpSocket& target)
{
    target.NewConnection();
    // A descriptor left in the target would otherwise be lost for good.
    target.sslCleanup();
    target.closeDescriptor();
    int fd;
    for (;;) {
        socklen_t length = sizeof(InetSocketAddress);
        fd = ::accept4(_fd, asSockaddr(target._remoteAddress), &length, SOCK_CLOEXEC);
        if (fd != -1)
            break;
        int error = errno;
        if (error == EINTR)
            Thread::checkForIOInterruption();
        else if (error == EAGAIN || error == EWOULDBLOCK)
            poll(WaitAccept, noTimeout);
        else
            throwException(SSTR("accept"), static_cast<unsigned>(error));
    }
    // Stored before the options are set, so that the target owns the descriptor and can close it
    // if a later step throws.
    target._fd = fd;
    target.setBlocking(false);
    if (!setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1))
        throwException(SSTR("accept(3)"), static_cast<unsigned>(errno));
    if (!setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1))
        throwException(SSTR("accept(4)"), static_cast<unsigned>(errno));
    socklen_t length = sizeof(InetSocketAddress);
    if (getsockname(fd, asSockaddr(target._localAddress), &length) != 0)
        throwException(SSTR("accept(5)"), static_cast<unsigned>(errno));
    target._accepted = true;
    target._requireCertificate = _requireCertificate;
}

// TLS state and time-outs stay with other, so the connection has to be taken over before startTls.
// Setting other._fd to -1 leaves one owner; otherwise both sockets would close the same
// descriptor.
void TcpSocket::MoveAccepted(TcpSocket& other)
{
    close();
    NewConnection();
    _fd = other._fd;
    _localAddress = other._localAddress;
    _remoteAddress = other._remoteAddress;
    other._fd = -1;
}

int TcpSocket::read(void* buffer, int size)
{
    // recv for 0 bytes returns 0, which plainRead would report as the end of the stream.
    if (size <= 0)
        return 0;
    // A peer that keeps the input full never lets a read wait, where an
    // interruption is otherwise seen.
    Thread::checkForIOInterruption();
    if (_ssl)
        return sslRead(buffer, size);
    return plainRead(buffer, size);
}

int TcpSocket::plainRead(void* buffer, int size)
{
    for (;;) {
        ssize_t n = ::recv(_fd, buffer, static_cast<size_t>(size), 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0)
            return -1;
        int error = errno;
        if (error == EINTR)
            Thread::checkForIOInterruption();
        else if (error == EAGAIN || error == EWOULDBLOCK)
            poll(WaitRead, readWait());
        else
            throwException(SSTR("recv"), static_cast<unsigned>(error));
    }
}

// With a read time-out of 30000 ms and 5000 ms left before the deadline the wait is 5000; with a
// time-out of 2000 it is 2000; with -1 it is the 5000 left.
int TcpSocket::readWait() const
{
    if (!_readDeadline.isDefinite())
        return _readTimeout;
    int32_t left = _readDeadline.timeLeft();
    if (left == 0)
        throw SocketTimeoutException();
    return _readTimeout >= 0 && _readTimeout < left ? _readTimeout : left;
}

bool TcpSocket::waitForPeerClose(int timeoutMs)
{
    // Hang-up and error are always reported; input is not asked for.
    struct pollfd pfd;
    pfd.fd = _fd;
    // POLLRDHUP shows the peer's half-close even while unread input is queued ahead of it.
    pfd.events = POLLRDHUP;
    int rc = interruptiblePoll(pfd, timeoutMs < 0 ? 0 : timeoutMs);
    if (rc < 0)
        throwException(SSTR("poll"), static_cast<unsigned>(errno));
    return rc > 0;
}

TcpSocket::ExchangeDeadline::ExchangeDeadline(TcpSocket& socket) : _socket(socket), _saved(socket._readDeadline)
{
    // With a time-out of 30000 ms and no deadline the exchange gets 30 s in all; an existing
    // deadline with 10 s left stays. A time-out of 0 or -1 adds no bound.
    const int32_t timeout = socket._readTimeout;
    if (timeout > 0 && (!_saved.isDefinite() || _saved.timeLeft() > timeout))
        socket._readDeadline = WaitingTime(timeout);
}

int TcpSocket::tryRead(void* buffer, unsigned size)
{
    if (_ssl || size == 0)
        return 0;
    for (;;) {
        ssize_t n = ::recv(_fd, buffer, size, 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0)
            return -1;
        int error = errno;
        if (error == EINTR)
            Thread::checkForIOInterruption();
        else if (error == EAGAIN || error == EWOULDBLOCK)
            return 0;
        else
            throwException(SSTR("recv(4)"), static_cast<unsigned>(error));
    }
}

void TcpSocket::write(const void* data, int size)
{
    if (size <= 0)
        return;
    if (_ssl)
        sslWrite(data, size);
    else
        plainWrite(data, size);
}

void TcpSocket::plainWrite(const void* data, int size)
{
    if (size > 0)
        sendAll(data, static_cast<size_t>(size), nullptr, nullptr);
}

void TcpSocket::write(const void* data, unsigned size, void (*readCallback)(void*), void* argument)
{
    if (_ssl)
        AssertionError::raise("`_ssl == 0' false", "src/net/TcpSocket", 480);
    sendAll(data, size, readCallback, argument);
}

void TcpSocket::sendAll(const void* data, size_t size, void (*readCallback)(void*), void* argument)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE, which by default
        // ends the process. A partial send just advances: of 10000 bytes with 4000 taken, 6000
        // remain.
        ssize_t n = ::send(_fd, next, size, MSG_NOSIGNAL);
        if (n >= 0) {
            next += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        int error = errno;
        if (error == EINTR) {
            Thread::checkForIOInterruption();
        } else if (error != EAGAIN && error != EWOULDBLOCK) {
            throwException(readCallback ? SSTR("send(3)") : SSTR("send"), static_cast<unsigned>(error));
        } else if (!readCallback) {
            poll(WaitWrite, _writeTimeout);
        } else {
            int ready = poll(WaitRead | WaitWrite, _writeTimeout);
            // When there is room as well, sending goes on first. The callback has to consume the
            // input, or the next poll returns at once and the loop spins. Reading here keeps two
            // peers that both write from blocking each other.
            if (!(ready & WaitWrite) && (ready & WaitRead))
                readCallback(argument);
        }
    }
}

void TcpSocket::shutdownOutput()
{
    if (_ssl) {
        ExchangeDeadline deadline(*this);
        doSslShutdown();
        return;
    }
    if (::shutdown(_fd, SHUT_WR) != 0)
        throw IOException(static_cast<uint32_t>(errno));
}

void TcpSocket::close()
{
    // sslClose still needs the descriptor and the TLS objects, so it runs first; it swallows
    // IOException, so the release below is still reached.
    if (_ssl)
        sslClose();
    sslCleanup();
    closeDescriptor();
}

void TcpSocket::abort()
{
    if (_fd != -1) {
        // A linger time of 0 makes closing discard unsent data and send a reset instead of the
        // normal FIN.
        struct linger reset;
        reset.l_onoff = 1;
        reset.l_linger = 0;
        setsockopt(_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        closeDescriptor();
    }
    sslCleanup();
}
