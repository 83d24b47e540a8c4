// Threads: Runnable, Thread (one POSIX thread each) and ThreadGroup.
//
// The calling thread's kernel id comes from gettid() of <unistd.h>.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <unistd.h>

#include <atomic>

#include "lang/Monitor.h"
#include "lang/Mutex.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lib/Resources.h"
#include "util/DeltaTime.h"
#include "util/Item.h"

class ThreadGroup;

class Runnable : public Object {
public:
    virtual void run() = 0;
};

class Thread : public Runnable, public Item {
public:
    // Optional start parameters returned by getAttributes().
    struct Attributes {
        int32_t scope;               // PTHREAD_SCOPE_*
        int32_t policy;              // SCHED_*
        struct sched_param param;    // priority
        int32_t nice;
        uint32_t stackSize;          // bytes
    };

    static const uint32_t defaultStackSize = 131072;

    explicit Thread(const String& name);
    Thread(const Ptr<ThreadGroup>& group, const String& name);
    ~Thread() override;

    // Both bases provide class-level allocation; settle it here.
    OV_HEAP_ALLOCATED

    void run() override;
    virtual String getName() const;
    // One process, no file handles, one thread; subclasses holding files,
    // sockets or children declare more.
    virtual Resources getMaxResources() const;
    virtual void interrupt();
    // Null: default stack and inherited scheduling.
    virtual const Attributes* getAttributes() const;

    // Starts the system thread running run(); once per object.
    void start();
    // Waits for the thread to end; returns at once for a thread never started.
    void join();

    pthread_t getSelf() const;
    int32_t getPid() const;

    // The Thread object of the calling thread; null on a thread the library
    // did not start (or before the first start).
    static Thread* getCurrentThread();
    static Ptr<Thread> currentThread();

    // The calling thread's interrupted flag, cleared.
    static bool interrupted();
    // Throws InterruptedException once for a pending interruption.
    static void checkForInterruption();
    // The same, reported as InterruptedIOException "I/O interrupted".
    static void checkForIOInterruption();
    // checkForInterruption for this thread; the caller holds its thread lock.
    void checkForInterruptionL();

    // Waits ms milliseconds (at most 2147483647) or until interrupted.
    static void sleep(uint32_t ms);
    // Milliseconds of the monotonic clock, for deadlines and idle times.
    static int64_t monotonicMillis() noexcept;

    // Blocks this (calling) thread until resume() or the deadline.
    void suspend(const WaitingTime& deadline);
    void resume();

    void joinGroup(const Ptr<ThreadGroup>& group);
    void leaveGroup();
    Ptr<ThreadGroup> getGroup() const;

    // CPU time used in kernel mode and in user mode; false when unreadable.
    bool getCpuTimes(DeltaTime& system, DeltaTime& user) const;
    // Reads the user and kernel tick counts from one line of a task's stat
    // file; the fields are counted after the last ')' that ends the name.
    static bool parseStatTimes(const char* line, int64_t& userTicks, int64_t& systemTicks);

    static void setUserStackAllocation(bool on);
    static bool getUserStackAllocation();

    // Name and version of the threads library.
    static String packageName();
    static bool oldLinuxThreads();

    // Told when the system refuses a thread's scheduling attributes. what is
    // "policy" when a real-time policy was refused at creation (the thread
    // was then created with inherited scheduling), or "nice" when the thread
    // could not set its nice value (it keeps the one it inherited); error is
    // the system error number. Runs on the starting thread or the new one.
    using SchedulingRefusalHandler = void (*)(const char* what, const Attributes& attributes, int error);
    static void setSchedulingRefusalHandler(SchedulingRefusalHandler handler);

    int32_t getSchedulingPolicy() const { return _policy; }
    int32_t getNice() const { return _nice; }

    // Once per process: gives the calling thread a Thread object (named "")
    // and sets up the thread key and the SIGUSR2 handler. Every start() runs
    // it; a program may run it early so that its main thread can wait on
    // monitors before starting any thread.
    static void ensureReadyForMultipleThreads();

private:
    friend class Monitor;
    friend class ThreadGroup;

    struct MainThreadTag {};
    Thread(MainThreadTag, pthread_t self, int32_t pid);

    static void* entryPoint(void* arg);
    void runThread();

    String _name;
    pthread_t _self;
    Mutex _threadLock;
    CondVar _wakeUp;
    bool _interrupted;
    bool _resumed;
    bool _joined;
    bool _started;
    Thread* _nextWaiting;
    int32_t _policy;
    int32_t _nice;
    bool _applyNice;       // set the nice value from the attributes at start
    std::atomic<int32_t> _pid;
    mutable Mutex _groupLock;
    Ptr<ThreadGroup> _group;
    void* _stack;          // mapped stack (user stack allocation only)
    size_t _stackLength;

    static std::atomic<bool> _multipleThreads;
    static pthread_key_t _threadObjectKey;
    static bool _userStackAllocation;
    static std::atomic<SchedulingRefusalHandler> _schedulingRefusalHandler;
};

// Applies policy, parameters and nice value to the calling thread; 0 or the
// error number.
int AdjustScheduling(const Thread::Attributes& attributes);

// The registry of a set of running threads. The member list holds no counted
// references; the group's monitor guards it.
class ThreadGroup : public Object {
public:
    ThreadGroup();
    ~ThreadGroup() override;

    // The members, for walking under the group's monitor.
    List<Thread>& members() { return _members; }
    int32_t count() const;

private:
    friend class Thread;
    List<Thread> _members;
};
