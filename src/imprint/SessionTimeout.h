// The deadline of a reply of an imprinting or signing session.
#pragma once

#include "lang/Mutex.h"
#include "net/Socket.h"

// The wait for a reply begins: all of it must arrive within the time-out,
// however slowly it trickles in, or the read throws SocketTimeoutException.
// Without a time-out there is no deadline.
inline void startReplyDeadline(Socket& socket, int seconds)
{
    const int milliseconds = timeoutMilliseconds(seconds);
    socket.setReadDeadline(milliseconds > 0 ? WaitingTime(milliseconds) : WaitingTime::indefinite());
}
