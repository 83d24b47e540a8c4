// Worker threads and the pools that start, hand out and take back workers.
#pragma once

#include "io/TraceSink.h"
#include "lang/Monitor.h"
#include "lang/Thread.h"
#include "net/BufPipeH.h"
#include "net/BufTcpH.h"
#include "runtime/WorkRoster.h"
#include "runtime/ov_thread.h"
#include "util/StringMap.h"

class EmailQueue;
class WorkerPool;

// A thread of a pool that waits for one unit of work at a time.
class Worker : public OvThread {
public:
    Worker(const String& name, WorkerPool* pool);

    // Waits for work, runs it, goes back to the pool, until terminated.
    void run() override;

    // One unit of work, using what the last assignment stored.
    virtual void work() = 0;
    // Marks work as available and wakes the worker; returns at once.
    virtual void signalWork();
    // Asks the worker to give up its current work soon; by default an
    // interruption.
    virtual void interruptForHigherPriorityWork();
    // Gives back whatever the last unit of work still holds (connections,
    // queue readers, permits) when it ended by an exception.
    virtual void releaseLeases();

    // Marks the worker terminated and wakes it; the thread ends at its next
    // wait for work.
    void terminate();
    // True with work to do, false when terminated. An interruption during the
    // wait is kept for the next unit of work.
    bool waitForWork();

    WorkerPool* getPool() const { return _pool; }

protected:
    WorkerPool* _pool;  // pools live as long as the process

private:
    bool _terminated;
    bool _workSignalled;
};

// A worker that serves one accepted TCP connection.
class TcpWorker : public Worker {
public:
    TcpWorker(const String& name, WorkerPool* pool, int inputSize = 8192, int outputSize = 1024);

    // Moves the accepted connection into the worker, stores the source name
    // and the lease and wakes the worker.
    void assignWork(TcpSocket& accepted, const StringDsc& sourceName, Ptr<Object> lease = Ptr<Object>());

protected:
    BufTcpH _handle;
    String _sourceName;
    // What the listener counts against the connection; the worker drops it
    // when it is done with the connection.
    Ptr<Object> _lease;
};

// A worker that serves one Unix-socket connection, accepted straight into
// its handle.
class PipeWorker : public Worker {
public:
    PipeWorker(const String& name, WorkerPool* pool, int inputSize = 8192, int outputSize = 8192);

    virtual BufPipeH& GetH();
    // Moves the accepted connection into the worker, stores the lease and
    // wakes the worker.
    void assignWork(PipeSocket& accepted, Ptr<Object> lease = Ptr<Object>());

protected:
    BufPipeH _handle;
    // What the listener counts against the connection; the worker drops it
    // when it is done with the connection.
    Ptr<Object> _lease;
};

// A worker that is handed a queue to deliver from.
class QueueWorker : public Worker {
public:
    using Worker::Worker;

    // Stores the three values for work() and calls signalWork().
    virtual void assignWork(Ptr<EmailQueue> queue, int flags, Ptr<Object const> data) = 0;
};

// The queue and flags a queue worker was handed, guarded so that getState()
// on another thread sees them whole.
class QueueAssignment {
public:
    void set(Ptr<EmailQueue> queue, int flags);
    // Keeps the flags.
    void setQueue(Ptr<EmailQueue> queue);
    Ptr<EmailQueue> queue() const;
    Ptr<EmailQueue> get(int& flags) const;
    void clear();
    // "idle", or the activity, a blank and the queue's name.
    String state(const StringDsc& activity) const;

private:
    mutable Monitor _lock;
    Ptr<EmailQueue> _queue;
    int _flags = 0;
};

struct WorkerPoolStats {
    int active;
    int maximum;
    int top;
};

class WorkerPool : public Monitor {
public:
    using Factory = Ptr<Worker> (*)(WorkerPool*);

    // An empty pool with maximum 0. A null factory makes every start of a
    // worker fail.
    WorkerPool(Factory factory, Ptr<ThreadGroup> group, Ptr<TraceSink> sink);
    ~WorkerPool() override;

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // IllegalArgumentException "Illegal maximum number of workers: <n>" for
    // a negative maximum. Idle workers above the maximum end at once.
    void setMaximum(int maximum);
    int getMaximum() const;
    void setWorkerReuse(bool reuse);
    void setJoinWorkers(bool join);

    // An idle or newly started worker, already in the thread group; with wait
    // off possibly none, with wait on blocks until there is one.
    Ptr<Worker> getIdleWorker(bool wait);
    // Takes back a worker that finished, or one obtained and not used.
    void reIdleWorker(Ptr<Worker> worker);

    // The roster interface of the SMTP-out pool.
    void addWork(Ptr<WorkRoster::Work> work);
    void setPerVmtaLimits(Ptr<StringMap> limits);
    // Hands pending roster work to idle workers; ends only by an
    // interruption (InterruptedException).
    void manageRoster();

    void incActiveWorkers();
    void decActiveWorkers();
    WorkerPoolStats getStats() const;
    // "<cur> cur, <act> act, <max> max, <top> top."
    String dbgToString() const;
    String dbgWorkRosterToString() const;

    // Drains the pool and joins its threads.
    void shutdown();

    // The caller holds the pool's monitor.
    Ptr<Worker> tryGetIdleWorkerL();
    void addWorkerL();

    // The declaration of one worker of this pool, from a worker that is
    // built and dropped without being started; false for a pool without a
    // worker class.
    bool getWorkerResources(Resources& resources) const;
    // Where the pool and its workers report failures.
    Ptr<TraceSink> getTraceSink() const { return _traceSink; }
    // The workers waiting in the idle list.
    int getIdleWorkers() const;
    // The number of workers ever started (for tests and benchmarks).
    int64_t getStartedWorkers() const;

private:
    void unlinkHead(List<Worker>& list, Ptr<Worker>& out);
    void retire(Worker* worker);  // terminate one worker taken off the idle list

    Factory _factory;
    Ptr<ThreadGroup> _threadGroup;
    Ptr<TraceSink> _traceSink;
    List<Worker> _idleList;  // one counted reference per worker
    List<Worker> _joinList;  // one counted reference per worker
    WorkRoster _workRoster;
    int _maxWorkers;
    int _curWorkers;
    int _activeWorkers;
    int _topWorkers;
    bool _workerReuse;
    bool _joinWorkers;
    int64_t _startedWorkers;
};
