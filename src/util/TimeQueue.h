// Items ordered by a point in time: TimeItem and its queue TimeQueue.
#pragma once

#include "lang/Exception.h"
#include "util/BinaryTime.h"
#include "util/PriQueue.h"

// An item with a point in time; queued exactly while _timeSet is true.
class TimeItem : public Item {
public:
    // Comparing an item without a time; prints as "Time not set".
    class TimeNotSetException : public Exception {
    public:
        TimeNotSetException() = default;
        String toString() const override;
    };

    TimeItem() noexcept : _time(), _timeSet(false) {}

    BinaryTime _time;
    bool _timeSet;
};

// Serves earlier times first, equal times in the order of linking.
class TimeQueue : private PriQueue<TimeItem> {
public:
    explicit TimeQueue(bool freeItems = true) : PriQueue<TimeItem>(freeItems) {}
    // Clears the time of every item, then drops the queue.
    ~TimeQueue() override;

    int CompareItemToItem(const TimeItem* a, const TimeItem* b) const override;

    // Schedules or reschedules item at time.
    void Schedule(TimeItem* item, const BinaryTime& time);
    // Takes item out when it is queued.
    void Remove(TimeItem* item);

    using PriQueue<TimeItem>::Link;
    using PriQueue<TimeItem>::Unlink;
    using PriQueue<TimeItem>::FindFirst;
    using PriQueue<TimeItem>::Drop;
    using PriQueue<TimeItem>::Next;
    using PriQueue<TimeItem>::Count;
    using PriQueue<TimeItem>::IsEmpty;
    using PriQueue<TimeItem>::CheckRules;
};
