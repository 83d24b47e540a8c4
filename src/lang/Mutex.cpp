/*
 * Provides absolute deadlines, a recursive mutex that counts its holds, and a condition variable
 * that works on that mutex. A relative time is turned into a wall-clock deadline once, so repeated
 * waits on the same WaitingTime share one end. The hold count is raised after the mutex is taken
 * and lowered before it is given up, and CondVar::wait() saves and restores it around the library
 * call. Failures of the threads library are thrown as exceptions, but in destructors they end the
 * process through die().
 */
#include "lang/Mutex.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

// ---------------------------------------------------------------- WaitingTime

WaitingTime WaitingTime::fromStart(int64_t startSec, int32_t startUsec, int32_t msec)
{
    OV_ASSERT_MSG(msec >= 0, "msec=%d", msec);
    WaitingTime t;
    t._definite = true;
    t._sec = startSec + msec / 1000;
    t._usec = startUsec + (msec % 1000) * 1000;
    // One carry is enough while startUsec is below 1000000. Starting at 10 s and 900000 us, 1250
    // ms gives 11 s and 1150000 us, which becomes 12 s and 150000 us.
    if (t._usec >= 1000000) {
        t._usec -= 1000000;
        t._sec += 1;
    }
    return t;
}

WaitingTime::WaitingTime(int32_t msec) : _definite(false), _sec(0), _usec(0)
{
    OV_ASSERT_MSG(msec >= 0, "msec=%d", msec);
    struct timeval now;
    gettimeofday(&now, nullptr);
    *this = fromStart(now.tv_sec, static_cast<int32_t>(now.tv_usec), msec);
}

// The microsecond difference may be negative: with a deadline of 12 s and 150000 us and a present
// time of 11 s and 900000 us, the result is 1000 - 750 = 250 ms. A past deadline gives 0, and a
// very distant one is capped.
int32_t WaitingTime::timeLeftAt(int64_t nowSec, int32_t nowUsec) const
{
    if (!_definite)
        throw IllegalStateException("timeLeft invoked for indefinite time");
    // Integer division truncates toward zero, as required for the
    // microsecond part.
    int64_t left = (_sec - nowSec) * 1000 + (_usec - nowUsec) / 1000;
    if (left < 0)
        return 0;
    if (left > INT32_MAX)
        return INT32_MAX;
    return static_cast<int32_t>(left);
}

int32_t WaitingTime::timeLeft() const
{
    if (!_definite)
        throw IllegalStateException("timeLeft invoked for indefinite time");
    struct timeval now;
    gettimeofday(&now, nullptr);
    return timeLeftAt(now.tv_sec, static_cast<int32_t>(now.tv_usec));
}

bool WaitingTime::expired() const
{
    // The test of _definite must come first, because timeLeft() throws for an indefinite time. A
    // remainder under one millisecond can already count as expired.
    return _definite && timeLeft() == 0;
}

struct timespec WaitingTime::asTimespec() const
{
    if (!_definite)
        throw IllegalStateException("asTimespec invoked for indefinite time");
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(_sec);
    // _usec stays below 1000000, which keeps the nanoseconds within the range that
    // pthread_cond_timedwait accepts.
    ts.tv_nsec = static_cast<long>(_usec) * 1000;
    return ts;
}

// ---------------------------------------------------- MutexRuntimeException

Mutex::MutexRuntimeException::MutexRuntimeException(const char* operation, int error)
    : RuntimeException()
{
    // The text lives in an array inside the exception, cut to fit if necessary, so what() can
    // return it without building a String.
    snprintf(_text, sizeof _text, "Mutex error: %s, status = %d", operation, error);
}

Mutex::MutexRuntimeException::MutexRuntimeException(const MutexRuntimeException& other)
    : RuntimeException(other)
{
    memcpy(_text, other._text, sizeof _text);
}

Mutex::MutexRuntimeException::~MutexRuntimeException() = default;

const char* Mutex::MutexRuntimeException::what() const noexcept
{
    return _text;
}

String Mutex::MutexRuntimeException::getMessage() const
{
    return String(_text);
}

String Mutex::MutexRuntimeException::toString() const
{
    return String(_text);
}

// ---------------------------------------------------------------------- Mutex

Mutex::Mutex() : _lockCount(0)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        throw MutexRuntimeException("mutex attributes initialization failure", rc);
    // Recursive, so that the owner can lock again; Monitor relies on this for nested holds and for
    // its ownership test.
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc != 0) {
        pthread_mutexattr_destroy(&attr);
        throw MutexRuntimeException("mutex attributes settype failure", rc);
    }
    rc = pthread_mutex_init(&_mutex, &attr);
    if (rc != 0) {
        // The destructor does not run when a constructor throws, so each failure path releases
        // what was set up before it.
        pthread_mutexattr_destroy(&attr);
        throw MutexRuntimeException("mutex initialization failure", rc);
    }
    rc = pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_destroy(&_mutex);
        throw MutexRuntimeException("mutex attributes destruction failure", rc);
    }
}

Mutex::~Mutex()
{
    int rc = pthread_mutex_destroy(&_mutex);
    // EBUSY is let pass when the hold count is 0. Any other failure ends the process, as a
    // destructor must not throw.
    if (rc != 0 && !(rc == EBUSY && _lockCount == 0))
        die(MutexRuntimeException("mutex destroy failure", rc));
}

void Mutex::lock()
{
    int rc = pthread_mutex_lock(&_mutex);
    if (rc != 0)
        throw MutexRuntimeException("mutex lock failure", rc);
    ++_lockCount;
}

bool Mutex::tryLock()
{
    int rc = pthread_mutex_trylock(&_mutex);
    // Another thread holds the mutex. For the owner the call succeeds and adds a hold, which needs
    // its own unlock().
    if (rc == EBUSY)
        return false;
    if (rc != 0)
        throw MutexRuntimeException("mutex tryLock failure", rc);
    ++_lockCount;
    return true;
}

void Mutex::unlock()
{
    OV_ASSERT_MSG(_lockCount > 0, "_lockCount=%d", _lockCount);
    // Lowered while the mutex is still held, because another thread may take it and change the
    // count right after the release. A failed unlock puts the hold back.
    --_lockCount;
    int rc = pthread_mutex_unlock(&_mutex);
    if (rc != 0) {
        ++_lockCount;
        throw MutexRuntimeException("mutex unlock failure", rc);
    }
}

Mutex::Guard::~Guard()
{
    if (!_held)
        return;
    try {
        _held = false;
        _mutex.unlock();
    } catch (const std::exception& e) {
        die(e);
    }
}

void Mutex::Guard::release()
{
    if (_held) {
        // Cleared before unlocking, so that the destructor does not unlock a second time if this
        // call throws.
        _held = false;
        _mutex.unlock();
    }
}

// -------------------------------------------------------------------- CondVar

CondVar::CondVar(Mutex& mutex) : _mutex(mutex)
{
    // Default attributes measure deadlines on the real-time clock, the same one gettimeofday reads
    // for WaitingTime.
    int rc = pthread_cond_init(&_cond, nullptr);
    if (rc != 0)
        throw RuntimeException::withStatus("condition variable init failure", rc);
}

CondVar::~CondVar()
{
    int rc = pthread_cond_destroy(&_cond);
    if (rc != 0)
        die(RuntimeException::withStatus("event destroy failure", rc));
}

void CondVar::signal()
{
    int rc = pthread_cond_signal(&_cond);
    if (rc != 0)
        throw RuntimeException::withStatus("condition variable signal failure", rc);
}

bool CondVar::wait(const WaitingTime& deadline)
{
    // The wait gives the mutex up inside the threads library: the hold count
    // must show it free meanwhile.
    int32_t held = _mutex._lockCount;
    _mutex._lockCount = 0;
    int rc;
    if (deadline.isDefinite()) {
        struct timespec ts = deadline.asTimespec();
        rc = pthread_cond_timedwait(&_cond, &_mutex._mutex, &ts);
    } else {
        rc = pthread_cond_wait(&_cond, &_mutex._mutex);
    }
    // The library has taken the mutex back by now, after a timeout too, so the count is restored
    // before the result is looked at.
    _mutex._lockCount = held;
    // True does not prove a signal: a condition variable may wake spuriously, so callers must test
    // their condition again.
    if (rc == 0 || rc == EINTR)
        return true;
    if (rc == ETIMEDOUT)
        return false;
    if (deadline.isDefinite())
        throw RuntimeException::withStatus("condition variable timed wait failure", rc);
    throw RuntimeException::withStatus("condition variable wait failure", rc);
}
