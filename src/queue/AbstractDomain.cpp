/*
 * Holds a domain's queues in a table keyed by virtual MTA name, creates them on first request and
 * drops idle ones in purge. The domain's lock guards the table; the methods of this class ending
 * in L take no lock themselves and leave that to the caller. updateCountsL keeps running recipient
 * and byte totals, which getStats reports for the whole domain alongside figures gathered from the
 * queues.
 */
#include "queue/AbstractDomain.h"

#include <memory>

#include "io/LogFile.h"
#include "lang/Format.h"
#include "queue/ConcreteEmailQueue.h"

namespace {

bool isStar(const StringDsc& s)
{
    return s.length == 1 && s.pointer[0] == '*';
}

ConcreteEmailQueue* asQueue(const Ptr<Object>& o)
{
    // The casts are unchecked, so newQueue must return ConcreteEmailQueue objects; going through
    // EmailQueue mirrors the type under which they were stored.
    return static_cast<ConcreteEmailQueue*>(static_cast<EmailQueue*>(o.get()));
}

// Sorts event log entries newest first.
class NewestToOldest : public Comparator {
public:
    int compare(Ptr<Object> a, Ptr<Object> b) const override
    {
        // The operands are swapped for descending order: the later time sorts first.
        return static_cast<MemLog::Entry*>(b.get())->_time.compareTo(static_cast<MemLog::Entry*>(a.get())->_time);
    }
};

}  // namespace

AbstractDomain::AbstractDomain(const StringDsc& name)
    : _name(name), _queues(new StringMap()), _rcptCount(0), _byteCount(0)
{
}

AbstractDomain::~AbstractDomain()
{
}

Ptr<EmailQueue> AbstractDomain::getQueue(const StringDsc& vmta)
{
    // Lookup and insertion share one lock, so two threads asking for the same name cannot create
    // two queues.
    Synchronizer sync(*this);
    Ptr<Object> found = _queues->get(vmta);
    if (found)
        return Ptr<EmailQueue>(static_cast<EmailQueue*>(found.get()));
    Ptr<EmailQueue> queue = newQueue(vmta);
    _queues->put(vmta, Ptr<Object>(queue));
    return queue;
}

Ptr<EmailQueue> AbstractDomain::findQueue(const StringDsc& vmta) const
{
    Synchronizer sync(*this);
    Ptr<Object> found = _queues->get(vmta);
    return Ptr<EmailQueue>(static_cast<EmailQueue*>(found.get()));
}

void AbstractDomain::getQueues(Ptr<LinkedList> out, const StringDsc& vmtaPattern)
{
    Synchronizer sync(*this);
    // Apart from "*" for all queues, the pattern is looked up as an exact name, not matched as a
    // wildcard.
    if (isStar(vmtaPattern)) {
        out->addAll(queuesL());
        return;
    }
    Ptr<Object> found = _queues->get(vmtaPattern);
    if (found)
        out->addLast(found);
}

int AbstractDomain::getQueueCount() const
{
    Synchronizer sync(*this);
    return _queues->size();
}

Ptr<LinkedList> AbstractDomain::queuesL() const
{
    Ptr<LinkedList> list(new LinkedList());
    Ptr<Iterator<Ptr<Object>>> it = _queues->iterator();
    while (it->hasNext())
        list->addLast(it->next());
    return list;
}

int AbstractDomain::getRcptCountL(const QueueTotals& totals) const
{
    int count = 0;
    Ptr<Iterator<Ptr<Object>>> it = _queues->iterator();
    while (it->hasNext()) {
        ConcreteEmailQueue* q = asQueue(it->next());
        // Compares addresses: a queue counts when it uses this very totals object, not one with
        // equal figures.
        if (&q->getTotals() == &totals)
            count += q->getRcptCountL();
    }
    return count;
}

void AbstractDomain::updateCountsL(int count, int size)
{
    _rcptCount += count;
    // Widened before multiplying: 3000 recipients of 1000000 bytes make 3000000000, more than a
    // 32-bit int holds. A negative count takes recipients off.
    _byteCount += static_cast<int64_t>(count) * size;
}

void AbstractDomain::updateSettings(Ptr<const OvConfig> config)
{
    Ptr<LinkedList> queues;
    {
        // The lock covers just the copying; the settings are fetched and applied without it, on
        // queues the list keeps referenced.
        Synchronizer sync(*this);
        queues = queuesL();
    }
    Ptr<ListIterator> it = queues->iterator();
    while (it->hasNext()) {
        ConcreteEmailQueue* q = asQueue(it->next());
        q->updateSettings(config->getQueueSettings(_name, q->getVirtualMta()));
    }
}

// The caller must hold exactly one Ptr of its own, as purge and inUse do: 2 references then mean
// idle, and a third, such as one handed out by getQueue, means in use.
bool AbstractDomain::queueInUse(const Ptr<ConcreteEmailQueue>& queue)
{
    // The domain's table and the caller's pointer hold two references.
    return queue->getRcptCountL() > 0 || queue->getRefCount() > 2;
}

bool AbstractDomain::purge()
{
    Synchronizer sync(*this);
    Ptr<Iterator<Ptr<Object>>> it = _queues->iterator();
    while (it->hasNext()) {
        bool drop;
        {
            // The inner block ends q before the removal, so that the table's reference is the last
            // one to go.
            Ptr<ConcreteEmailQueue> q(asQueue(it->next()));
            drop = !queueInUse(q) && q->safeToDestroyL();
        }
        if (drop)
            it->remove();
    }
    return _queues->size() == 0;
}

bool AbstractDomain::inUse() const
{
    Synchronizer sync(*this);
    Ptr<Iterator<Ptr<Object>>> it = _queues->iterator();
    while (it->hasNext()) {
        Ptr<ConcreteEmailQueue> q(asQueue(it->next()));
        if (queueInUse(q))
            return true;
    }
    return false;
}

QueueStats* AbstractDomain::getStats(const StringDsc& vmtaPattern) const
{
    Synchronizer sync(*this);
    if (!isStar(vmtaPattern)) {
        Ptr<Object> found = _queues->get(vmtaPattern);
        if (!found)
            return nullptr;
        // The queue's figures are relabelled as the domain's; the caller owns the returned object.
        std::unique_ptr<QueueStats> stats(asQueue(found)->getStats());
        stats->name = _name;
        stats->queue = false;
        return stats.release();
    }
    std::unique_ptr<QueueStats> stats(new QueueStats(false, _name));
    stats->rcpts = _rcptCount;
    stats->bytes = _byteCount;
    stats->events = new LinkedList();
    Ptr<Iterator<Ptr<Object>>> it = _queues->iterator();
    while (it->hasNext()) {
        ConcreteEmailQueue* q = asQueue(it->next());
        stats->connections += q->getActiveDeliveriesL();
        stats->events->addAll(q->getEventsL());
    }
    stats->events->sort(Ptr<Comparator const>(new NewestToOldest()));
    return stats.release();
}

void AbstractDomain::updateVmtaStats(VirtualMtaStats& stats) const
{
    Synchronizer sync(*this);
    Ptr<Iterator<Ptr<Object>>> it = _queues->iterator();
    while (it->hasNext())
        asQueue(it->next())->updateVmtaStatsL(stats);
}

String AbstractDomain::dbgGetSummary() const
{
    Synchronizer sync(*this);
    String out(_name);
    Format(out, " rcpts=%d kb=%.1f queues=%d", _rcptCount, static_cast<double>(_byteCount) / 1024.0,
           _queues->size());
    Ptr<Iterator<Ptr<Object>>> it = _queues->iterator();
    while (it->hasNext()) {
        ConcreteEmailQueue* q = asQueue(it->next());
        out.append("\n  \"").append(q->getVirtualMta()).append("\" ").append(q->dbgGetSummaryL());
    }
    return out;
}
