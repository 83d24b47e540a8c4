// Service threads: the OvThread base with sequential ids and per-class
// scheduling attributes, the thread registry gOvThreads with the one thread
// group, the twelve worker pools and the "show-threads" command.
#pragma once

#include <sys/resource.h>

#include <cstdint>

#include "config/Priority.h"
#include "lang/Monitor.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lang/Thread.h"
#include "lib/Resources.h"
#include "util/DebugCmd.h"

class OvConfig;
class Worker;
class WorkerPool;

// The thread classes that get scheduling attributes at start-up, in the
// order in which they are assigned.
enum class ThreadClass : int {
    Initial,
    Stats,
    Http,
    HttpListener,
    DummySmtp,
    DummyListener,
    SmtpListener,
    SmtpIn,
    SmtpOut,
    SpoolInit,
    Resolver,
    Ticker,
    Command,
    CommandListener,
    Pickup,
    PipeDelivery,
    DiscardDelivery,
    FileDelivery,
    VuRevirirer,
    KvssSigner,
    EmailFilter,
    Scheduler,
    WorkerManager,
    Count
};

// Base of every thread the system starts for its own work.
class OvThread : public Thread {
public:
    explicit OvThread(const String& name);

    int32_t getId() const { return _id; }

    // What the thread is doing, for "show-threads" and the crash log.
    virtual String getState() const;
    // Interrupts the thread and returns true when it serves name (a queue
    // name, a client address); by default nothing matches.
    virtual bool interruptIfMatching(const StringDsc& name);

    // The attributes of a thread class; null until start-up sets them.
    static const Attributes* threadAttr(ThreadClass threadClass);

    // The name given at construction, kept in place (cut at 63 bytes) so that
    // a signal handler can read it without allocating.
    const char* crashLabel() const noexcept { return _crashLabel; }

private:
    int32_t _id;
    char _crashLabel[64];

    static int32_t _nextId;
    static Monitor _nextIdMonitor;
};

// The scheduling class of the process's main thread.
class InitialThread {
public:
    static const Thread::Attributes* threadAttr() { return OvThread::threadAttr(ThreadClass::Initial); }
    static Resources getMaxResources() { return Resources(1, 0, 1); }
};

// The thread registry of the process (one instance, gOvThreads).
class OvThreads {
public:
    OvThreads() = default;
    OvThreads(const OvThreads&) = delete;
    OvThreads& operator=(const OvThreads&) = delete;

    // The single thread group, created on first use.
    static Ptr<ThreadGroup> getThreadGroup();

    // A new attribute record for a priority under the configured nice range
    // and real-time option; lives as long as the process.
    Thread::Attributes* NewThreadAttr(const Priority& priority) const;

    // Joins the thread to the group and starts it. On failure the thread
    // leaves the group again, "Error starting %s thread: %s" is logged and
    // the exception goes on to the caller.
    void start(const Ptr<Thread>& thread);

    // Installs the worker class of one of the twelve pools (the address of
    // its global, such as &gSmtpOutThreadPool); the program installs them all
    // before InitThreads.
    void setWorkerFactory(WorkerPool** pool, Ptr<Worker> (*factory)(WorkerPool*));

    // Once per process: creates the twelve pools, assigns every thread class
    // its attributes, raises the soft resource limits to the hard ones,
    // records the budget and logs the machine's facts. False with the reason
    // in error.
    bool InitThreads(String& error, Ptr<OvConfig const> config);

    // Sets a class's attributes (start-up, and tests of single classes).
    static void setThreadAttr(ThreadClass threadClass, const Thread::Attributes* attributes);

    // Logged once per process when the system refuses real-time scheduling
    // or a nice value; installed by the constructor of the registry.
    static void reportSchedulingRefusal(const char* what, const Thread::Attributes& attributes, int error);

    int32_t minPriority = 0;
    int32_t maxPriority = 0;
    bool useRealtime = false;
    bool _initialized = false;
    Resources budget;

private:
    static Monitor _monitor;
    static Ptr<ThreadGroup> _threads;
};

extern OvThreads gOvThreads;

// Raises one soft resource limit to its hard limit; limit receives the
// values in force afterwards. name is used only in messages.
bool RaiseToHLimit(struct rlimit& limit, const char* name, int resource, String& error);
// The soft value: "unlimited" or the decimal number.
String formatCurrent(const struct rlimit& limit);
// "%4d %-19s " lines of the thread group; the body of "show-threads".
void appendThreadTable(String& output, const Ptr<ThreadGroup>& group);

class ShowThreadsCmd : public DebugCmd {
public:
    ShowThreadsCmd() : DebugCmd("show-threads", 20) {}
    bool Execute(String& output, const ArgList& args) const override;
};

// The twelve worker pools, created by InitThreads in this order.
extern WorkerPool* gCommandThreadPool;
extern WorkerPool* gDummySmtpThreadPool;
extern WorkerPool* gHttpThreadPool;
extern WorkerPool* gPipeThreadPool;
extern WorkerPool* gDiscardThreadPool;
extern WorkerPool* gFileThreadPool;
extern WorkerPool* gVuRevirirerThreadPool;
extern WorkerPool* gKvssSignerThreadPool;
extern WorkerPool* gBounceProcessorThreadPool;
extern WorkerPool* gFblProcessorThreadPool;
extern WorkerPool* gSmtpInThreadPool;
extern WorkerPool* gSmtpOutThreadPool;
