// The time-out of an imprinting or signing session in the socket's unit,
// and the deadline of a reply.
#pragma once

#include <climits>

#include "lang/Mutex.h"
#include "net/Socket.h"

// Seconds as the socket's milliseconds; a time-out too long for them waits
// as long as the socket can, and none of zero or less is 0.
inline int timeoutMilliseconds(int seconds)
{
    if (seconds <= 0)
        return 0;
    if (seconds > INT_MAX / 1000)
        return INT_MAX;
    return seconds * 1000;
}

// The wait for a reply begins: all of it must arrive within the time-out,
// however slowly it trickles in, or the read throws SocketTimeoutException.
// Without a time-out there is no deadline.
inline void startReplyDeadline(Socket& socket, int seconds)
{
    const int milliseconds = timeoutMilliseconds(seconds);
    socket.setReadDeadline(milliseconds > 0 ? WaitingTime(milliseconds) : WaitingTime::indefinite());
}
