/*
 * Runs real threads to check interruption, start attributes, stack sizes, group membership and the
 * lifetime of the thread object. Most tests follow one pattern: a worker stores what it sees in
 * variables of the test, and the test joins it before judging them. Values read while the worker
 * still runs are atomic; plain ones are read only after the join, which orders the accesses.
 * Lambdas capture the test's locals by reference, so a worker has to end before its test returns.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "lang/Thread.h"
#include "support/TestThread.h"

namespace {

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer enlarges every thread stack for its own use.
constexpr bool kStackSizesExact = false;
#else
// Lets the tests compare stack sizes to the exact byte.
constexpr bool kStackSizesExact = true;
#endif

std::string text(const String& s)
{
    return std::string(s.pointer, s.length);
}

// The stack size of the calling thread; 0 when unknown.
size_t currentStackSize()
{
    // Stays 0 if the attributes cannot be read, so an exact size check then fails instead of
    // passing by chance.
    size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        // pthread_getattr_np may allocate memory inside attr, which only this call gives back.
        pthread_attr_destroy(&attr);
    }
    return size;
}

TEST(ThreadMtTest, InterruptEndsSleepAtOnce)
{
    std::atomic<bool> started(false), interrupted(false);
    Ptr<FnThread> t = startThread([&] {
        started = true;
        try {
            Thread::sleep(60000);
        } catch (const InterruptedException&) {
            interrupted = true;
        }
    });
    // started is set just before the sleep, so the interrupt may come first. It then stays pending
    // and ends the sleep as soon as that begins.
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    auto start = std::chrono::steady_clock::now();
    t->interrupt();
    t->join();
    // Far below the 60 seconds asked for, so only the interruption can have ended the sleep.
    EXPECT_LT(elapsedMs(start), 2000);
    EXPECT_TRUE(interrupted.load());
}

TEST(ThreadMtTest, ComputingThreadSeesInterruptionAtNextCheckOnly)
{
    std::atomic<bool> sent(false);
    std::atomic<int> throws(0);
    std::atomic<bool> secondQuiet(false);
    Ptr<FnThread> t = startThread([&] {
        // Spins without a blocking call, so nothing here can notice the interruption. The first
        // check below reports and clears it, and the second must find nothing.
        while (!sent.load()) {
        }
        try {
            Thread::checkForInterruption();
        } catch (const InterruptedException&) {
            ++throws;
        }
        try {
            Thread::checkForInterruption();
            secondQuiet = true;
        } catch (const InterruptedException&) {
            ++throws;
        }
    });
    t->interrupt();
    // Set after the interrupt, so the worker cannot reach its first check before the interruption
    // is there.
    sent = true;
    t->join();
    EXPECT_EQ(throws.load(), 1);
    EXPECT_TRUE(secondQuiet.load());
}

// Runs call(fd) on a thread, with fd the reading end of an empty pipe, and
// interrupts the thread while the call blocks. The call must return -1 with
// EINTR at once, and the thread then reports the interruption once as
// "I/O interrupted".
void expectInterruptedCall(const char* what, std::function<int(int)> call)
{
    SCOPED_TRACE(what);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<bool> entering(false), returned(false), quiet(false);
    int result = 0, error = 0, reports = 0;
    std::string report;
    uint32_t status = 0;
    Ptr<FnThread> t = startThread([&] {
        entering = true;
        result = call(fds[0]);
        // Saved at once, because any later library call may overwrite errno.
        error = errno;
        returned = true;
        waitFor([&] { return quiet.load(); });   // no interrupt comes any more
        // The first pass reports and clears the interruption, the second must stay quiet. However
        // many interrupts the test sent, reports ends at 1.
        for (int i = 0; i < 2; ++i) {
            try {
                Thread::checkForIOInterruption();
            } catch (const InterruptedIOException& e) {
                ++reports;
                report = text(e.toString());
                status = e.getStatus();
            }
        }
    });
    ASSERT_TRUE(waitFor([&] { return entering.load(); }));
    auto start = std::chrono::steady_clock::now();
    // A signal that comes just before the call blocks is lost, as for any
    // blocking call; interrupt again until the call has returned.
    while (!returned.load() && elapsedMs(start) < 3000) {
        t->interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    long long took = elapsedMs(start);
    if (!returned.load()) {
        EXPECT_EQ(write(fds[1], "x", 1), 1);   // let a stuck call end
    }
    // Set only after the last interrupt. One that came between the worker's two checks would be
    // reported a second time.
    quiet = true;
    t->join();
    EXPECT_LT(took, 2000);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINTR);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(report, "I/O interrupted");
    EXPECT_EQ(status, 1010024u);
    // Closed only after the join, since the worker's call uses the reading end.
    close(fds[0]);
    close(fds[1]);
}

TEST(ThreadMtTest, InterruptBreaksBlockedSystemCalls)
{
    // The no-op handler is installed without "restart", so that even calls
    // the kernel would restart (read) return with EINTR.
    struct sigaction sa;
    // With a null new action sigaction only reads the current one. The default action of SIGUSR2
    // would end the process, and an ignored signal would not break a blocked call.
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
    EXPECT_NE(sa.sa_handler, SIG_DFL);
    EXPECT_NE(sa.sa_handler, SIG_IGN);

    expectInterruptedCall("poll", [](int fd) {
        // The 10 second timeout is longer than the 3 seconds of interrupting, so a return within
        // that time is not a timeout.
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 10000);
    });
    expectInterruptedCall("read", [](int fd) {
        char c;
        return static_cast<int>(read(fd, &c, 1));
    });
}

TEST(ThreadMtTest, DefaultStartParameters)
{
    std::atomic<size_t> stack(0);
    // Nice values on Linux run from -20 to 19, so -100 can only mean that the worker never stored
    // one.
    std::atomic<int> nice(-100);
    std::atomic<int32_t> pid(0), seenPid(-2);
    std::atomic<bool> cpuOk(false);
    std::atomic<Thread*> current(nullptr);
    Ptr<FnThread> t;
    t = startThread([&] {
        stack = currentStackSize();
        errno = 0;
        // On Linux each thread has its own nice value, and a thread id given with PRIO_PROCESS
        // selects that thread.
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        pid = static_cast<int32_t>(::gettid());
        Thread* self = Thread::getCurrentThread();
        current = self;
        seenPid = self->getPid();
        DeltaTime system, user;
        cpuOk = self->getCpuTimes(system, user);
    });
    t->join();
    if (kStackSizesExact) {
        // 128 KiB, the size used when a thread supplies no attributes.
        EXPECT_EQ(stack.load(), 131072u);
    }
    EXPECT_EQ(nice.load(), 0);
    EXPECT_EQ(seenPid.load(), pid.load());
    // Inside run() the current thread is the very object the test created, not a second one for
    // the same system thread.
    EXPECT_EQ(current.load(), t.get());
    EXPECT_TRUE(cpuOk.load());
    EXPECT_EQ(t->getSchedulingPolicy(), 0);
}

// A thread with explicit start attributes.
class AttributedThread : public Thread {
public:
    // The defaults form a set that starts successfully, so a test passes just the values it is
    // about.
    explicit AttributedThread(uint32_t stackSize, int32_t scope = PTHREAD_SCOPE_SYSTEM, int32_t policy = SCHED_OTHER,
                              int priority = 0)
        : Thread(String("attr"))
    {
        _attr.scope = scope;
        _attr.policy = policy;
        _attr.param.sched_priority = priority;
        _attr.nice = 1;   // raising the nice value needs no privilege
        _attr.stackSize = stackSize;
    }
    // Points into the thread object itself, so the attributes live as long as the thread that is
    // started with them.
    const Attributes* getAttributes() const override { return &_attr; }
    void run() override
    {
        errno = 0;
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        stack = currentStackSize();
    }

    Attributes _attr;
    // Impossible starting values show whether run() got as far as storing its own.
    std::atomic<int> nice{-100};
    std::atomic<size_t> stack{0};
};

TEST(ThreadMtTest, StartAttributes)
{
    Ptr<AttributedThread> t(new AttributedThread(262144));
    t->start();
    t->join();
    EXPECT_EQ(t->nice.load(), 1);
    if (kStackSizesExact) {
        EXPECT_EQ(t->stack.load(), 262144u);
    }
    EXPECT_EQ(t->getNice(), 1);

}

TEST(ThreadMtTest, FailedStartTexts)
{
    // Each row spoils one value and keeps the others valid, so the text names the step that
    // refused it. 1024 bytes is below the minimum stack size, Linux offers system scope only,
    // 12345 is no policy, and SCHED_OTHER takes no priority but 0.
    struct Case {
        uint32_t stackSize;
        int32_t scope, policy;
        int priority;
        const char* text;
    } cases[] = {
        {1024, PTHREAD_SCOPE_SYSTEM, SCHED_OTHER, 0, "Error setting thread stack size, status = EINVAL"},
        {262144, PTHREAD_SCOPE_PROCESS, SCHED_OTHER, 0, "Error setting thread contention scope, status = EOPNOTSUPP"},
        {262144, PTHREAD_SCOPE_SYSTEM, 12345, 0, "Error setting thread scheduling policy, status = EINVAL"},
        {262144, PTHREAD_SCOPE_SYSTEM, SCHED_OTHER, 5,
         "Error setting thread scheduling parameters (priority=5), status = EINVAL"},
    };
    for (const Case& c : cases) {
        // A failed start throws and keeps no reference of its own.
        Ptr<AttributedThread> bad(new AttributedThread(c.stackSize, c.scope, c.policy, c.priority));
        try {
            bad->start();
            ADD_FAILURE() << c.text;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(text(e.getMessage()), c.text);
        }
        // The one reference is the test's own pointer. A start that kept its reference for the
        // running thread would leave 2, and the object would never be deleted.
        EXPECT_EQ(bad->getRefCount(), 1) << c.text;
        EXPECT_THROW(bad->getSelf(), IllegalStateException) << c.text;
    }

#if !defined(__SANITIZE_THREAD__)
    // A thread cannot join itself. (ThreadSanitizer's own join bookkeeping
    // breaks on a self-join, so this runs in the other builds only.)
    std::string joinText;
    Ptr<FnThread> t = startThread([&] {
        // Caught inside the worker, because an IllegalStateException or the like leaving run()
        // ends the process. The text is carried out in joinText.
        try {
            Thread::getCurrentThread()->join();
        } catch (const RuntimeException& e) {
            joinText = text(e.getMessage());
        }
    });
    t->join();
    EXPECT_EQ(joinText, "Unable to join thread, status = EDEADLK");
#endif
}

TEST(ThreadMtTest, AdjustScheduling)
{
    int ok = -1, bad = -1, nice = -100;
    // AdjustScheduling acts on the calling thread. A worker takes the change, since the test's own
    // thread might lack the privilege to lower its nice value again.
    Ptr<FnThread> t = startThread([&] {
        Thread::Attributes a = {};
        a.scope = PTHREAD_SCOPE_SYSTEM;
        a.policy = SCHED_OTHER;
        a.nice = 2;
        ok = AdjustScheduling(a);
        errno = 0;
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        a.policy = 12345;
        // Failures come back as an error number, not as an exception.
        bad = AdjustScheduling(a);
    });
    t->join();
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(nice, 2);
    EXPECT_EQ(bad, EINVAL);
}

TEST(ThreadMtTest, UserStackAllocation)
{
    if (!kStackSizesExact)
        GTEST_SKIP() << "the sanitizer needs larger stacks";
    // The switch is static and would affect later tests. The destructor turns it off even when a
    // failed assertion leaves the test early.
    struct Restore {
        ~Restore() { Thread::setUserStackAllocation(false); }
    } restore;
    Thread::setUserStackAllocation(true);
    EXPECT_TRUE(Thread::getUserStackAllocation());
    std::atomic<size_t> stack(0);
    Ptr<FnThread> t = startThread([&] {
        stack = currentStackSize();
    });
    t->join();
    EXPECT_EQ(stack.load(), 131072u);

    // A region the threads library refuses is given back with the failure.
    Ptr<AttributedThread> bad(new AttributedThread(1024));
    try {
        bad->start();
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(text(e.getMessage()), "Error allocating thread stack, status = EINVAL");
    }
    EXPECT_EQ(bad->getRefCount(), 1);
}

// Counts its destruction.
class MortalThread : public Thread {
public:
    // Both pointers refer to variables of the test, which must outlive this object: run() reads
    // one and the destructor writes the other.
    MortalThread(std::atomic<int>* deaths, std::atomic<bool>* release)
        : Thread(String("mortal")), _deaths(deaths), _release(release) {}
    ~MortalThread() override { ++*_deaths; }
    void run() override
    {
        while (!_release->load())
            Thread::sleep(1);
    }

private:
    std::atomic<int>* _deaths;
    std::atomic<bool>* _release;
};

TEST(ThreadMtTest, RunningThreadKeepsItsObject)
{
    std::atomic<int> deaths(0);
    std::atomic<bool> release(false);
    {
        Ptr<MortalThread> t(new MortalThread(&deaths, &release));
        // The block's end drops the test's only pointer while run() is still looping, so from
        // there the running thread's own reference keeps the object.
        t->start();
    }
    // Gives a wrong early deletion time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(deaths.load(), 0);
    release = true;
    // There is no pointer left to join with, so the count of deaths tells when the thread is done
    // with the test's variables.
    EXPECT_TRUE(waitFor([&] { return deaths.load() == 1; }));
}

TEST(ThreadMtTest, GroupsAndQuietInterruptedEnd)
{
    Ptr<ThreadGroup> group(new ThreadGroup);
    Ptr<ThreadGroup> other(new ThreadGroup);
    std::atomic<bool> go(false);
    Ptr<FnThread> a(new FnThread(group, [&] {
        while (!go.load())
            Thread::sleep(1);
        throw InterruptedException(SSTR("stop"));   // ends the thread quietly
    }));
    Ptr<FnThread> b(new FnThread(group, [] {}));
    // Threads belong to the group from construction on, before they are started.
    EXPECT_EQ(group->count(), 2);
    {
        // The list is read under the group's monitor, which keeps its links steady. Members appear
        // in the order they joined.
        Monitor::Synchronizer sync(*group);
        EXPECT_EQ(group->members().First(), a.get());
        EXPECT_EQ(group->members().Next(a.get()), b.get());
    }
    // Joining another group leaves the old one: the counts go from 2 and 0 to 1 and 1.
    b->joinGroup(other);
    EXPECT_EQ(group->count(), 1);
    EXPECT_EQ(other->count(), 1);
    EXPECT_EQ(b->getGroup().get(), other.get());
    b->leaveGroup();
    EXPECT_EQ(other->count(), 0);
    EXPECT_TRUE(b->getGroup().isNull());

    a->start();
    go = true;
    a->join();
    // The ending thread left the group by itself. With its reference gone too, only the test's
    // pointer to the group remains.
    EXPECT_EQ(group->count(), 0);
    EXPECT_TRUE(a->getGroup().isNull());
    EXPECT_EQ(group->getRefCount(), 1);
}

TEST(ThreadMtTest, SleepOnForeignThreadUsesPlainSleep)
{
    long long took = -1;
    bool noThread = false;
    std::thread other([&] {
        // A thread made by std::thread has no Thread object, so there is nothing that could hold
        // an interruption.
        noThread = Thread::getCurrentThread() == nullptr && !Thread::interrupted();
        auto start = std::chrono::steady_clock::now();
        Thread::sleep(20);
        took = elapsedMs(start);
        Thread::checkForInterruption();   // nothing to report here
    });
    other.join();
    EXPECT_TRUE(noThread);
    EXPECT_GE(took, 19);
}

TEST(ThreadMtDeathTest, ExceptionEscapingRunIsFatal)
{
    // The statement runs in a child process, so neither the installed handler nor the abort
    // reaches the other tests. The pattern is matched against what the child writes to stderr.
    EXPECT_DEATH(
        {
            TerminationHandler::initialize(new TerminationHandler);
            Ptr<FnThread> t = startThread([] { throw IllegalStateException(SSTR("thread failed")); });
            t->join();
        },
        "\\*\\*\\* Fatal exception \\(.*IllegalStateException\\):\n\\*\\*\\* thread failed");
}

}  // namespace
