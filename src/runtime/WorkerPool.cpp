/*
 * Runs worker threads that take one unit of work at a time and bring themselves back to their
 * pool. An assignment stores its data in the worker and then signals it; the worker wakes, runs
 * work() and returns through reIdleWorker(), which keeps or retires it. The pool's monitor guards
 * the lists, the counters and the roster, and threads short of a worker or of work wait on it.
 * manageRoster() pairs pending work with workers and may interrupt a less urgent one. Where both
 * monitors are held, the pool's is taken before the worker's.
 */
#include "runtime/WorkerPool.h"

#include "lang/Exception.h"
#include "lang/Format.h"
#include "runtime/EmailQueue.h"

// --------------------------------------------------------------------- Worker

Worker::Worker(const String& name, WorkerPool* pool)
    : OvThread(name), _pool(pool), _terminated(false), _workSignalled(false)
{
}

// The active count covers only the time from waking to the return, so a worker that is assigned
// but not yet awake is not in it.
void Worker::run()
{
    while (waitForWork()) {
        _pool->incActiveWorkers();
        try {
            work();
        } catch (const InterruptedException&) {
            // An interruption ends only this unit of work.
            releaseLeases();
        } catch (const InterruptedIOException&) {
            releaseLeases();
        } catch (const std::exception& e) {
            // One failed unit of work must not end the process: log it, give
            // back what it held and serve the next one.
            String line("Error in ");
            line.append(getName());
            line.append(" worker: ");
            line.append(exceptionText(e));
            if (Ptr<TraceSink> sink = _pool->getTraceSink())
                sink->write(line);
            releaseLeases();
        }
        _pool->decActiveWorkers();
        _pool->reIdleWorker(Ptr<Worker>(this));
    }
}

void Worker::signalWork()
{
    Monitor::Synchronizer sync(*this);
    // A flag, not a counter: two signals before the worker wakes yield one unit of work, so assign
    // only to a waiting worker.
    _workSignalled = true;
    notifyAll();
}

void Worker::interruptForHigherPriorityWork()
{
    interrupt();
}

void Worker::releaseLeases()
{
}

void Worker::terminate()
{
    Monitor::Synchronizer sync(*this);
    _terminated = true;
    notifyAll();
}

bool Worker::waitForWork()
{
    Monitor::Synchronizer sync(*this);
    bool interrupted = false;
    // The flags are tested before the first wait, so a signal or termination that came while the
    // thread was still starting or returning to the pool is not missed.
    while (!_workSignalled && !_terminated) {
        try {
            wait();
        } catch (const InterruptedException&) {
            interrupted = true;
        }
    }
    // The interruption strikes the next unit of work instead.
    if (interrupted)
        Thread::interrupt();
    _workSignalled = false;
    return !_terminated;
}

// ------------------------------------------------------------------ TcpWorker

TcpWorker::TcpWorker(const String& name, WorkerPool* pool, int inputSize, int outputSize)
    : Worker(name, pool), _handle(inputSize, outputSize)
{
}

void TcpWorker::assignWork(TcpSocket& accepted, const StringDsc& sourceName, Ptr<Object> lease)
{
    // The fields are filled before signalWork(), whose monitor waitForWork() also takes;
    // signalling first could let work() run on the previous connection's data.
    _handle.MoveAccepted(accepted);
    _sourceName = String(sourceName);
    _lease = lease;
    signalWork();
}

// ----------------------------------------------------------------- PipeWorker

PipeWorker::PipeWorker(const String& name, WorkerPool* pool, int inputSize, int outputSize)
    : Worker(name, pool), _handle(inputSize, outputSize)
{
}

BufPipeH& PipeWorker::GetH()
{
    return _handle;
}

void PipeWorker::assignWork(PipeSocket& accepted, Ptr<Object> lease)
{
    _handle.moveAccepted(accepted);
    _lease = lease;
    signalWork();
}

// ----------------------------------------------------------------- WorkerPool

WorkerPool::WorkerPool(Factory factory, Ptr<ThreadGroup> group, Ptr<TraceSink> sink)
    : _factory(factory),
      _threadGroup(group),
      _traceSink(sink),
      _idleList(false, false),
      _joinList(false, false),
      _maxWorkers(0),
      _curWorkers(0),
      _activeWorkers(0),
      _topWorkers(0),
      _workerReuse(true),
      _joinWorkers(false),
      _startedWorkers(0)
{
}

WorkerPool::~WorkerPool()
{
    // Drops the references only; nobody is terminated.
    Ptr<Worker> w;
    do {
        unlinkHead(_idleList, w);
    } while (w);
    do {
        unlinkHead(_joinList, w);
    } while (w);
}

void WorkerPool::unlinkHead(List<Worker>& list, Ptr<Worker>& out)
{
    Worker* head = list.First();
    if (!head) {
        out = nullptr;
        return;
    }
    list.Unlink(head);
    // Taking the new reference before giving up the list's keeps the count above zero in between.
    out = head;             // counts a reference
    head->decReference();   // gives up the list's
}

// Expects the pool's monitor held and a worker off the idle list that still carries one counted
// reference. The thread itself ends later, when waitForWork() sees the termination flag.
void WorkerPool::retire(Worker* worker)
{
    worker->terminate();
    if (_joinWorkers)
        _joinList.Append(worker);  // keeps the reference taken over
    else
        worker->decReference();
    --_curWorkers;
}

// Only idle workers are retired here; busy ones follow in reIdleWorker(). With 5 workers, 2 of
// them idle, a new maximum of 2 retires the idle pair and leaves 3. The first to return meets 3 >
// 2 and is retired, the next finds 2 <= 2 and stays.
void WorkerPool::setMaximum(int maximum)
{
    if (maximum < 0) {
        String text("Illegal maximum number of workers: ");
        text.append(maximum);
        throw IllegalArgumentException(text);
    }
    Monitor::Synchronizer sync(*this);
    _maxWorkers = maximum;
    while (_curWorkers > _maxWorkers && !_idleList.IsEmpty()) {
        Worker* head = _idleList.First();
        _idleList.Unlink(head);
        retire(head);
    }
    // Every waiter may now be allowed a worker.
    notifyAll();
}

int WorkerPool::getMaximum() const
{
    Monitor::Synchronizer sync(*this);
    return _maxWorkers;
}

void WorkerPool::setWorkerReuse(bool reuse)
{
    // Switching reuse off affects workers as they return; those already idle can still be handed
    // out once.
    Monitor::Synchronizer sync(*this);
    _workerReuse = reuse;
}

void WorkerPool::setJoinWorkers(bool join)
{
    Monitor::Synchronizer sync(*this);
    _joinWorkers = join;
}

Ptr<Worker> WorkerPool::tryGetIdleWorkerL()
{
    OV_ASSERT(ownedByCurrentThread());
    Ptr<Worker> worker;
    unlinkHead(_idleList, worker);
    if (worker)
        return worker;
    // A worker is started only when the idle list is empty, so the one addWorkerL() appends is the
    // head taken below.
    if (_curWorkers < _maxWorkers) {
        try {
            addWorkerL();
        } catch (const std::exception&) {
            // Logged by addWorkerL; the caller gets no worker.
        }
        unlinkHead(_idleList, worker);
    }
    return worker;
}

void WorkerPool::addWorkerL()
{
    OV_ASSERT(ownedByCurrentThread());
    OV_ASSERT(_curWorkers < _maxWorkers);
    try {
        if (!_factory)
            throw IllegalStateException(SSTR("no worker class for this pool"));
        Ptr<Worker> worker = _factory(this);
        // Started before it is listed and counted: if the factory or start() throws, the list and
        // the counters are unchanged.
        worker->start();
        worker->incReference();
        _idleList.Append(worker.get());
        ++_curWorkers;
        ++_startedWorkers;
    } catch (const std::exception& e) {
        if (_traceSink) {
            String line("Error starting worker: ");
            line.append(exceptionText(e));
            _traceSink->write(line);
        }
        throw;
    }
}

Ptr<Worker> WorkerPool::getIdleWorker(bool wait)
{
    Ptr<Worker> worker;
    {
        Monitor::Synchronizer sync(*this);
        for (;;) {
            worker = tryGetIdleWorkerL();
            if (worker || !wait)
                break;
            try {
                Monitor::wait();
            } catch (const InterruptedException&) {
                // A wake-up meant for us goes to the next waiter.
                notify();
                throw;
            }
        }
    }
    if (worker)
        worker->joinGroup(_threadGroup);
    return worker;
}

void WorkerPool::reIdleWorker(Ptr<Worker> worker)
{
    worker->leaveGroup();
    Monitor::Synchronizer sync(*this);
    // The booking ends in the same hold of the monitor that makes the worker idle, so
    // manageRoster() cannot pick the worker while its old booking stands.
    _workRoster.signalWorkerStopped(Ptr<Thread>(worker));
    // This reference goes to the idle list or is handed to retire().
    worker->incReference();
    // Equality is enough because this worker is still counted in _curWorkers. Prepending makes the
    // latest worker to return the first to be reused.
    if (_curWorkers <= _maxWorkers && _workerReuse)
        _idleList.Prepend(worker.get());
    else
        retire(worker.get());
    notify();
}

void WorkerPool::addWork(Ptr<WorkRoster::Work> work)
{
    Monitor::Synchronizer sync(*this);
    _workRoster.addWork(work);
    notify();
}

void WorkerPool::setPerVmtaLimits(Ptr<StringMap> limits)
{
    Monitor::Synchronizer sync(*this);
    _workRoster.configure(limits);
    notify();
}

// Peeks at the roster afresh after each wait, so the choice follows what has arrived meanwhile.
// Example with maximum 1: the only worker serves priority 50 and work of priority 101 arrives. The
// worker is interrupted if its queue allows it, the next pass waits, and once reIdleWorker()
// brings the worker back it is booked for the work then next.
void WorkerPool::manageRoster()
{
    bool interrupted = false;
    for (;;) {
        Ptr<WorkRoster::Work> work;
        Ptr<Worker> worker;
        Ptr<Thread> victim;
        {
            Monitor::Synchronizer sync(*this);
            work = _workRoster.peekNextWork();
            if (!work) {
                Monitor::wait();
                continue;
            }
            worker = tryGetIdleWorkerL();
            if (worker) {
                _workRoster.signalWorkerStarting(Ptr<Thread>(worker), work);
            } else {
                // One interruption at a time: until a worker has been obtained no second victim is
                // chosen, or one urgent request could stop several workers.
                if (!interrupted)
                    victim = _workRoster.peekInterruptibleWorker(work->_priority);
                if (!victim) {
                    Monitor::wait();
                    continue;
                }
            }
        }
        if (worker) {
            worker->joinGroup(_threadGroup);
            try {
                work->assignToWorker(Ptr<Object>(worker));
            } catch (const std::exception& e) {
                // The booked worker never got the work: give it back so that
                // neither the worker nor its virtual MTA's slot is lost.
                reIdleWorker(worker);
                // An interruption is meant for the managing thread and ends the loop; other
                // failures are logged and the loop goes on.
                if (dynamic_cast<const InterruptedException*>(&e))
                    throw;
                if (_traceSink) {
                    String line("Error assigning work of ");
                    line.append(work->_queue ? work->_queue->getQueueName() : String());
                    line.append(": ");
                    line.append(exceptionText(e));
                    _traceSink->write(line);
                }
            }
            interrupted = false;
        } else {
            if (Worker* w = dynamic_cast<Worker*>(victim.get()))
                w->interruptForHigherPriorityWork();
            else
                victim->interrupt();
            interrupted = true;
        }
    }
}

void WorkerPool::incActiveWorkers()
{
    Monitor::Synchronizer sync(*this);
    ++_activeWorkers;
    if (_activeWorkers > _topWorkers)
        _topWorkers = _activeWorkers;
}

void WorkerPool::decActiveWorkers()
{
    Monitor::Synchronizer sync(*this);
    --_activeWorkers;
}

WorkerPoolStats WorkerPool::getStats() const
{
    Monitor::Synchronizer sync(*this);
    return WorkerPoolStats{_activeWorkers, _maxWorkers, _topWorkers};
}

String WorkerPool::dbgToString() const
{
    Monitor::Synchronizer sync(*this);
    String text;
    Format(text, "%d cur, %d act, %d max, %d top.", _curWorkers, _activeWorkers, _maxWorkers, _topWorkers);
    return text;
}

String WorkerPool::dbgWorkRosterToString() const
{
    Monitor::Synchronizer sync(*this);
    return _workRoster.dbgToString();
}

// With the maximum at 0 a returning worker is retired, so the loop waits for the last busy one.
// The join list is emptied before the count is tested, so none on it is left unjoined. Without
// join mode the count alone decides, and terminated threads may still be running out.
void WorkerPool::shutdown()
{
    setMaximum(0);
    Monitor::Synchronizer sync(*this);
    for (;;) {
        Ptr<Worker> worker;
        unlinkHead(_joinList, worker);
        if (worker) {
            // The pool's monitor stays held here; a worker on this list has waitForWork() ahead of
            // it, which uses the worker's own monitor.
            worker->join();
            continue;
        }
        if (_curWorkers == 0)
            break;
        Monitor::wait();
    }
}

bool WorkerPool::getWorkerResources(Resources& resources) const
{
    if (!_factory)
        return false;
    Ptr<Worker> probe = _factory(const_cast<WorkerPool*>(this));
    resources = probe->getMaxResources();
    return true;
}

int64_t WorkerPool::getStartedWorkers() const
{
    Monitor::Synchronizer sync(*this);
    return _startedWorkers;
}

int WorkerPool::getIdleWorkers() const
{
    Monitor::Synchronizer sync(*this);
    return static_cast<int>(_idleList.Count());
}

// ---- QueueAssignment

void QueueAssignment::set(Ptr<EmailQueue> queue, int flags)
{
    Monitor::Synchronizer sync(_lock);
    _queue = queue;
    _flags = flags;
}

void QueueAssignment::setQueue(Ptr<EmailQueue> queue)
{
    Monitor::Synchronizer sync(_lock);
    _queue = queue;
}

Ptr<EmailQueue> QueueAssignment::queue() const
{
    Monitor::Synchronizer sync(_lock);
    return _queue;
}

// Reads both values under one lock; separate calls could pair one assignment's queue with
// another's flags.
Ptr<EmailQueue> QueueAssignment::get(int& flags) const
{
    Monitor::Synchronizer sync(_lock);
    flags = _flags;
    return _queue;
}

void QueueAssignment::clear()
{
    Monitor::Synchronizer sync(_lock);
    _queue = nullptr;
    _flags = 0;
}

// With activity "sending" and a queue named "a/b" the text is "sending a/b"; without a queue the
// activity is ignored.
String QueueAssignment::state(const StringDsc& activity) const
{
    Monitor::Synchronizer sync(_lock);
    if (!_queue)
        return String(SSTR("idle"));
    String text(activity);
    text.append(' ');
    text.append(_queue->getQueueName());
    return text;
}
