/*
 * Carries byte streams between local processes over Unix-domain sockets. listen or connect creates
 * the descriptor in _fd and makes it non-blocking; accept takes a connection from a listener and
 * puts it in a second object, from which moveAccepted can pass it on. When a transfer cannot go
 * ahead at once, waitFor polls with the object's read or write time-out. closeDescriptor frees the
 * old descriptor before a new one takes its place, and -1 stands for none.
 */
#include "net/PipeSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>

#include "lang/Exception.h"
#include "lang/Thread.h"
#include "net/IpSocket.h"
#include "net/SocketException.h"

namespace {

// The longest path that fits the socket address with its terminating NUL.
constexpr int maxPathLength = 107;
// The address length handed to the system.
constexpr socklen_t addressLength = 110;

// The system reads addressLength bytes from the structure, on Linux 2 for the family and 108 for
// the path, so a shorter structure would be read past its end.
static_assert(sizeof(sockaddr_un) >= addressLength);

// Serialises the temporary umask of listen() between threads of this
// process, so that each restores the mask it found.
std::mutex umaskLock;

[[noreturn]] void fail(const StringDsc& text, int error)
{
    throw IOException(text, static_cast<uint32_t>(error));
}

[[noreturn]] void failWithPath(const StringDsc& text, const CString& path, int error)
{
    String message(text);
    message.append(path);
    throw IOException(message, static_cast<uint32_t>(error));
}

bool setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool disableSendBuffer(int fd)
{
    int size = 0;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
}

void makeAddress(sockaddr_un& address, const CString& path)
{
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The cut only guards the array, since listen and connect refuse longer paths before they get
    // here. At 107 bytes the NUL lands on index 107, the last one.
    int length = path.length < maxPathLength ? path.length : maxPathLength;
    memcpy(address.sun_path, path.pointer, static_cast<size_t>(length));
    address.sun_path[length] = '\0';
}

// Binds fd to address; with a mode, under the umask that gives the new
// socket file exactly that mode.
int bindSocket(int fd, const sockaddr_un& address, bool restrict, mode_t mode)
{
    if (!restrict)
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), addressLength);
    // The socket gets exactly mode as it is made: no change by path after.
    std::lock_guard<std::mutex> guard(umaskLock);
    // A socket file is created with 0777 less the umask bits: for mode 0600 the mask is 0177,
    // which leaves 0600. The umask is process-wide, so it is changed just around the one bind.
    mode_t previous = umask(~mode & 0777);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), addressLength);
    int error = errno;
    umask(previous);
    // listen tells EADDRINUSE from other failures by errno, so the value from bind has to outlive
    // the umask call.
    errno = error;
    return rc;
}

// Waits for the events on fd with the time-out; a time-out throws
// SocketTimeoutException. Returns false with errno set on a wait error.
bool waitFor(int fd, short events, int timeoutMs)
{
    // poll would ignore a missing descriptor and wait for nothing.
    if (fd == -1) {
        errno = EBADF;
        return false;
    }
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = events;
    pfd.revents = 0;
    int rc = interruptiblePoll(pfd, timeoutMs);
    if (rc == 0)
        throw SocketTimeoutException();
    return rc > 0;
}

}  // namespace

PipeSocket::PipeSocket() noexcept : _fd(-1), _readTimeout(-1), _writeTimeout(-1) {}

PipeSocket::~PipeSocket()
{
    closeDescriptor();
}

void PipeSocket::NewConnection() {}

void PipeSocket::closeDescriptor() noexcept
{
    if (_fd != -1) {
        ::close(_fd);
        _fd = -1;
    }
}

void PipeSocket::listen(const CString& path, Ptr<SecurityAttr const> attributes)
{
    static const char bindText[] = "Error binding to unix socket ";

    closeDescriptor();
    // A longer path would silently name another file.
    if (path.length > maxPathLength)
        failWithPath(StringDsc(bindText), path, ENAMETOOLONG);
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd == -1)
        fail(SSTR("Error creating unix socket"), errno);
    if (!setNonBlocking(_fd))
        fail(SSTR("Error setting unix socket nonblocking"), errno);

    sockaddr_un address;
    makeAddress(address, path);

    const bool restrict = attributes.get() != nullptr;
    const mode_t mode = restrict ? static_cast<mode_t>(attributes->getMode() & 07777) : 0;
    if (bindSocket(_fd, address, restrict, mode) != 0) {
        int error = errno;
        if (error != EADDRINUSE)
            failWithPath(StringDsc(bindText), path, error);
        // Only a socket left behind by an earlier run is removed; any other
        // file (also a symbolic link) stays and the path stays in use.
        struct stat info;
        if (lstat(path.c_str(), &info) == 0) {
            if (!S_ISSOCK(info.st_mode))
                failWithPath(StringDsc(bindText), path, EADDRINUSE);
            // ENOENT means the file vanished after lstat, which leaves the path just as free.
            if (unlink(path.c_str()) != 0 && errno != ENOENT)
                failWithPath(StringDsc(bindText), path, errno);
        }
        if (bindSocket(_fd, address, restrict, mode) != 0)
            failWithPath(StringDsc(bindText), path, errno);
    }
    if (::listen(_fd, 20) != 0)
        failWithPath(SSTR("Error listening to unix socket "), path, errno);
}

void PipeSocket::connect(const CString& path)
{
    static const char connectText[] = "Error connecting to unix socket ";

    NewConnection();
    // Both path checks come before closeDescriptor, so a bad path leaves an existing connection
    // open, although NewConnection has already been called.
    if (access(path.c_str(), R_OK | W_OK) != 0)
        failWithPath(StringDsc(connectText), path, errno);
    if (path.length > maxPathLength)
        failWithPath(StringDsc(connectText), path, ENAMETOOLONG);
    closeDescriptor();
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd == -1)
        fail(SSTR("Error creating unix socket"), errno);
    if (!setNonBlocking(_fd))
        fail(SSTR("Error setting unix socket nonblocking"), errno);
    if (!disableSendBuffer(_fd))
        fail(SSTR("Error disabling unix socket send buffering"), errno);

    sockaddr_un address;
    makeAddress(address, path);
    for (;;) {
        if (::connect(_fd, reinterpret_cast<const sockaddr*>(&address), addressLength) == 0)
            return;
        int error = errno;
        if (error == EINTR) {
            Thread::checkForIOInterruption();
            continue;
        }
        if (error != EINPROGRESS)
            failWithPath(StringDsc(connectText), path, error);
        if (!waitFor(_fd, POLLOUT, _writeTimeout))
            failWithPath(StringDsc(connectText), path, errno);
        // Writability only says that the attempt has ended. SO_ERROR holds its result: 0 when
        // connected, otherwise an errno value that becomes the exception's status.
        int pending = 0;
        socklen_t length = sizeof pending;
        if (getsockopt(_fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
            failWithPath(SSTR("Error retrieving socket error while connecting to unix socket "), path, errno);
        if (pending != 0)
            failWithPath(StringDsc(connectText), path, pending);
        return;
    }
}

void PipeSocket::accept(PipeSocket& target)
{
    target.NewConnection();
    if (!waitFor(_fd, POLLIN, _readTimeout))
        fail(SSTR("Error accepting unix socket connection"), errno);
    int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1)
        fail(SSTR("Error accepting unix socket connection"), errno);
    // A descriptor left in the target would otherwise be lost for good.
    target.closeDescriptor();
    target._fd = fd;
    // On Linux an accepted descriptor does not inherit O_NONBLOCK from the listener. The target
    // already owns fd here, so a failure does not leak it.
    if (!setNonBlocking(fd))
        fail(SSTR("Error setting unix socket to nonblocking"), errno);
    if (!disableSendBuffer(fd))
        fail(SSTR("Error disabling unix socket buffering"), errno);
}

void PipeSocket::moveAccepted(PipeSocket& other)
{
    NewConnection();
    closeDescriptor();
    // Only the descriptor moves; each object keeps its own time-outs. The -1 keeps the destructor
    // of other from closing the connection now held here.
    _fd = other._fd;
    other._fd = -1;
}

int PipeSocket::read(void* buffer, int size)
{
    // recv with a size of 0 would return 0, which below means the end of the stream.
    if (size <= 0)
        return 0;
    for (;;) {
        ssize_t n = ::recv(_fd, buffer, static_cast<size_t>(size), 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0)
            return -1;
        int error = errno;
        if (error == EINTR)
            Thread::checkForIOInterruption();
        else if (error == EAGAIN || error == EWOULDBLOCK) {
            if (!waitFor(_fd, POLLIN, _readTimeout))
                throw IOException(static_cast<uint32_t>(errno));
        } else
            throw IOException(static_cast<uint32_t>(error));
    }
}

void PipeSocket::write(const void* data, int size)
{
    const char* next = static_cast<const char*>(data);
    size_t remaining = size > 0 ? static_cast<size_t>(size) : 0;
    while (remaining > 0) {
        // send may take only part of the data: if it accepts 600 of 1000 bytes, next moves on by
        // 600 and 400 remain. Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE,
        // which by default ends the process; with it, the error arrives as an IOException.
        ssize_t n = ::send(_fd, next, remaining, MSG_NOSIGNAL);
        if (n >= 0) {
            next += n;
            remaining -= static_cast<size_t>(n);
            continue;
        }
        int error = errno;
        if (error == EINTR)
            Thread::checkForIOInterruption();
        else if (error == EAGAIN || error == EWOULDBLOCK) {
            // The time-out bounds each wait, not the whole write, so a slow but steady reader can
            // make the call last longer.
            if (!waitFor(_fd, POLLOUT, _writeTimeout))
                throw IOException(static_cast<uint32_t>(errno));
        } else
            throw IOException(static_cast<uint32_t>(error));
    }
}

void PipeSocket::close()
{
    // shutdown ends the connection itself, even if a duplicate of the descriptor is open
    // elsewhere; close alone would only drop this reference.
    if (_fd != -1) {
        ::shutdown(_fd, SHUT_RDWR);
        closeDescriptor();
    }
}

void PipeSocket::shutdown() noexcept
{
    if (_fd != -1)
        ::shutdown(_fd, SHUT_RDWR);
}

bool PipeSocket::peerClosed() const
{
    if (_fd == -1)
        return true;
    struct pollfd pfd;
    pfd.fd = _fd;
    // poll reports POLLHUP and POLLERR without being asked, so unread input does not count here. A
    // failing poll is taken as not closed.
    pfd.events = 0;
    pfd.revents = 0;
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

bool PipeSocket::getPeerCredentials(uint32_t& uid, uint32_t& gid, std::vector<uint32_t>& groups) const
{
    struct ucred credentials;
    socklen_t length = sizeof credentials;
    if (_fd == -1 || getsockopt(_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return false;
    // These are written before the group query below, so the outputs may have changed even when
    // the result is false.
    uid = credentials.uid;
    gid = credentials.gid;
    groups.clear();
    std::vector<gid_t> list(64);
    for (;;) {
        socklen_t size = static_cast<socklen_t>(list.size() * sizeof(gid_t));
        // If the list is too small, the kernel fails with ERANGE and stores the needed size in
        // bytes. For 100 groups the first try offers 64 * 4 = 256 bytes, gets 400 back, and the
        // second uses 100 entries.
        if (getsockopt(_fd, SOL_SOCKET, SO_PEERGROUPS, list.data(), &size) == 0) {
            list.resize(size / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE || size <= list.size() * sizeof(gid_t))
            return false;
        list.resize(size / sizeof(gid_t));
    }
    groups.assign(list.begin(), list.end());
    return true;
}

Resources PipeSocket::getMaxResources()
{
    return IpSocket::getMaxResources();
}
