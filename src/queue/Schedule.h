// The schedule of one queue type: queues that have something to do wait here
// with a due time, a priority and flags until the type's scheduler thread
// takes them out, highest priority first among those that are due.
#pragma once

#include <cstdint>

#include "lang/Monitor.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "runtime/EmailQueue.h"
#include "util/BinaryTime.h"
#include "util/Comparator.h"
#include "util/HashMap.h"
#include "util/TreeSet.h"

class Schedule : public Monitor {
public:
    // The longest single wait of get(), in seconds.
    static const int32_t maxWait = 900;
    // The priority of an entry made with QueueFlagImmediate.
    static const int32_t immediatePriority = 101;

    class Entry : public Object {
    public:
        Entry(const Ptr<EmailQueue>& queue, const BinaryTime& time, int priority, int flags)
            : _queue(queue), _time(time), _priority(priority), _flags(flags), _placement(0) {}
        Ptr<EmailQueue> _queue;
        BinaryTime _time;
        int _priority;
        int _flags;
        // Order of entry into the time order: entries due in the same second
        // keep the order in which they were entered.
        uint64_t _placement;
    };

    // Earliest due time first; among equal times the earlier placement.
    class TimeComparator : public Comparator {
    public:
        int compare(Ptr<Object> a, Ptr<Object> b) const override;
    };
    // Highest priority first; among equal priorities the lower address.
    // Only an entry compared with itself is equal.
    class PriorityComparator : public Comparator {
    public:
        int compare(Ptr<Object> a, Ptr<Object> b) const override;
    };

    explicit Schedule(const CString& name);
    ~Schedule() override;

    // Puts the queue into the schedule; an existing entry is replaced only
    // with QueueFlagReschedule.
    void enter(const Ptr<EmailQueue>& queue, const BinaryTime& time, int priority, int flags);
    // Blocks until an entry is due, removes it and returns its queue and
    // flags; InterruptedException from the wait.
    Ptr<EmailQueue> get(int& flags);
    // Moves the entries due at now to the due set and removes and returns
    // the highest-priority due entry, or null.
    Ptr<Entry> getEntryDue(const BinaryTime& now);
    bool contains(const Ptr<EmailQueue>& queue) const;
    // IllegalStateException "queue not scheduled" without an entry.
    BinaryTime getTime(const Ptr<EmailQueue>& queue) const;
    void clear();
    String getName() const { return _name; }
    int size() const;
    String dbgShowSchedule() const;
    // Seconds get() waits at now before looking again: at most maxWait.
    int32_t waitTimeL(const BinaryTime& now) const;

private:
    String _name;
    Ptr<HashMap> _queueToEntry;
    Ptr<TreeSet> _scheduled;
    Ptr<TreeSet> _due;
    uint64_t _nextPlacement;
};

// The schedules of the process, one per queue type.
extern Schedule gSmtpSchedule;
extern Schedule gPipeSchedule;
extern Schedule gDiscardSchedule;
extern Schedule gFileSchedule;
extern Schedule gVuRevirirerSchedule;
// Reserved for the signing-server queues; no scheduler thread serves it.
extern Schedule gKvssSignerSchedule;
extern Schedule gBounceProcessorSchedule;
extern Schedule gFblProcessorSchedule;
