#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lang/Thread.h"
#include "support/TestThread.h"

namespace {

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer enlarges every thread stack for its own use.
constexpr bool kStackSizesExact = false;
#else
constexpr bool kStackSizesExact = true;
#endif

std::string text(const String& s)
{
    return std::string(s.pointer, s.length);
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
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    auto start = std::chrono::steady_clock::now();
    t->interrupt();
    t->join();
    EXPECT_LT(elapsedMs(start), 2000);
    EXPECT_TRUE(interrupted.load());
}

TEST(ThreadMtTest, ComputingThreadSeesInterruptionAtNextCheckOnly)
{
    std::atomic<bool> sent(false);
    std::atomic<int> throws(0);
    std::atomic<bool> secondQuiet(false);
    Ptr<FnThread> t = startThread([&] {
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
    sent = true;
    t->join();
    EXPECT_EQ(throws.load(), 1);
    EXPECT_TRUE(secondQuiet.load());
}

TEST(ThreadMtTest, InterruptBreaksBlockedPoll)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<bool> polling(false), sawEintr(false), ioInterrupted(false);
    Ptr<FnThread> t = startThread([&] {
        struct pollfd p = {fds[0], POLLIN, 0};
        polling = true;
        for (int round = 0; round < 100; ++round) {
            int rc = poll(&p, 1, 100);
            if (rc < 0 && errno == EINTR) {
                sawEintr = true;
                try {
                    Thread::checkForIOInterruption();
                } catch (const InterruptedIOException& e) {
                    ioInterrupted = text(e.toString()) == "I/O interrupted" && e.getStatus() == 1010024u;
                    return;
                }
            }
        }
    });
    ASSERT_TRUE(waitFor([&] { return polling.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t->interrupt();
    t->join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(sawEintr.load());
    EXPECT_TRUE(ioInterrupted.load());
}

TEST(ThreadMtTest, DefaultStartParameters)
{
    std::atomic<size_t> stack(0);
    std::atomic<int> nice(-100);
    std::atomic<int32_t> pid(0), seenPid(-2);
    std::atomic<bool> cpuOk(false);
    std::atomic<Thread*> current(nullptr);
    Ptr<FnThread> t;
    t = startThread([&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            stack = size;
            pthread_attr_destroy(&attr);
        }
        errno = 0;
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
        EXPECT_EQ(stack.load(), 131072u);
    }
    EXPECT_EQ(nice.load(), 0);
    EXPECT_EQ(seenPid.load(), pid.load());
    EXPECT_EQ(current.load(), t.get());
    EXPECT_TRUE(cpuOk.load());
    EXPECT_EQ(t->getSchedulingPolicy(), 0);
}

// A thread with explicit start attributes.
class AttributedThread : public Thread {
public:
    explicit AttributedThread(uint32_t stackSize) : Thread(String("attr"))
    {
        _attr.scope = PTHREAD_SCOPE_SYSTEM;
        _attr.policy = SCHED_OTHER;
        _attr.param.sched_priority = 0;
        _attr.nice = 1;   // raising the nice value needs no privilege
        _attr.stackSize = stackSize;
    }
    const Attributes* getAttributes() const override { return &_attr; }
    void run() override
    {
        errno = 0;
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            stack = size;
            pthread_attr_destroy(&attr);
        }
    }

    Attributes _attr;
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

    // A failed start throws and keeps no reference of its own.
    Ptr<AttributedThread> bad(new AttributedThread(1024));
    try {
        bad->start();
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(text(e.getMessage()), "Error setting thread stack size, status = EINVAL");
    }
    EXPECT_EQ(bad->getRefCount(), 1);
    EXPECT_THROW(bad->getSelf(), IllegalStateException);
}

TEST(ThreadMtTest, UserStackAllocation)
{
    if (!kStackSizesExact)
        GTEST_SKIP() << "the sanitizer needs larger stacks";
    struct Restore {
        ~Restore() { Thread::setUserStackAllocation(false); }
    } restore;
    Thread::setUserStackAllocation(true);
    EXPECT_TRUE(Thread::getUserStackAllocation());
    std::atomic<size_t> stack(0);
    Ptr<FnThread> t = startThread([&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            stack = size;
            pthread_attr_destroy(&attr);
        }
    });
    t->join();
    EXPECT_EQ(stack.load(), 131072u);
}

// Counts its destruction.
class MortalThread : public Thread {
public:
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
        t->start();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(deaths.load(), 0);
    release = true;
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
    EXPECT_EQ(group->count(), 2);
    {
        Monitor::Synchronizer sync(*group);
        EXPECT_EQ(group->members().First(), a.get());
        EXPECT_EQ(group->members().Next(a.get()), b.get());
    }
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
    EXPECT_EQ(group->count(), 0);
    EXPECT_TRUE(a->getGroup().isNull());
    EXPECT_EQ(group->getRefCount(), 1);
}

TEST(ThreadMtTest, SleepOnForeignThreadUsesPlainSleep)
{
    long long took = -1;
    bool noThread = false;
    std::thread other([&] {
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
    EXPECT_DEATH(
        {
            TerminationHandler::initialize(new TerminationHandler);
            Ptr<FnThread> t = startThread([] { throw IllegalStateException(SSTR("thread failed")); });
            t->join();
        },
        "\\*\\*\\* Fatal exception \\(.*IllegalStateException\\):\n\\*\\*\\* thread failed");
}

}  // namespace
