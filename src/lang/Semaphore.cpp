/*
 * Counts permits under the object's monitor: acquire blocks at zero where tryAcquire returns
 * false, and release adds a permit and then notifies.
 */
#include "lang/Semaphore.h"

Semaphore::Semaphore(int32_t permits) : _permits(permits)
{
    if (permits < 0)
        throw IllegalArgumentException(SSTR("Negative number of semaphore permits"));
}

void Semaphore::acquire()
{
    Monitor::Synchronizer sync(*this);
    // Tested again after each wake-up, since another thread may take the permit before this one
    // regains the monitor.
    while (_permits == 0) {
        try {
            wait();
        } catch (const InterruptedException&) {
            // A release may have chosen this thread: hand the wake-up on.
            notify();
            throw;
        }
    }
    --_permits;
}

bool Semaphore::tryAcquire()
{
    Monitor::Synchronizer sync(*this);
    if (_permits == 0)
        return false;
    --_permits;
    return true;
}

void Semaphore::release()
{
    Monitor::Synchronizer sync(*this);
    ++_permits;
    notify();
}

int32_t Semaphore::availablePermits() const
{
    Monitor::Synchronizer sync(*this);
    return _permits;
}
