// Test workers, queues and work items for the pool, roster and listener
// tests, and captures of the pool's sink and the main log.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "io/TraceSink.h"
#include "queue/StubQueue.h"
#include "runtime/EmailQueue.h"
#include "runtime/WorkRoster.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov.h"
#include "support/TestThread.h"

// Keeps the lines written to it; safe for many threads.
class LockedSink : public TraceSink {
public:
    void writeLines(const StringDsc& text) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.emplace_back(text.pointer, size_t(text.length));
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

// Counts what every test worker does.
struct WorkerCounters {
    std::atomic<int> created{0};
    std::atomic<int> released{0};
    std::atomic<int> interruptRequests{0};
};

// A worker that runs whatever function it is given.
class FnWorker : public QueueWorker {
public:
    FnWorker(WorkerPool* pool, WorkerCounters* counters) : QueueWorker(String("Test"), pool), _counters(counters)
    {
        ++_counters->created;
    }

    void give(std::function<void()> fn)
    {
        {
            Monitor::Synchronizer sync(*this);
            _fn = std::move(fn);
        }
        signalWork();
    }

    void assignWork(Ptr<EmailQueue> queue, int flags, Ptr<Object const> data) override
    {
        (void)flags;
        (void)data;
        lastQueue = queue;
        signalWork();
    }

    void work() override
    {
        std::function<void()> fn;
        {
            Monitor::Synchronizer sync(*this);
            fn = std::move(_fn);
            _fn = nullptr;
        }
        if (fn)
            fn();
        else if (onQueueWork)
            onQueueWork(*this);
    }

    void releaseLeases() override { ++_counters->released; }
    void interruptForHigherPriorityWork() override { ++_counters->interruptRequests; }

    Ptr<EmailQueue> lastQueue;
    std::function<void(FnWorker&)> onQueueWork;

private:
    WorkerCounters* _counters;
    std::function<void()> _fn;
};

// The counters the factory gives to new workers.
inline WorkerCounters*& currentCounters()
{
    static WorkerCounters* counters = nullptr;
    return counters;
}

inline Ptr<Worker> newFnWorker(WorkerPool* pool)
{
    return Ptr<Worker>(new FnWorker(pool, currentCounters()));
}

// A queue as the roster sees it.
class TestQueue : public StubQueue {
public:
    TestQueue(const char* name, const char* vmta, bool allowInterruption = true)
        : StubQueue(name, vmta), _allow(allowInterruption)
    {
    }
    QueueSettings getQueueSettings() const override
    {
        QueueSettings settings;
        settings.allowPriorityInterruption.set(_allow);
        return settings;
    }

private:
    bool _allow;
};

// Hands itself to a FnWorker.
class TestWork : public WorkRoster::Work {
public:
    TestWork(Ptr<EmailQueue> queue, int workers, int priority) : Work(queue, workers, priority) {}
    void assignToWorker(Ptr<Object> worker) override
    {
        Ptr<FnWorker> w(worker);
        w->assignWork(_queue, 0, Ptr<Object const>());
    }
};

// Sends the main log to a temporary file for the life of the object.
class MainLogCapture {
public:
    MainLogCapture()
    {
        char path[] = "/tmp/ovlogXXXXXX";
        int fd = mkstemp(path);
        ::close(fd);
        _path = path;
        gMainLog.Open(CString(_path.c_str()), Ptr<SecurityAttr const>());
    }
    ~MainLogCapture()
    {
        gMainLog.Open(CString("/dev/null"), Ptr<SecurityAttr const>());
        ::unlink(_path.c_str());
    }
    const std::string& path() const { return _path; }
    // The logged texts without their time stamps.
    std::vector<std::string> lines()
    {
        gMainLog.flush();
        std::vector<std::string> result;
        std::ifstream in(_path);
        std::string line;
        while (std::getline(in, line))
            result.push_back(line.size() > 20 ? line.substr(20) : line);
        return result;
    }

private:
    std::string _path;
};

inline bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines)
        if (line == text)
            return true;
    return false;
}

// Stops a listener thread, if any, and lets it go.
template <class Listener>
void stopListener(Ptr<Listener>& listener)
{
    if (listener) {
        listener->interrupt();
        listener->join();
    }
    listener = nullptr;
}
