// The book-keeping of the SMTP-out pool: pending work per queue in priority
// order, the work each busy worker does, which workers may be interrupted,
// and the busy workers and worker limit of each virtual MTA. Every operation
// runs with the owning pool's monitor held.
#pragma once

#include "lang/Monitor.h"
#include "lang/Object.h"
#include "lang/Thread.h"
#include "runtime/EmailQueue.h"
#include "runtime/ov_thread.h"
#include "util/Comparator.h"
#include "util/HashMap.h"
#include "util/StringMap.h"
#include "util/TreeSet.h"

class WorkerPool;

class WorkRoster : public Monitor {
public:
    // The workers busy for one virtual MTA and its limit (null: no limit).
    class PerVmtaCounts : public Object {
    public:
        int _count = 0;
        Ptr<Integer> _limit;
    };

    // A queue's request for workers.
    class Work : public Object {
    public:
        Work(Ptr<EmailQueue> queue, int workersNeeded, int priority)
            : _queue(queue), _workersNeeded(workersNeeded), _priority(priority)
        {
        }

        // Hands the work to the given worker and wakes it.
        virtual void assignToWorker(Ptr<Object> worker) = 0;

        // True when the virtual MTA has no limit or is below it.
        bool belowPerVmtaLimit() const;

        Ptr<EmailQueue> _queue;
        int _workersNeeded;
        int _priority;  // queue-priority 0..100, 101 for an immediate start
        Ptr<PerVmtaCounts> _counts;
    };

    // Higher priority first, then lower address first; 0 only for identity.
    class PriorityComparator : public Comparator {
    public:
        int compare(Ptr<Object> a, Ptr<Object> b) const override;
    };

    WorkRoster();
    ~WorkRoster() override;

    // Installs the worker limit of each virtual MTA (name to Integer).
    void configure(Ptr<StringMap> limits);
    // Makes work the pending work of its queue, or withdraws the queue's
    // pending work when it wants no worker.
    void addWork(Ptr<Work> work);
    // The pending work to serve next; removes nothing.
    Ptr<Work> peekNextWork() const;
    // Books worker on work, which must be its queue's pending work.
    void signalWorkerStarting(Ptr<Thread> worker, Ptr<Work> work);
    // Releases the worker's booking, if it has one.
    void signalWorkerStopped(Ptr<Thread> worker);
    // A booked worker on work of lower priority whose queue allows
    // interruption; null when there is none.
    Ptr<Thread> peekInterruptibleWorker(int priority) const;
    void markWorkerInterruptible(Ptr<Thread> worker, Ptr<Work> work);
    void markWorkerNotInterruptible(Ptr<Thread> worker, Ptr<Work> work);
    void incrementPerVmtaCount(Ptr<Work> work);
    void decrementPerVmtaCount(Ptr<Work> work);

    String dbgToString() const;

private:
    Ptr<StringMap> _perVmtaLimits;
    Ptr<HashMap> _queueToWork;
    Ptr<TreeSet> _pendingWork;
    Ptr<TreeSet> _interruptibleWork;
    Ptr<HashMap> _interruptibleWorkers;
    Ptr<HashMap> _threadToWork;
    Ptr<StringMap> _perVmtaCounts;
};

// Serves the roster of one pool (the SMTP-out pool) for the life of the
// process.
class WorkerManagerThread : public OvThread {
public:
    explicit WorkerManagerThread(WorkerPool& pool);

    void run() override;
    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::WorkerManager); }

private:
    WorkerPool& _pool;
};
