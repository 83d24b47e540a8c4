/*
 * Provides the waiting and error handling under the IP sockets. poll translates wait kinds into
 * poll events, lets interruptiblePoll do the waiting, and turns the outcome into ready kinds or an
 * exception. Error numbers pass through throwException, so callers meet the same exception types
 * whichever call failed. The descriptor belongs to the object and is closed by its destructor.
 */
#include "net/IpSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "lang/Thread.h"
#include "net/SocketException.h"

int interruptiblePoll(struct pollfd& pfd, int timeoutMs)
{
    // The interruption signal is held back between the check of the
    // interrupted flag and the wait, and let through only inside ppoll, so an
    // interruption that comes in between still ends the wait at once.
    sigset_t interruptSignal;
    sigemptyset(&interruptSignal);
    sigaddset(&interruptSignal, SIGUSR2);
    // Fixed once, so that signals do not prolong the wait: with 5000 ms and a signal after 2000,
    // the next round waits 3000.
    const int64_t deadline = timeoutMs > 0 ? Thread::monotonicMillis() + timeoutMs : 0;
    for (;;) {
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &interruptSignal, &previous);
        try {
            Thread::checkForIOInterruption();
        } catch (...) {
            // The caller's signal mask must be back in place before the exception leaves.
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        struct timespec wait;
        struct timespec* waitPointer = nullptr;
        if (timeoutMs >= 0) {
            int64_t remaining = timeoutMs > 0 ? deadline - Thread::monotonicMillis() : 0;
            // The deadline may pass between two rounds, and ppoll rejects a negative time.
            if (remaining < 0)
                remaining = 0;
            // 1500 ms becomes 1 s and 500000000 ns; ppoll requires the nanoseconds to stay below
            // one second.
            wait.tv_sec = static_cast<time_t>(remaining / 1000);
            wait.tv_nsec = static_cast<long>(remaining % 1000) * 1000000L;
            waitPointer = &wait;
        }
        pfd.revents = 0;
        int rc = ppoll(&pfd, 1, waitPointer, &previous);
        // Restoring the mask can let a pending signal's handler run, which may change errno.
        int error = errno;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (rc >= 0)
            return rc;
        // EINTR goes round again, where the interrupted flag is checked before the next wait.
        if (error != EINTR) {
            errno = error;
            return -1;
        }
    }
}

IpSocket::IpSocket() noexcept : _pollFd(), _fd(-1)
{
    _pollFd.fd = -1;
}

IpSocket::~IpSocket()
{
    closeDescriptor();
}

void IpSocket::closeDescriptor() noexcept
{
    // Resetting to -1 makes a second call harmless; the system may already have given the same
    // number to another file.
    if (_fd != -1) {
        ::close(_fd);
        _fd = -1;
    }
}

// Reading SO_ERROR also clears it, so an error is delivered only once.
bool IpSocket::pendingError(int& error) const
{
    error = 0;
    socklen_t length = sizeof error;
    return getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0;
}

int IpSocket::poll(int flags, int timeoutMs)
{
    // Copied on each call because _fd can change between waits. ppoll ignores a negative
    // descriptor, so without an open one only the time-out or an interruption ends the wait.
    _pollFd.fd = _fd;
    _pollFd.events = 0;
    if (flags & (WaitRead | WaitAccept))
        _pollFd.events |= POLLIN;
    if (flags & (WaitWrite | WaitConnect))
        _pollFd.events |= POLLOUT;

    int rc = interruptiblePoll(_pollFd, timeoutMs);
    if (rc < 0)
        throwException(SSTR("poll"), static_cast<unsigned>(errno));
    if (rc == 0)
        throw SocketTimeoutException();

    const short events = _pollFd.revents;
    int error;
    // POLLERR, POLLNVAL and POLLHUP are reported without being asked for, so they are checked
    // whatever the flags say.
    if (events & POLLERR) {
        if (!pendingError(error))
            throwException(SSTR("SO_ERROR"), static_cast<unsigned>(errno));
        throwException(SSTR("pollERR"), static_cast<unsigned>(error));
    }
    if (events & POLLNVAL)
        throwException(SSTR("pollNVAL"), EINVAL);
    // A hang-up is fatal only to accept and connect. For reading or writing the result may be 0,
    // and the caller's next operation shows the state.
    if ((events & POLLHUP) && (flags & (WaitAccept | WaitConnect))) {
        if (!pendingError(error))
            throwException(SSTR("SO_ERROR"), static_cast<unsigned>(errno));
        throwException(SSTR("pollHUP"), static_cast<unsigned>(error));
    }

    int result = 0;
    // Accept and read share POLLIN, connect and write share POLLOUT; when both kinds were asked
    // for, only accept or connect is returned.
    if (events & POLLOUT)
        result |= (flags & WaitConnect) ? WaitConnect : WaitWrite;
    if (events & POLLIN)
        result |= (flags & WaitAccept) ? WaitAccept : WaitRead;
    return result;
}

void IpSocket::setBlocking(bool blocking)
{
    // The current flags are read first so that only O_NONBLOCK changes.
    int flags = fcntl(_fd, F_GETFL);
    if (flags == -1)
        throwException(SSTR("setBlocking"), static_cast<unsigned>(errno));
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(_fd, F_SETFL, flags) == -1)
        throwException(SSTR("setBlocking"), static_cast<unsigned>(errno));
}

void IpSocket::throwException(const CString& text, unsigned errorNumber)
{
    // The three mapped errors drop text; only SocketException carries it, with the number.
    switch (errorNumber) {
    case ETIMEDOUT:
        throw SocketTimeoutException();
    case ECONNREFUSED:
        throw PortUnreachableException();
    case EHOSTUNREACH:
        throw NoRouteToHostException();
    default:
        throw SocketException(text, errorNumber);
    }
}

Resources IpSocket::getMaxResources()
{
    return Resources(0, 1, 0);
}
