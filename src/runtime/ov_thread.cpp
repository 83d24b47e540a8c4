/*
 * Numbers the process's service threads, keeps them in one group and decides the scheduling each
 * thread class runs with. Worker factories go into the pool table first; InitThreads then builds
 * the pools from that table, turns priorities into attribute records and raises the resource
 * limits. Threads started through start() join the same group that the pools receive, and
 * show-threads walks that group. The class attributes sit in a table of pointers that InitThreads
 * fills, so they are to be read only after it has run.
 */
#include "runtime/ov_thread.h"

#include <errno.h>
#include <gnu/libc-version.h>
#include <sched.h>

#include <atomic>
#include <cstring>

#include "config/OvConfig.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lib/SystemInfo.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov.h"

// ------------------------------------------------------------------- OvThread

int32_t OvThread::_nextId = 1;
Monitor OvThread::_nextIdMonitor;

namespace {

const Thread::Attributes* gThreadAttr[static_cast<int>(ThreadClass::Count)] = {};

std::atomic<bool> gPolicyRefusalLogged(false);
std::atomic<bool> gNiceRefusalLogged(false);

}  // namespace

// The id comes from a process-wide counter that starts at 1, which leaves 0 free to mark a thread
// without an id in the thread table.
OvThread::OvThread(const String& name) : Thread(name)
{
    // A name of 70 bytes keeps its first 63, with the terminator at index 63, the last byte of the
    // label. The copy goes by length and adds the terminator itself.
    size_t length = name.length < 63 ? static_cast<size_t>(name.length) : 63;
    memcpy(_crashLabel, name.pointer, length);
    _crashLabel[length] = '\0';
    // Reading and advancing the counter is one step under the monitor; without it, two threads
    // constructed at the same time could share an id.
    Monitor::Synchronizer sync(_nextIdMonitor);
    _id = _nextId++;
}

String OvThread::getState() const
{
    return String();
}

bool OvThread::interruptIfMatching(const StringDsc&)
{
    return false;
}

const Thread::Attributes* OvThread::threadAttr(ThreadClass threadClass)
{
    return gThreadAttr[static_cast<int>(threadClass)];
}

// ------------------------------------------------------------------ OvThreads

OvThreads gOvThreads;
Monitor OvThreads::_monitor;
Ptr<ThreadGroup> OvThreads::_threads;

WorkerPool* gCommandThreadPool = nullptr;
WorkerPool* gDummySmtpThreadPool = nullptr;
WorkerPool* gHttpThreadPool = nullptr;
WorkerPool* gPipeThreadPool = nullptr;
WorkerPool* gDiscardThreadPool = nullptr;
WorkerPool* gFileThreadPool = nullptr;
WorkerPool* gVuRevirirerThreadPool = nullptr;
WorkerPool* gKvssSignerThreadPool = nullptr;
WorkerPool* gBounceProcessorThreadPool = nullptr;
WorkerPool* gFblProcessorThreadPool = nullptr;
WorkerPool* gSmtpInThreadPool = nullptr;
WorkerPool* gSmtpOutThreadPool = nullptr;

namespace {

// The pools in the order of creation, each with the factory of its worker
// class that the program installs; a worker class that is not installed
// leaves its pool without a factory, and every start of a worker there fails.
struct PoolEntry {
    WorkerPool** pool;
    WorkerPool::Factory factory;
};

// InitThreads creates the pools by walking this table and setWorkerFactory finds them in it by
// address, so a pool left out would stay null and could not be given a factory.
PoolEntry gPools[] = {
    {&gCommandThreadPool, nullptr},     {&gDummySmtpThreadPool, nullptr},   {&gHttpThreadPool, nullptr},
    {&gPipeThreadPool, nullptr},        {&gDiscardThreadPool, nullptr},     {&gFileThreadPool, nullptr},
    {&gVuRevirirerThreadPool, nullptr}, {&gKvssSignerThreadPool, nullptr},  {&gBounceProcessorThreadPool, nullptr},
    {&gFblProcessorThreadPool, nullptr}, {&gSmtpInThreadPool, nullptr},     {&gSmtpOutThreadPool, nullptr},
};

// A fixed priority by name, or a configured one.
struct ClassPriority {
    ThreadClass threadClass;
    const char* name;                                 // null: configured
    const Priority& (OvConfig::*setting)() const;     // when name is null
};

const ClassPriority kClassPriorities[] = {
    {ThreadClass::Initial, "Realtime", nullptr},
    {ThreadClass::Stats, "Realtime3", nullptr},
    {ThreadClass::Http, "Realtime2", nullptr},
    {ThreadClass::HttpListener, "Realtime2", nullptr},
    {ThreadClass::DummySmtp, "Normal", nullptr},
    {ThreadClass::DummyListener, "High", nullptr},
    {ThreadClass::SmtpListener, "High", nullptr},
    {ThreadClass::SmtpIn, nullptr, &OvConfig::getSmtpInPriority},
    {ThreadClass::SmtpOut, nullptr, &OvConfig::getSmtpOutPriority},
    {ThreadClass::SpoolInit, nullptr, &OvConfig::getSpoolInitPriority},
    {ThreadClass::Resolver, "High", nullptr},
    {ThreadClass::Ticker, "Low", nullptr},
    {ThreadClass::Command, "Realtime2", nullptr},
    {ThreadClass::CommandListener, "Realtime2", nullptr},
    {ThreadClass::Pickup, "Normal", nullptr},
    {ThreadClass::PipeDelivery, "Normal", nullptr},
    {ThreadClass::DiscardDelivery, "Normal", nullptr},
    {ThreadClass::FileDelivery, "Normal", nullptr},
    {ThreadClass::VuRevirirer, "Normal", nullptr},
    {ThreadClass::KvssSigner, "Normal", nullptr},
    {ThreadClass::EmailFilter, "Normal", nullptr},
    {ThreadClass::Scheduler, "High", nullptr},
    {ThreadClass::WorkerManager, "High", nullptr},
};
// Compares counts only: a new class without a row fails to compile, but a class listed twice in
// place of another would pass and leave the other's attributes null.
static_assert(sizeof kClassPriorities / sizeof kClassPriorities[0] == static_cast<size_t>(ThreadClass::Count));

// Installs the scheduling refusal report before any thread starts.
struct RefusalReportInstaller {
    RefusalReportInstaller() { Thread::setSchedulingRefusalHandler(&OvThreads::reportSchedulingRefusal); }
} gRefusalReportInstaller;

void appendNumberOrInfinite(String& text, const Resources::Resource& value)
{
    if (value.isInfinite())
        text.append("infinite");
    else
        text.append(value.value());
}

}  // namespace

Ptr<ThreadGroup> OvThreads::getThreadGroup()
{
    Monitor::Synchronizer sync(_monitor);
    if (!_threads)
        _threads = new ThreadGroup();
    return _threads;
}

// Maps a priority level to either a real-time policy or a nice value inside the configured range.
// minPriority is the nice value of the lowest level and maxPriority that of the highest, so
// maxPriority is normally the smaller number. InitThreads sets both, and useRealtime, before it
// calls this; with the defaults every level gets nice 0.
Thread::Attributes* OvThreads::NewThreadAttr(const Priority& priority) const
{
    Thread::Attributes* a = new Thread::Attributes();
    a->scope = PTHREAD_SCOPE_SYSTEM;
    a->stackSize = Thread::defaultStackSize;
    a->policy = SCHED_OTHER;
    a->param.sched_priority = 0;
    a->nice = 0;
    int level = priority.getLevel();
    if (level <= Priority::REALTIME) {
        if (useRealtime) {
            a->policy = SCHED_RR;
            // A lower level is more urgent, but SCHED_RR favours higher numbers, hence the
            // reversal: Priority::REALTIME itself gets 1, the level one below it 2.
            a->param.sched_priority = Priority::REALTIME + 1 - level;
            return a;
        }
        // Without the real-time option all real-time levels fall together to the nice value of
        // HIGHEST.
        level = Priority::HIGHEST;
    }
    const int32_t min = minPriority, max = maxPriority;
    switch (level) {
    case Priority::HIGHEST:
        a->nice = max;
        break;
    case Priority::HIGH:
        // With min 19 and max -20 the span is -39: HIGH gets 19 - 29 = -10, NORMAL 19 - 19 = 0 and
        // LOW 19 - 9 = 10. Integer division drops the fraction, so the product is formed before
        // dividing by 100.
        a->nice = min + (max - min) * 75 / 100;
        break;
    case Priority::NORMAL:
        a->nice = min + (max - min) / 2;
        break;
    case Priority::LOW:
        a->nice = min + (max - min) / 4;
        break;
    default:
        a->nice = min;
        break;
    }
    return a;
}

void OvThreads::start(const Ptr<Thread>& thread)
{
    // Joined before the start, so that the thread is already in the group when it begins to run;
    // one that then fails to start has to be taken out again, or show-threads would go on listing
    // it.
    thread->joinGroup(getThreadGroup());
    try {
        thread->start();
    } catch (const std::exception& e) {
        thread->leaveGroup();
        String name = thread->getName();
        String text = exceptionText(e);
        gMainLog.Write("Error starting %s thread: %s", name.c_str(), text.c_str());
        throw;
    }
}

void OvThreads::setWorkerFactory(WorkerPool** pool, Ptr<Worker> (*factory)(WorkerPool*))
{
    Monitor::Synchronizer sync(_monitor);
    // The pools receive their factory when InitThreads creates them, so one installed afterwards
    // would have no effect.
    OV_ASSERT(!_initialized);
    bool found = false;
    for (PoolEntry& entry : gPools) {
        if (entry.pool == pool) {
            entry.factory = factory;
            found = true;
        }
    }
    OV_ASSERT(found);
}

void OvThreads::setThreadAttr(ThreadClass threadClass, const Thread::Attributes* attributes)
{
    gThreadAttr[static_cast<int>(threadClass)] = attributes;
}

void OvThreads::reportSchedulingRefusal(const char* what, const Thread::Attributes& attributes, int error)
{
    // Told apart by the first letter of what: 'p' means the policy, anything else the nice value.
    if (what[0] == 'p') {
        // exchange returns the former value, so when several threads are refused at once exactly
        // one of them writes the message.
        if (!gPolicyRefusalLogged.exchange(true))
            gMainLog.Write("Real-time scheduling refused (policy=%d, priority=%d), status = %m; "
                           "threads run with normal scheduling",
                           attributes.policy, attributes.param.sched_priority, static_cast<unsigned>(error));
    } else {
        if (!gNiceRefusalLogged.exchange(true))
            gMainLog.Write("Thread nice value %d refused, status = %m; threads keep the inherited value",
                           attributes.nice, static_cast<unsigned>(error));
    }
}

// Works by reading, setting and reading again. A soft limit of 1024 under a hard one of 4096 ends
// with both at 4096; a failing call returns false with the reason in error.
bool RaiseToHLimit(struct rlimit& limit, const char* name, int resource, String& error)
{
    const auto which = static_cast<__rlimit_resource_t>(resource);
    if (getrlimit(which, &limit) != 0) {
        error.SetLength(0);
        Format(error, "Error retrieving %s resource limit, status = %m", name, static_cast<unsigned>(errno));
        return false;
    }
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    struct rlimit raised = limit;
    raised.rlim_cur = raised.rlim_max;
    if (setrlimit(which, &raised) != 0) {
        error.SetLength(0);
        Format(error, "Error setting %s resource limit, status = %m", name, static_cast<unsigned>(errno));
        return false;
    }
    // Read back, so that the caller gets what the system put in force rather than what was asked
    // for.
    if (getrlimit(which, &limit) != 0) {
        error.SetLength(0);
        Format(error, "Error retrieving %s resource limit, status = %m", name, static_cast<unsigned>(errno));
        return false;
    }
    return true;
}

String formatCurrent(const struct rlimit& limit)
{
    if (limit.rlim_cur == RLIM_INFINITY)
        return String("unlimited");
    String text;
    text.append(static_cast<unsigned long long>(limit.rlim_cur));
    return text;
}

bool OvThreads::InitThreads(String& error, Ptr<OvConfig const> config)
{
    OV_ASSERT(!_initialized);
    // Set before any work, so a failed run also counts as the one allowed run and cannot be
    // repeated.
    _initialized = true;

    Ptr<TraceSink> sink(gMainLog.getTraceSink());
    Ptr<ThreadGroup> group = getThreadGroup();
    for (const PoolEntry& entry : gPools)
        *entry.pool = new WorkerPool(entry.factory, group, sink);

    error.SetLength(0);
    minPriority = config->getThreadMinPriority();
    maxPriority = config->getThreadMaxPriority();
    useRealtime = config->getThreadUseRealtime();

    try {
        for (const ClassPriority& entry : kClassPriorities) {
            Priority priority = entry.name ? Priority(StringDsc(entry.name)) : ((*config).*entry.setting)();
            setThreadAttr(entry.threadClass, NewThreadAttr(priority));
        }
    } catch (const ConfigurationException& e) {
        error = e.getMessage();
        return false;
    }

    struct rlimit limit;
    if (!RaiseToHLimit(limit, "NPROC", RLIMIT_NPROC, error) || !RaiseToHLimit(limit, "NOFILE", RLIMIT_NOFILE, error))
        return false;

    // Taken after both raises, so that the budget reflects the raised limits and not the inherited
    // soft ones.
    budget = Resources::GetProcessLimits();

    SystemInfo info = SystemInfo::obtain();
    gMainLog.Write("OS: %s %s (%s)", info.sysname, info.release, info.version);
    String package = Thread::packageName();
    gMainLog.Write("glibc v%s (%s), %s", gnu_get_libc_version(), gnu_get_libc_release(), package.c_str());
    gMainLog.Write("Priority nice range: min. %d, max. %d", minPriority, maxPriority);
    gMainLog.Write("Use of realtime priorities %s", useRealtime ? "enabled" : "disabled");
    if (Thread::oldLinuxThreads()) {
        error = String("Unsupported threading package (");
        error.append(package);
        error.append(").");
        return false;
    }

    String cpus;
    if (info.numProcessors < 2)
        cpus = String("1 CPU");
    else
        Format(cpus, "%d/%d CPUs", info.numProcessorsOnline, info.numProcessors);
    gMainLog.Write("%z (%s), %d MB memory detected (%d MB usable)", &cpus, info.machine, info.getMemorySizeMB(),
                   info.getUsableMemoryMB());

    String files("Max. opened files: ");
    appendNumberOrInfinite(files, budget.nofile);
    files.append(", max. threads: ");
    appendNumberOrInfinite(files, budget.threads);
    gMainLog.Write("%s", files.c_str());

    struct rlimit dataLimit, addressLimit;
    if (!RaiseToHLimit(dataLimit, "DATA", RLIMIT_DATA, error) || !RaiseToHLimit(addressLimit, "AS", RLIMIT_AS, error))
        return false;
    String as = formatCurrent(addressLimit), data = formatCurrent(dataLimit);
    gMainLog.Write("Max. virtual memory: %s, max. data size: %s", as.c_str(), data.c_str());

    if (!config->getThreadReuse())
        gMainLog.Write("Thread reuse disabled");

    // Sets ten handles aside from the budget; the figure logged above is the one before this
    // deduction.
    budget.DeductFileHandles(10);

    struct {
        const char* text;
        const Priority& priority;
    } const lines[] = {
        {"Priority for inbound SMTP: ", config->getSmtpInPriority()},
        {"Priority for outbound SMTP: ", config->getSmtpOutPriority()},
        {"Priority for spool initialization: ", config->getSpoolInitPriority()},
    };
    for (const auto& line : lines) {
        int level = line.priority.getLevel();
        if (level == Priority::NORMAL)
            continue;
        String text(line.text);
        if (level >= 0 && level <= 7)
            text.append(line.priority.getName());
        else
            text.append(level);
        gMainLog.Write("%s", text.c_str());
    }
    return true;
}

// --------------------------------------------------------------- show-threads

void appendThreadTable(String& output, const Ptr<ThreadGroup>& group)
{
    output.append("  id type\n---- -------------------\n");
    // Held for the whole walk to keep the member list still. getState overrides therefore run with
    // the group's monitor held and must not wait for a thread that needs it.
    Monitor::Synchronizer sync(*group);
    List<Thread>& members = group->members();
    for (Thread* t = members.First(); t; t = members.Next(t)) {
        OvThread* ov = dynamic_cast<OvThread*>(t);
        String name = t->getName();
        // A member that is not an OvThread has no id and shows 0.
        Format(output, "%4d %-19s ", ov ? ov->getId() : 0, name.c_str());
        DeltaTime system, user;
        if (t->getCpuTimes(system, user)) {
            // getCpuTimes fills system before user, but the columns show user time first. When no
            // times are available both columns are left out and the line is shorter.
            output.append(user.format(12));
            output.append(' ');
            output.append(system.format(12));
            output.append(' ');
        }
        try {
            int32_t pid = t->getPid();
            Format(output, "t=%d ", pid);
        } catch (const IllegalStateException&) {
            // Not started yet.
        }
        if (ov)
            output.append(ov->getState());
        output.append('\n');
    }
}

bool ShowThreadsCmd::Execute(String& output, const ArgList&) const
{
    appendThreadTable(output, OvThreads::getThreadGroup());
    return true;
}

ShowThreadsCmd gShowThreadCmd;
