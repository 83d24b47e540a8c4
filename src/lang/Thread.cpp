/*
 * Wraps pthreads in reference-counted objects that can be started, joined, interrupted, suspended
 * and grouped. start() prepares the process once through ensureReadyForMultipleThreads, takes a
 * reference for the new thread and creates it; runThread then publishes the thread's id and
 * thread-specific pointer, calls run(), leaves the group and drops that reference. _threadLock
 * guards the started, joined, interrupted and resumed flags, while _groupLock guards the group
 * pointer. An interruption is a flag together with a condition signal and SIGUSR2, and the first
 * check that sees the flag consumes it.
 */
#include "lang/Thread.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

#include "crypto/OpenSSL.h"
#include "io/BufferedFile.h"
#include "lang/Format.h"
#include "lib/status.h"

// Becomes true as the last step of ensureReadyForMultipleThreads; until then _threadObjectKey is
// not ready for use.
std::atomic<bool> Thread::_multipleThreads(false);
pthread_key_t Thread::_threadObjectKey;
bool Thread::_userStackAllocation = false;
std::atomic<Thread::SchedulingRefusalHandler> Thread::_schedulingRefusalHandler(nullptr);

namespace {

pthread_mutex_t gFirstStartLock = PTHREAD_MUTEX_INITIALIZER;

// Does nothing, but has to be installed: an ignored signal would not break off a blocked call, and
// the default action of SIGUSR2 ends the process.
extern "C" void dummySignalHandler(int)
{
}

// Maps a stack of size bytes whose lowest page is an inaccessible guard page.
int AllocateStack(pthread_attr_t* attr, size_t size, void*& mapping, size_t& length)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    length = (size + 2 * page - 1) / page * page;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return errno;
    int rc = 0;
    // pthreads adds no guard page to a stack supplied by the caller, so the lowest page is closed
    // by hand.
    if (mprotect(p, page, PROT_NONE) != 0)
        rc = errno;
    if (rc == 0)
        rc = pthread_attr_setstack(attr, p, size);
    if (rc == 0)
        rc = pthread_attr_setguardsize(attr, page);
    if (rc != 0) {
        munmap(p, length);
        return rc;
    }
    mapping = p;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- ThreadGroup

ThreadGroup::ThreadGroup() : _members(false, false)
{
}

ThreadGroup::~ThreadGroup()
{
    // The list holds no references; emptying it leaves the threads alone.
    _members.Drop();
}

int32_t ThreadGroup::count() const
{
    Monitor::Synchronizer sync(*this);
    return static_cast<int32_t>(_members.Count());
}

// --------------------------------------------------------------------- Thread

Thread::Thread(const String& name)
    : _name(name),
      _self(),
      _wakeUp(_threadLock),
      _interrupted(false),
      _resumed(false),
      _joined(false),
      _started(false),
      _nextWaiting(nullptr),
      _policy(0),
      _nice(0),
      _applyNice(false),
      _pid(-1),
      _stack(nullptr),
      _stackLength(0)
{
}

// The thread counts as a member from here on, even before it is started.
Thread::Thread(const Ptr<ThreadGroup>& group, const String& name) : Thread(name)
{
    joinGroup(group);
}

// Describes a thread that is already running, so there is no start() and no stack of our own, only
// its handle and id.
Thread::Thread(MainThreadTag, pthread_t self, int32_t pid) : Thread(String())
{
    _self = self;
    _started = true;
    _pid = pid;
}

Thread::~Thread()
{
    try {
        {
            Mutex::Guard guard(_threadLock);
            // A started thread that nobody joined is detached, or its resources would be kept
            // after it ends. This also covers a thread that drops the last reference to itself in
            // runThread.
            if (_started && !_joined)
                pthread_detach(_self);
        }
        // The group lists bare pointers, so a thread that never ran has to take itself out here.
        if (getGroup())
            leaveGroup();
        // A stack of our own can go only when nothing runs on it any more.
        if (_stack && _joined)
            munmap(_stack, _stackLength);
    } catch (const std::exception& e) {
        die(e);
    }
}

void Thread::run()
{
}

String Thread::getName() const
{
    return _name;
}

Resources Thread::getMaxResources() const
{
    return Resources(1, 0, 1);
}

const Thread::Attributes* Thread::getAttributes() const
{
    return nullptr;
}

pthread_t Thread::getSelf() const
{
    // Waits out a start() in progress, which holds this lock until the handle is stored.
    Mutex::Guard guard(_threadLock);
    if (!_started)
        throw IllegalStateException(SSTR("getSelf invoked on thread not started"));
    return _self;
}

// _pid stays -1 until runThread has stored the kernel id, so this can still throw just after
// start() has returned.
int32_t Thread::getPid() const
{
    int32_t pid = _pid.load();
    if (pid < 0)
        throw IllegalStateException(SSTR("invalid pid"));
    return pid;
}

void Thread::ensureReadyForMultipleThreads()
{
    if (_multipleThreads.load(std::memory_order_acquire))
        return;
    pthread_mutex_lock(&gFirstStartLock);
    struct Unlocker {
        ~Unlocker() { pthread_mutex_unlock(&gFirstStartLock); }
    } unlocker;
    // Another thread may have finished the set-up while this one waited. The mutex already orders
    // the memory, so a relaxed load is enough.
    if (_multipleThreads.load(std::memory_order_relaxed))
        return;

    // Whichever thread comes first is wrapped here; it did not pass through start(), so it has no
    // Thread object yet.
    Ptr<Thread> self(new Thread(MainThreadTag(), pthread_self(), static_cast<int32_t>(::gettid())));
    int rc = pthread_key_create(&_threadObjectKey, nullptr);
    if (rc != 0)
        throw RuntimeException::withStatus(SSTR("Error getting thread key"), static_cast<uint32_t>(rc));

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = dummySignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no restart: blocked calls end with EINTR
    if (sigaction(SIGUSR2, &sa, nullptr) != 0) {
        int error = errno;
        // Gives the key back so that a later call can try the whole set-up again.
        pthread_key_delete(_threadObjectKey);
        throw RuntimeException::withStatus(SSTR("Error setting up SIGUSR2 handler"), static_cast<uint32_t>(error));
    }

    // The key keeps its reference for ever.
    self->incReference();
    pthread_setspecific(_threadObjectKey, self.get());
    // Stored last, with release: a thread that reads true with acquire also sees the finished key.
    _multipleThreads.store(true, std::memory_order_release);
}

// Null before the set-up, and in a thread whose slot is empty: one created outside this class, or
// one that runThread has already cleared.
Thread* Thread::getCurrentThread()
{
    if (!_multipleThreads.load(std::memory_order_acquire))
        return nullptr;
    return static_cast<Thread*>(pthread_getspecific(_threadObjectKey));
}

Ptr<Thread> Thread::currentThread()
{
    return Ptr<Thread>(getCurrentThread());
}

// The new thread's reference is taken before the thread exists, since it may finish and drop that
// reference before pthread_create returns here. When creation fails, fail and failWithStack give
// it back.
void Thread::start()
{
    ensureReadyForMultipleThreads();
    const Attributes* attributes = getAttributes();

    // The running thread keeps the object alive.
    incReference();

    pthread_attr_t pa;
    int rc = pthread_attr_init(&pa);
    if (rc != 0) {
        decReference();
        throw RuntimeException::withStatus(SSTR("Error creating thread attributes"), static_cast<uint32_t>(rc));
    }

    auto fail = [&](const StringDsc& text, int error) {
        pthread_attr_destroy(&pa);
        decReference();
        throw RuntimeException::withStatus(text, static_cast<uint32_t>(error));
    };

    uint32_t stackSize = attributes ? attributes->stackSize : defaultStackSize;
    void* stack = nullptr;
    size_t stackLength = 0;
    if (_userStackAllocation) {
        rc = AllocateStack(&pa, stackSize, stack, stackLength);
        if (rc != 0)
            fail(SSTR("Error allocating thread stack"), rc);
    } else {
        rc = pthread_attr_setstacksize(&pa, stackSize);
        if (rc != 0)
            fail(SSTR("Error setting thread stack size"), rc);
    }
    // To be used once a stack may have been mapped; plain fail would leave the mapping behind.
    auto failWithStack = [&](const StringDsc& text, int error) {
        if (stack)
            munmap(stack, stackLength);
        fail(text, error);
    };

    if (attributes) {
        rc = pthread_attr_setscope(&pa, attributes->scope);
        if (rc != 0)
            failWithStack(SSTR("Error setting thread contention scope"), rc);
        // Without explicit scheduling, pthreads ignores the policy and priority set below and
        // copies those of the creating thread.
        rc = pthread_attr_setinheritsched(&pa, PTHREAD_EXPLICIT_SCHED);
        if (rc != 0)
            failWithStack(SSTR("Error setting thread explicit scheduling"), rc);
        rc = pthread_attr_setschedpolicy(&pa, attributes->policy);
        if (rc != 0)
            failWithStack(SSTR("Error setting thread scheduling policy"), rc);
        rc = pthread_attr_setschedparam(&pa, &attributes->param);
        if (rc != 0) {
            String text(SSTR("Error setting thread scheduling parameters (priority="));
            text.append(attributes->param.sched_priority);
            text.append(')');
            failWithStack(text, rc);
        }
        // Set before pthread_create, because runThread reads _applyNice and _nice without the
        // lock. The nice value has a meaning only under SCHED_OTHER.
        _policy = attributes->policy;
        _nice = attributes->nice;
        _applyNice = attributes->policy == SCHED_OTHER;
    }

    {
        // Held across pthread_create so that join, interrupt and getSelf cannot find a running
        // thread whose handle is not stored yet.
        Mutex::Guard guard(_threadLock);
        _stack = stack;
        _stackLength = stackLength;
        pthread_t self;
        rc = pthread_create(&self, &pa, entryPoint, this);
        if (rc == EPERM && attributes && attributes->policy != SCHED_OTHER) {
            // Real-time scheduling needs a privilege the process may not
            // have (or no longer has): run with inherited scheduling.
            if (SchedulingRefusalHandler handler = _schedulingRefusalHandler.load())
                handler("policy", *attributes, rc);
            // The attributes still carry the refused policy, but it is disregarded under inherited
            // scheduling, so the same set serves for the second try.
            pthread_attr_setinheritsched(&pa, PTHREAD_INHERIT_SCHED);
            _policy = SCHED_OTHER;
            _nice = 0;
            _applyNice = false;
            rc = pthread_create(&self, &pa, entryPoint, this);
        }
        if (rc == 0) {
            _self = self;
            _started = true;
        }
    }
    if (rc != 0) {
        // failWithStack unmaps the stack, so the object must not keep its address.
        _stack = nullptr;
        failWithStack(SSTR("Error starting thread"), rc);
    }
    pthread_attr_destroy(&pa);
}

void* Thread::entryPoint(void* arg)
{
    // The object may be gone when runThread returns, so arg must not be used after this call.
    static_cast<Thread*>(arg)->runThread();
    return nullptr;
}

// Runs on the new thread. The nice value is set here and not in start(), because Linux keeps it
// per kernel thread and the id is obtained on the thread itself.
void Thread::runThread()
{
    // A thread without attributes keeps the nice value it inherited.
    if (_applyNice && setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), _nice) != 0) {
        int error = errno;
        if (SchedulingRefusalHandler handler = _schedulingRefusalHandler.load()) {
            if (const Attributes* attributes = getAttributes())
                handler("nice", *attributes, error);
        }
    }
    _pid = static_cast<int32_t>(::gettid());
    pthread_setspecific(_threadObjectKey, this);

    // Anything but an interruption is not caught: it ends the process through
    // the termination handler.
    try {
        run();
    } catch (const InterruptedException&) {
    }

    // The group and the slot are cleared first, while the object surely exists. decReference may
    // destroy it, so nothing after that call may touch a member.
    leaveGroup();
    pthread_setspecific(_threadObjectKey, nullptr);
    decReference();
    // The TLS and crypto library's per-thread state (its error queue).
    OpenSSL::threadCleanup();
}

// Does nothing for a thread that was not started or is already joined. Joining is also what lets
// the destructor unmap a stack of our own.
void Thread::join()
{
    pthread_t self;
    {
        Mutex::Guard guard(_threadLock);
        if (!_started || _joined)
            return;
        // The handle is copied so that the lock is free during the wait. Holding it would block
        // the joined thread as soon as it sleeps, suspends or checks for an interruption, and
        // neither would ever go on.
        self = _self;
    }
    int rc = pthread_join(self, nullptr);
    if (rc != 0)
        throw RuntimeException::withStatus(SSTR("Unable to join thread"), static_cast<uint32_t>(rc));
    Mutex::Guard guard(_threadLock);
    _joined = true;
}

// Reaches the thread wherever it is: the flag serves its next check, the condition signal ends a
// sleep or suspend, and SIGUSR2 makes a blocked system call return with EINTR.
void Thread::interrupt()
{
    bool kill;
    pthread_t self;
    {
        Mutex::Guard guard(_threadLock);
        _interrupted = true;
        _wakeUp.signal();
        kill = _started && !_joined;
        self = _self;
    }
    if (kill)
        pthread_kill(self, SIGUSR2);
}

// Reading clears the flag, so a second call returns false unless a new interruption came in
// between.
bool Thread::interrupted()
{
    Thread* t = getCurrentThread();
    if (!t)
        return false;
    Mutex::Guard guard(t->_threadLock);
    bool was = t->_interrupted;
    t->_interrupted = false;
    return was;
}

// The caller must hold _threadLock, as sleep and suspend do. The flag is cleared before the throw,
// so one interruption is reported once.
void Thread::checkForInterruptionL()
{
    if (_interrupted) {
        _interrupted = false;
        throw InterruptedException(SSTR("InterruptedException"));
    }
}

void Thread::checkForInterruption()
{
    Thread* t = getCurrentThread();
    if (!t)
        return;
    Mutex::Guard guard(t->_threadLock);
    t->checkForInterruptionL();
}

// Consumes the same flag as checkForInterruption; whichever of the two runs first takes the
// interruption.
void Thread::checkForIOInterruption()
{
    Thread* t = getCurrentThread();
    if (!t)
        return;
    Mutex::Guard guard(t->_threadLock);
    if (t->_interrupted) {
        t->_interrupted = false;
        throw InterruptedIOException(SSTR("I/O interrupted"), StatusThreadInterrupted);
    }
}

void Thread::sleep(uint32_t ms)
{
    // The cap, about 24.8 days, keeps the cast to int32_t below from turning negative.
    if (ms > 2147483647u)
        ms = 2147483647u;
    Thread* t = getCurrentThread();
    if (!t) {
        struct timespec left;
        left.tv_sec = ms / 1000;
        left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        // nanosleep writes the time still to go into left, so a signal does not shorten the sleep.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return;
    }
    WaitingTime deadline(static_cast<int32_t>(ms));
    Mutex::Guard guard(t->_threadLock);
    // Any wake-up before the deadline, such as one from resume(), checks for an interruption and
    // then waits again for the same deadline.
    for (;;) {
        t->checkForInterruptionL();
        if (!t->_wakeUp.wait(deadline))
            return;
    }
}

// A resume() that came first is remembered in _resumed, so the call does not wait; several such
// resumes count as one.
void Thread::suspend(const WaitingTime& deadline)
{
    OV_ASSERT(getCurrentThread() == this);
    Mutex::Guard guard(_threadLock);
    if (!_resumed) {
        checkForInterruptionL();
        // Spurious wake-ups wait again; a resume, an interruption or the
        // deadline ends the wait.
        while (!_resumed && !_interrupted) {
            if (!_wakeUp.wait(deadline))
                break;
        }
    }
    // Uses up the resume even if the next line throws. A timeout returns in the same way as a
    // resume, so the caller cannot tell them apart from here.
    _resumed = false;
    checkForInterruptionL();
}

void Thread::resume()
{
    Mutex::Guard guard(_threadLock);
    _resumed = true;
    _wakeUp.signal();
}

Ptr<ThreadGroup> Thread::getGroup() const
{
    Mutex::Guard guard(_groupLock);
    return _group;
}

// Also serves for leaving, with a null group. Takes _groupLock first and a group's monitor second;
// code that needs both must keep that order, or two threads can block each other.
void Thread::joinGroup(const Ptr<ThreadGroup>& group)
{
    Ptr<ThreadGroup> keep(group);   // group may be our own _group
    Mutex::Guard guard(_groupLock);
    // The old group's monitor is released before _group is overwritten, since that may drop the
    // last reference to the group.
    if (_group) {
        Monitor::Synchronizer sync(*_group);
        _group->_members.Unlink(this);
    }
    _group = keep;
    if (keep) {
        Monitor::Synchronizer sync(*keep);
        keep->_members.Append(this);
    }
}

void Thread::leaveGroup()
{
    joinGroup(Ptr<ThreadGroup>());
}

bool Thread::parseStatTimes(const char* line, int64_t& userTicks, int64_t& systemTicks)
{
    // "pid (name) state ppid ...": the name may hold blanks and ')' itself,
    // so the fields are counted from the last ')'. After it come eleven
    // fields (state to cmajflt), then utime and stime.
    const char* p = strrchr(line, ')');
    if (!p)
        return false;
    ++p;
    // Each round takes one blank and one field. In "7 (a) b) S 1 ..." counting starts after the
    // second ')', so the first round takes "S".
    for (int i = 0; i < 11; ++i) {
        if (*p != ' ')
            return false;
        ++p;
        while (*p && *p != ' ')
            ++p;
    }
    if (*p != ' ')
        return false;
    ++p;
    auto number = [](const char*& q, int64_t& value) {
        // strtoll would skip leading blanks and so hide an empty field; the first character must
        // therefore be a digit or a minus sign.
        if (!(*q >= '0' && *q <= '9') && *q != '-')
            return false;
        char* end;
        errno = 0;
        long long v = strtoll(q, &end, 10);
        if (end == q || errno != 0)
            return false;
        value = v;
        q = end;
        return true;
    };
    int64_t user, system;
    if (!number(p, user) || *p != ' ')
        return false;
    ++p;
    if (!number(p, system))
        return false;
    // Written only after both numbers were read, so a failure leaves the caller's values alone.
    userTicks = user;
    systemTicks = system;
    return true;
}

// False until the thread has stored its id, and also when its stat file cannot be read, as after
// the thread has ended.
bool Thread::getCpuTimes(DeltaTime& system, DeltaTime& user) const
{
    int32_t pid = _pid.load();
    if (pid < 0)
        return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", pid);
    String line;
    try {
        BufferedFile file;
        file.open(CString(path), 0, nullptr);
        if (!file.getTextLine(line))
            return false;
    } catch (const IOException&) {
        return false;
    }
    int64_t userTicks, systemTicks;
    if (!parseStatTimes(line.c_str(), userTicks, systemTicks))
        return false;
    long rate = sysconf(_SC_CLK_TCK);
    if (rate <= 0 || userTicks < 0 || systemTicks < 0)
        return false;
    // At 100 ticks a second, 250 ticks become 250 * 1000 / 100 = 2500 ms.
    user = DeltaTime::fromMilliseconds(userTicks * 1000 / rate);
    system = DeltaTime::fromMilliseconds(systemTicks * 1000 / rate);
    return true;
}

void Thread::setSchedulingRefusalHandler(SchedulingRefusalHandler handler)
{
    _schedulingRefusalHandler.store(handler);
}

void Thread::setUserStackAllocation(bool on)
{
    _userStackAllocation = on;
}

bool Thread::getUserStackAllocation()
{
    return _userStackAllocation;
}

String Thread::packageName()
{
    char buffer[256];
    // confstr can return 0 without setting errno, so an old value must not be left to be reported.
    errno = 0;
    size_t n = confstr(_CS_GNU_LIBPTHREAD_VERSION, buffer, sizeof buffer);
    if (n == 0)
        throw RuntimeException::withStatus(SSTR("Error reading GNU_LIBPTHREAD_VERSION"), static_cast<uint32_t>(errno));
    return String(buffer);
}

bool Thread::oldLinuxThreads()
{
    String name = packageName();
    return strncmp(name.c_str(), "linuxthreads-", 13) == 0;
}

// Acts on the calling thread only and returns 0 or an error number. Policy 0 is SCHED_OTHER on
// Linux, where the nice value counts; if setting that fails, the new policy stays in force.
int AdjustScheduling(const Thread::Attributes& attributes)
{
    int rc = pthread_setschedparam(pthread_self(), attributes.policy, &attributes.param);
    if (rc != 0)
        return rc;
    if (attributes.policy == 0) {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), attributes.nice) != 0)
            return errno;
    }
    return 0;
}

// The starting point is arbitrary, so only differences between two results mean anything; setting
// the system clock does not make them jump.
int64_t Thread::monotonicMillis() noexcept
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
