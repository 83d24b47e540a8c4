/*
 * Makes a waiting thread join a chain, give up the mutex, suspend itself and take the mutex back,
 * while a notifier unlinks the head of the chain and resumes it. The chain is read and changed
 * only with the mutex held.
 */
#include "lang/Monitor.h"

#include "lang/Thread.h"

IllegalMonitorStateException::IllegalMonitorStateException(const char* text)
    : RuntimeException(StringDsc(text))
{
}

Monitor::Monitor() : _waiters(nullptr)
{
}

Monitor::~Monitor()
{
}

void Monitor::checkOwner() const
{
    if (!ownedByCurrentThread())
        throw IllegalMonitorStateException("Monitor not owned by this thread");
}

void Monitor::wait()
{
    wait(WaitingTime::indefinite());
}

void Monitor::wait(long msec)
{
    if (msec < 0)
        throw IllegalArgumentException(SSTR("Negative timeout specified"));
    if (msec == 0) {
        wait(WaitingTime::indefinite());
        return;
    }
    int32_t ms = msec > INT32_MAX ? INT32_MAX : static_cast<int32_t>(msec);
    wait(WaitingTime(ms));
}

void Monitor::wait(const WaitingTime& deadline)
{
    checkOwner();
    Thread* t = Thread::getCurrentThread();
    OV_ASSERT(t != 0);
    // A thread has one link field, so it can stand in one chain at a time.
    OV_ASSERT(t->_nextWaiting == 0);

    // Append at the tail: waiters are woken in arrival order.
    Thread** link = &_waiters;
    while (*link)
        link = &(*link)->_nextWaiting;
    *link = t;

    // Every recursive hold must go, or no notifier could enter.
    int32_t holds = _mutex.getLockCountL();
    for (int32_t i = 0; i < holds; ++i)
        _mutex.unlock();

    try {
        t->suspend(deadline);
    } catch (...) {
        // Take the monitor back as it was before passing the failure on.
        reacquire(t, holds);
        throw;
    }
    reacquire(t, holds);
}

void Monitor::reacquire(Thread* t, int32_t holds)
{
    _mutex.lock();
    unlinkWaiter(t);   // still listed when no notifier removed it
    // With 3 holds to restore, the first lock gives 1 and this loop adds 2.
    while (_mutex.getLockCountL() < holds)
        _mutex.lock();
}

void Monitor::unlinkWaiter(Thread* t)
{
    for (Thread** link = &_waiters; *link; link = &(*link)->_nextWaiting) {
        if (*link == t) {
            *link = t->_nextWaiting;
            t->_nextWaiting = nullptr;
            return;
        }
    }
}

void Monitor::notify()
{
    checkOwner();
    Thread* t = _waiters;
    if (t) {
        _waiters = t->_nextWaiting;
        // Cleared before the thread runs again, since its next wait() asserts a null link.
        t->_nextWaiting = nullptr;
        t->resume();
    }
}

void Monitor::notifyAll()
{
    checkOwner();
    while (Thread* t = _waiters) {
        _waiters = t->_nextWaiting;
        t->_nextWaiting = nullptr;
        t->resume();
    }
}

// tryLock() succeeds when the mutex is free or already held by this thread. The count then tells
// which: 1 means it was free, 2 or more that the caller owned it.
bool Monitor::ownedByCurrentThread() const
{
    if (!_mutex.tryLock())
        return false;
    int32_t count = _mutex.getLockCountL();
    _mutex.unlock();
    return count != 1;
}
