// A lock with waiting and notification. Waiters are the waiting threads
// themselves, chained in arrival order and woken first come, first served.
#pragma once

#include "lang/Mutex.h"

class Thread;

// Waiting on, or notifying, a monitor the caller does not hold.
class IllegalMonitorStateException : public RuntimeException {
public:
    explicit IllegalMonitorStateException(const char* text);
};

class Monitor {
public:
    // Holds a monitor's mutex for a scope.
    class Synchronizer {
    public:
        explicit Synchronizer(const Monitor& monitor) : _guard(monitor._mutex) {}
        explicit Synchronizer(const Monitor* monitor) : _guard(monitor->_mutex) {}

        // Gives the monitor up before the end of the scope.
        void release() { _guard.release(); }

    private:
        Mutex::Guard _guard;
    };

    Monitor();
    virtual ~Monitor();

    // Wait until notified (or interrupted: InterruptedException). None of the
    // forms tells whether it ended by notification or by expiry.
    virtual void wait();
    // At most msec milliseconds; 0 waits without deadline.
    virtual void wait(long msec);
    virtual void wait(const WaitingTime& deadline);

    void notify();
    void notifyAll();

    bool ownedByCurrentThread() const;

    // Direct access to the monitor's lock.
    void lock() const { _mutex.lock(); }
    void unlock() const { _mutex.unlock(); }
    Mutex& getMutex() const { return _mutex; }

    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

private:
    void checkOwner() const;
    void unlinkWaiter(Thread* t);
    void reacquire(Thread* t, int32_t holds);

    mutable Mutex _mutex;
    Thread* _waiters;   // head of the chain through Thread::_nextWaiting
};
