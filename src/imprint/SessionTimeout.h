// The time-out of an imprinting or signing session in the socket's unit.
#pragma once

#include <climits>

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
