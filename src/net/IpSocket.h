// The base of the IP sockets: a non-blocking descriptor, one interruptible
// wait with a time-out, and the mapping of error numbers to exceptions.
#pragma once

#include <poll.h>

#include <cstdint>

#include "lang/String.h"
#include "lib/Resources.h"

class IpSocket {
public:
    // Wait kinds: flags of poll() and bits of its result.
    static constexpr int WaitRead = 1;
    static constexpr int WaitWrite = 2;
    static constexpr int WaitAccept = 4;
    static constexpr int WaitConnect = 8;

    // No time-out: wait until ready or interrupted.
    static constexpr int noTimeout = -1;

    IpSocket() noexcept;
    virtual ~IpSocket();

    IpSocket(const IpSocket&) = delete;
    IpSocket& operator=(const IpSocket&) = delete;

    // Waits until the descriptor is ready for one of the kinds in flags and
    // returns the kinds that are ready (possibly none: the caller retries its
    // operation). timeoutMs: -1 no limit, 0 no waiting. Throws
    // SocketTimeoutException when the time runs out, InterruptedIOException
    // when the calling Thread is interrupted, and the socket errors of
    // throwException for error and hang-up events.
    int poll(int flags, int timeoutMs);

    // Clears (true) or sets (false) the non-blocking flag.
    void setBlocking(bool blocking);

    // Throws by error number: 110 SocketTimeoutException, 111
    // PortUnreachableException, 113 NoRouteToHostException, else
    // SocketException(text, errorNumber).
    [[noreturn]] static void throwException(const CString& text, unsigned errorNumber);

    // One file handle.
    static Resources getMaxResources();

protected:
    // The socket's pending error (SO_ERROR); false with errno set when it
    // cannot be read.
    bool pendingError(int& error) const;
    // Closes the descriptor when there is one and sets it to -1.
    void closeDescriptor() noexcept;

    struct pollfd _pollFd;
    int _fd;
};

// Waits for the events on fd; the same interruption check and time-out as
// IpSocket::poll. Returns poll's result: 0 on time-out, 1 when an event is
// reported in revents, -1 with errno set on an error other than EINTR.
// Interruption throws InterruptedIOException.
int interruptiblePoll(struct pollfd& pfd, int timeoutMs);
