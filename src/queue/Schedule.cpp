/*
 * Holds queues until their due time and hands them out by priority. enter records an entry in the
 * map and in the time-ordered set; getEntryDue moves entries whose time has come to the
 * priority-ordered set and takes the first; get removes that one from the map and returns its
 * queue, or waits. One monitor guards the three containers together, and it has to be reentrant
 * because get calls getEntryDue with the lock held.
 */
#include "queue/Schedule.h"

#include <utility>
#include <vector>

#include "lang/Format.h"

int Schedule::TimeComparator::compare(Ptr<Object> a, Ptr<Object> b) const
{
    const Entry* x = static_cast<const Entry*>(a.get());
    const Entry* y = static_cast<const Entry*>(b.get());
    int d = x->_time.compareTo(y->_time);
    if (d != 0)
        return d;
    // Without the placement, two entries for the same second would compare equal and the set would
    // keep only one. At equal times, placements 4 and 7 give -1.
    return x->_placement < y->_placement ? -1 : (x->_placement > y->_placement ? 1 : 0);
}

int Schedule::PriorityComparator::compare(Ptr<Object> a, Ptr<Object> b) const
{
    const Entry* x = static_cast<const Entry*>(a.get());
    const Entry* y = static_cast<const Entry*>(b.get());
    // The swapped operands put the higher value first: priorities 101 and 50 give 50 - 101 = -51,
    // so the first one leads.
    if (x->_priority != y->_priority)
        return y->_priority - x->_priority;
    return x < y ? -1 : (x > y ? 1 : 0);
}

Schedule::Schedule(const CString& name)
    : _name(name), _queueToEntry(new HashMap()),
      _scheduled(new TreeSet(Ptr<Comparator const>(new TimeComparator()))),
      _due(new TreeSet(Ptr<Comparator const>(new PriorityComparator()))), _nextPlacement(0)
{
}

Schedule::~Schedule()
{
}

void Schedule::enter(const Ptr<EmailQueue>& queue, const BinaryTime& time, int priority, int flags)
{
    Synchronizer sync(*this);
    Ptr<Object> key(queue);
    Ptr<Entry> entry(static_cast<Entry*>(_queueToEntry->get(key).get()));
    int effective = (flags & QueueFlagImmediate) ? immediatePriority : priority;
    if (entry) {
        if (!(flags & QueueFlagReschedule))
            return;
        // The entry must leave its set before its fields change, because the sets find it by
        // comparing them. If it is not in _scheduled, it has already become due.
        if (!_scheduled->remove(Ptr<Object>(entry)))
            _due->remove(Ptr<Object>(entry));
        entry->_flags = flags;
        entry->_time = time;
        entry->_priority = effective;
    } else {
        entry = new Entry(queue, time, effective, flags);
        _queueToEntry->put(key, Ptr<Object>(entry));
    }
    entry->_placement = _nextPlacement++;
    try {
        _scheduled->add(Ptr<Object>(entry));
    } catch (...) {
        // Otherwise contains would report a queue whose entry is in neither set and which get
        // could not return.
        _queueToEntry->remove(key);
        throw;
    }
    // Only a new first entry can shorten the wait in get, which then works the time out anew.
    if (_scheduled->first().get() == entry.get())
        notify();
}

Ptr<Schedule::Entry> Schedule::getEntryDue(const BinaryTime& now)
{
    Synchronizer sync(*this);
    // An entry due exactly now counts: at 100, entries for 98 and 100 move and one for 103 ends
    // the loop.
    while (_scheduled->size() > 0) {
        Ptr<Object> first = _scheduled->first();
        if (static_cast<Entry*>(first.get())->_time.compareTo(now) > 0)
            break;
        _scheduled->pollFirst();
        _due->add(first);
    }
    Ptr<Object> e = _due->pollFirst();
    return Ptr<Entry>(static_cast<Entry*>(e.get()));
}

int32_t Schedule::waitTimeL(const BinaryTime& now) const
{
    if (_scheduled->size() == 0)
        return maxWait;
    int32_t d = static_cast<Entry*>(_scheduled->first().get())->_time.compareTo(now);
    // A first entry due in 30 seconds gives 30, one due in 1200 gives 900.
    return d < maxWait ? d : maxWait;
}

Ptr<EmailQueue> Schedule::get(int& flags)
{
    Synchronizer sync(*this);
    BinaryTime now = BinaryTime::now();
    for (;;) {
        Ptr<Entry> entry = getEntryDue(now);
        if (entry) {
            // Once out of the map, the queue can be entered again while the caller works on it.
            _queueToEntry->remove(Ptr<Object>(entry->_queue));
            flags = entry->_flags;
            return entry->_queue;
        }
        int32_t waitTime = waitTimeL(now);
        // Every entry left in _scheduled is later than now, so the wait is positive. That holds
        // only because both calls use the same now.
        OV_ASSERT_MSG(waitTime > 0, "waitTime=%d", waitTime);
        wait(static_cast<long>(waitTime) * 1000);
        now = BinaryTime::now();
    }
}

bool Schedule::contains(const Ptr<EmailQueue>& queue) const
{
    Synchronizer sync(*this);
    return !_queueToEntry->get(Ptr<Object>(queue)).isNull();
}

BinaryTime Schedule::getTime(const Ptr<EmailQueue>& queue) const
{
    Synchronizer sync(*this);
    Ptr<Object> e = _queueToEntry->get(Ptr<Object>(queue));
    if (!e)
        throw IllegalStateException(SSTR("queue not scheduled"));
    return static_cast<Entry*>(e.get())->_time;
}

void Schedule::clear()
{
    Synchronizer sync(*this);
    _queueToEntry->clear();
    _scheduled->clear();
    _due->clear();
}

int Schedule::size() const
{
    Synchronizer sync(*this);
    return _queueToEntry->size();
}

String Schedule::dbgShowSchedule() const
{
    // The entries are copied under the lock and described after it.
    struct Shown {
        // The Ptr keeps the queue alive after the lock is released, even if its entry is taken out
        // meanwhile.
        Ptr<EmailQueue> queue;
        BinaryTime time;
        int priority;
    };
    std::vector<Shown> due;
    std::vector<Shown> scheduled;
    {
        Synchronizer sync(*this);
        for (auto [from, to] : {std::pair{_due, &due}, std::pair{_scheduled, &scheduled}}) {
            Ptr<Iterator<Ptr<Object>>> it = from->iterator();
            while (it->hasNext()) {
                Entry* e = static_cast<Entry*>(it->next().get());
                to->push_back({e->_queue, e->_time, e->_priority});
            }
        }
    }
    String out("Due: ------------------\n");
    for (const Shown& e : due) {
        Format(out, "pri=%d ", e.priority);
        out.append(e.queue->getQueueName()).append('\n');
    }
    out.append("\nScheduled: ------------\n");
    for (const Shown& e : scheduled) {
        out.append(e.time.isZero() ? String("immediate") : e.time.formatLocal());
        Format(out, " pri=%d ", e.priority);
        out.append(e.queue->getQueueName()).append('\n');
    }
    return out;
}

// Each is a monitor with containers of its own, so waiting in one does not hold up the others.
Schedule gSmtpSchedule(SSTR("SMTP"));
Schedule gPipeSchedule(SSTR("Pipe"));
Schedule gDiscardSchedule(SSTR("Discard"));
Schedule gFileSchedule(SSTR("File"));
Schedule gVuRevirirerSchedule(SSTR("VuRevirirer"));
Schedule gKvssSignerSchedule(SSTR("KVSS"));
Schedule gBounceProcessorSchedule(SSTR("Bounce Processor"));
Schedule gFblProcessorSchedule(SSTR("Feedback Loop Processor"));
