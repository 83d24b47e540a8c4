/*
 * Tracks which queues want delivery workers, which workers serve them, and how many workers each
 * virtual MTA has. addWork enters a queue's request, peekNextWork picks one, signalWorkerStarting
 * books a worker on it and signalWorkerStopped undoes the booking. _queueToWork and _pendingWork
 * hold the same works and change together, as do _interruptibleWorkers and _interruptibleWork. The
 * methods take no lock themselves, so calls from several threads need one around them.
 */
#include "runtime/WorkRoster.h"

#include <cstdint>

#include "lang/Exception.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov_thread.h"
#include "util/DebugCmd.h"

namespace {

// Null means no limit, whether the whole map is absent or just this name.
Ptr<Integer> limitFor(const Ptr<StringMap>& limits, const StringDsc& name)
{
    if (!limits)
        return Ptr<Integer>();
    Ptr<Object> value = limits->get(name);
    return value ? Ptr<Integer>(value) : Ptr<Integer>();
}

// "show-smtp-work-roster": the roster of the SMTP-out pool.
class ShowSmtpWorkRosterCmd : public DebugCmd {
public:
    ShowSmtpWorkRosterCmd() : DebugCmd("show-smtp-work-roster", 7) {}
    bool Execute(String& output, const ArgList&) const override
    {
        if (!gSmtpOutThreadPool) {
            output = String("SMTP-out pool not created");
            return false;
        }
        output = gSmtpOutThreadPool->dbgWorkRosterToString();
        return true;
    }
};

ShowSmtpWorkRosterCmd gShowSmtpWorkRosterCmd;

}  // namespace

// ----------------------------------------------------------------------- Work

bool WorkRoster::Work::belowPerVmtaLimit() const
{
    if (!_counts || !_counts->_limit)
        return true;
    // The count is of workers already running, so a limit of 2 admits a start at 0 or 1 and
    // refuses it at 2.
    return _counts->_count < _counts->_limit->intValue();
}

// Orders higher priorities first. Works of equal priority are told apart by address, because a
// result of 0 would make the tree set treat them as duplicates and drop one. A work's priority
// must not change while it is in a set, or it could no longer be found there.
int WorkRoster::PriorityComparator::compare(Ptr<Object> a, Ptr<Object> b) const
{
    const Work* x = static_cast<const Work*>(a.get());
    const Work* y = static_cast<const Work*>(b.get());
    if (x->_priority != y->_priority)
        return x->_priority > y->_priority ? -1 : 1;
    uintptr_t px = reinterpret_cast<uintptr_t>(x);
    uintptr_t py = reinterpret_cast<uintptr_t>(y);
    return px < py ? -1 : (px > py ? 1 : 0);
}

// ----------------------------------------------------------------- WorkRoster

WorkRoster::WorkRoster()
    : _queueToWork(new HashMap()),
      _pendingWork(new TreeSet(Ptr<Comparator const>(new PriorityComparator()))),
      _interruptibleWork(new TreeSet(Ptr<Comparator const>(new PriorityComparator()))),
      _interruptibleWorkers(new HashMap()),
      _threadToWork(new HashMap()),
      _perVmtaCounts(new StringMap())
{
}

WorkRoster::~WorkRoster() = default;

void WorkRoster::configure(Ptr<StringMap> limits)
{
    _perVmtaLimits = limits;
    Ptr<Iterator<String>> names = _perVmtaCounts->keys();
    while (names->hasNext()) {
        String name = names->next();
        Ptr<PerVmtaCounts> counts(_perVmtaCounts->get(name));
        // The counts object is changed in place, so works that already share it see the new limit
        // at once. Its worker count is kept, and a name missing from the new limits becomes
        // unlimited.
        counts->_limit = limitFor(limits, name);
    }
}

void WorkRoster::addWork(Ptr<Work> work)
{
    Ptr<Object> queue(work->_queue);
    // A queue has at most one pending work, so the new one replaces the old in both collections.
    // Workers already running on the old work keep it through _threadToWork.
    if (Ptr<Object> old = _queueToWork->remove(queue))
        _pendingWork->remove(old);
    // Coming after the removal, a request for no workers withdraws the queue's pending work.
    if (work->_workersNeeded < 1)
        return;
    _queueToWork->put(queue, Ptr<Object>(work));
    _pendingWork->add(Ptr<Object>(work));

    String vmta = work->_queue->getVirtualMta();
    // One counts object serves all works of a virtual MTA, so the limit applies across its queues.
    Ptr<PerVmtaCounts> counts(_perVmtaCounts->get(vmta));
    if (!counts) {
        counts = new PerVmtaCounts();
        counts->_limit = limitFor(_perVmtaLimits, vmta);
        _perVmtaCounts->put(vmta, Ptr<Object>(counts));
    }
    work->_counts = counts;
}

// Returns the highest-priority work whose virtual MTA has room, and takes nothing out. A work at
// its limit is passed over, so one of lower priority may be returned ahead of it.
Ptr<WorkRoster::Work> WorkRoster::peekNextWork() const
{
    Ptr<Iterator<Ptr<Object>>> it = _pendingWork->iterator();
    while (it->hasNext()) {
        Ptr<Work> work(it->next());
        if (work->belowPerVmtaLimit())
            return work;
    }
    return Ptr<Work>();
}

void WorkRoster::signalWorkerStarting(Ptr<Thread> worker, Ptr<Work> work)
{
    // The work must still be the queue's current one; an addWork for the same queue between the
    // peek and this call would break that.
    OV_ASSERT(_queueToWork->get(Ptr<Object>(work->_queue)).get() == work.get());
    OV_ASSERT(work->_workersNeeded > 0);
    // With 2 workers needed, the first start leaves the work pending with 1 and the second removes
    // it. The work lives on in _threadToWork while workers serve it.
    if (--work->_workersNeeded == 0) {
        _queueToWork->remove(Ptr<Object>(work->_queue));
        _pendingWork->remove(Ptr<Object>(work));
    }
    _threadToWork->put(Ptr<Object>(worker), Ptr<Object>(work));
    markWorkerInterruptible(worker, work);
    incrementPerVmtaCount(work);
}

void WorkRoster::signalWorkerStopped(Ptr<Thread> worker)
{
    Ptr<Object> found = _threadToWork->get(Ptr<Object>(worker));
    // An unknown worker is ignored, so a second call for the same worker cannot lower the count
    // twice.
    if (!found)
        return;
    Ptr<Work> work(found);
    markWorkerNotInterruptible(worker, work);
    decrementPerVmtaCount(work);
    _threadToWork->remove(Ptr<Object>(worker));
}

Ptr<Thread> WorkRoster::peekInterruptibleWorker(int priority) const
{
    // Walks from the lowest priority upwards, so the least important work gives up a worker first.
    Ptr<Iterator<Ptr<Object>>> it = _interruptibleWork->descendingIterator();
    while (it->hasNext()) {
        Ptr<Work> work(it->next());
        // The works that follow rank at least as high, so the search can end. For priority 50,
        // works at 10 and 30 are candidates, while one at 50 is not.
        if (work->_priority >= priority)
            return Ptr<Thread>();
        // The queue's own settings can forbid interruption; the search then goes on to the next
        // higher work.
        if (!work->_queue->getQueueSettings().allowPriorityInterruption.value)
            continue;
        Ptr<HashSet> workers(_interruptibleWorkers->get(Ptr<Object>(work)));
        // Any worker of the set will do. It is only returned here and stays marked as
        // interruptible.
        Ptr<Iterator<Ptr<Object>>> w = workers->iterator();
        if (w->hasNext())
            return Ptr<Thread>(w->next());
    }
    return Ptr<Thread>();
}

void WorkRoster::markWorkerInterruptible(Ptr<Thread> worker, Ptr<Work> work)
{
    Ptr<Object> key(work);
    Ptr<HashSet> workers(_interruptibleWorkers->get(key));
    if (!workers) {
        workers = new HashSet();
        _interruptibleWorkers->put(key, Ptr<Object>(workers));
        // Entered together with the first worker, so the ordered set holds just the works that
        // have interruptible workers.
        _interruptibleWork->add(key);
    }
    workers->add(Ptr<Object>(worker));
}

void WorkRoster::markWorkerNotInterruptible(Ptr<Thread> worker, Ptr<Work> work)
{
    Ptr<Object> key(work);
    Ptr<HashSet> workers(_interruptibleWorkers->get(key));
    if (!workers)
        return;
    workers->remove(Ptr<Object>(worker));
    // The last worker takes the work out of both collections. peekInterruptibleWorker uses the set
    // of workers without a null check and relies on this.
    if (workers->size() == 0) {
        _interruptibleWorkers->remove(key);
        _interruptibleWork->remove(key);
    }
}

void WorkRoster::incrementPerVmtaCount(Ptr<Work> work)
{
    // Uses the counter attached to the work, not a lookup by name, so start and stop change the
    // same one.
    if (work->_counts)
        ++work->_counts->_count;
}

void WorkRoster::decrementPerVmtaCount(Ptr<Work> work)
{
    if (work->_counts)
        --work->_counts->_count;
}

String WorkRoster::dbgToString() const
{
    String text("Pending work:\n-------------\n");
    Ptr<Iterator<Ptr<Object>>> it = _pendingWork->iterator();
    while (it->hasNext()) {
        Ptr<Work> work(it->next());
        text.append(work->_queue->getQueueName());
        text.append(" pri=");
        text.append(work->_priority);
        text.append(" workersNeeded=");
        text.append(work->_workersNeeded);
        text.append('\n');
    }
    text.append("\nWork in progress:\n-----------------\n");
    // Lists works with interruptible workers only; a worker marked otherwise is missing here but
    // still counts in the totals per virtual MTA.
    it = _interruptibleWork->iterator();
    while (it->hasNext()) {
        Ptr<Work> work(it->next());
        Ptr<HashSet> workers(_interruptibleWorkers->get(Ptr<Object>(work)));
        text.append(work->_queue->getQueueName());
        text.append(" pri=");
        text.append(work->_priority);
        text.append(" workers=");
        text.append(workers ? workers->size() : 0);
        text.append(" allowInt=");
        text.append(work->_queue->getQueueSettings().allowPriorityInterruption.value ? "yes" : "no");
        text.append('\n');
    }
    text.append("\nPer-VMTA worker counts:\n-----------------------\n");
    Ptr<Iterator<String>> names = _perVmtaCounts->keys();
    while (names->hasNext()) {
        String name = names->next();
        Ptr<PerVmtaCounts> counts(_perVmtaCounts->get(name));
        text.append(name);
        text.append(' ');
        text.append(counts->_count);
        // Shown as "3/10" with a limit of 10, and as "3" without one.
        if (counts->_limit) {
            text.append('/');
            text.append(counts->_limit->intValue());
        }
        text.append('\n');
    }
    return text;
}

// -------------------------------------------------------- WorkerManagerThread

WorkerManagerThread::WorkerManagerThread(WorkerPool& pool) : OvThread(String("WorkerManager")), _pool(pool)
{
}

// Hands the thread to the pool's manageRoster; an interrupt ends it without an error.
void WorkerManagerThread::run()
{
    try {
        _pool.manageRoster();
    } catch (const InterruptedException&) {
        // Shutdown.
    }
}
