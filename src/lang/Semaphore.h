// A counting semaphore on the object's own monitor.
#pragma once

#include <stdint.h>

#include "lang/Object.h"

class Semaphore : public Object {
public:
    // n must not be negative.
    explicit Semaphore(int32_t permits);

    // Takes a permit, waiting while none is available; interruptible.
    void acquire();
    // Takes a permit if one is available.
    bool tryAcquire();
    // Gives a permit back and wakes the longest-waiting thread.
    void release();
    int32_t availablePermits() const;

private:
    int32_t _permits;
};
