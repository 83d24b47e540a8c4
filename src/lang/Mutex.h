// Recursive mutex with a hold count, scope guard, condition variable,
// absolute deadlines for timed waits and the milliseconds of a wait.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "lang/Exception.h"

// Seconds as the milliseconds of a wait or a time-out, which count in a
// signed 32-bit int: none of zero or less is 0, and one too long for the int
// waits as long as it can (INT32_MAX ms, 24.8 days).
constexpr int32_t timeoutMilliseconds(int64_t seconds)
{
    if (seconds <= 0)
        return 0;
    if (seconds > INT32_MAX / 1000)
        return INT32_MAX;
    return static_cast<int32_t>(seconds * 1000);
}

// An absolute wall-clock deadline, or none ("indefinite").
class WaitingTime {
public:
    WaitingTime() : _definite(false), _sec(0), _usec(0) {}
    explicit WaitingTime(int32_t msec);

    static WaitingTime indefinite() { return WaitingTime(); }

    bool isDefinite() const { return _definite; }

    // Milliseconds left, 0 once passed; throws for an indefinite time.
    int32_t timeLeft() const;

    // Definite and no time left; an indefinite time never expires.
    bool expired() const;

    // The expiry for the timed POSIX waits; throws for an indefinite time.
    struct timespec asTimespec() const;

    // Expiry as seconds and microseconds since 1970 (definite times only).
    int64_t getSeconds() const { return _sec; }
    int32_t getMicroseconds() const { return _usec; }

    // Builds a deadline from an explicit start (seconds, microseconds) instead
    // of the clock; the public constructor uses the current time.
    static WaitingTime fromStart(int64_t startSec, int32_t startUsec, int32_t msec);

    // timeLeft() measured against an explicit "now".
    int32_t timeLeftAt(int64_t nowSec, int32_t nowUsec) const;

private:
    bool _definite;
    int64_t _sec;
    int32_t _usec;
};

class Mutex {
public:
    // A failure of a POSIX mutex call. The text lives in a fixed buffer so that
    // it can be built while a lock is failing.
    class MutexRuntimeException : public RuntimeException {
    public:
        MutexRuntimeException(const char* operation, int error);
        MutexRuntimeException(const MutexRuntimeException& other);
        ~MutexRuntimeException() override;

        const char* what() const noexcept override;
        String getMessage() const override;
        String toString() const override;

    private:
        char _text[256];
    };

    // Holds the mutex for a scope; release() gives it up early.
    class Guard {
    public:
        explicit Guard(Mutex& mutex) : _mutex(mutex), _held(false)
        {
            _mutex.lock();
            _held = true;
        }
        explicit Guard(const Mutex& mutex) : Guard(const_cast<Mutex&>(mutex)) {}
        ~Guard();

        void release();
        bool isHeld() const { return _held; }

        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Mutex& _mutex;
        bool _held;
    };

    Mutex();
    virtual ~Mutex();

    void lock();
    bool tryLock();
    void unlock();

    // The hold count; meaningful only to the holder.
    int32_t getLockCountL() const { return _lockCount; }

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

private:
    friend class CondVar;

    pthread_mutex_t _mutex;
    int32_t _lockCount;
};

// A condition variable over a Mutex. There is no broadcast.
class CondVar {
public:
    explicit CondVar(Mutex& mutex);
    virtual ~CondVar();

    void signal();

    // The caller holds the bound mutex exactly once. True when woken (or
    // interrupted by a signal), false when the deadline passed.
    bool wait(const WaitingTime& deadline);

    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

private:
    Mutex& _mutex;
    pthread_cond_t _cond;
};
