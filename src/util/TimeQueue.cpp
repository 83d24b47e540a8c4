/*
 * Keeps items in order of time and uses the _timeSet flag of an item to tell whether it must be
 * unlinked before it is moved or removed.
 */
#include "util/TimeQueue.h"

String TimeItem::TimeNotSetException::toString() const
{
    return String("Time not set");
}

TimeQueue::~TimeQueue()
{
    try {
        // Items that outlive the queue must not still look queued.
        for (TimeItem* item = FindFirst(); item; item = Next(item))
            item->_timeSet = false;
        Drop();
    } catch (const std::exception& e) {
        die(e);
    }
}

int TimeQueue::CompareItemToItem(const TimeItem* a, const TimeItem* b) const
{
    if (!a->_timeSet || !b->_timeSet)
        throw TimeItem::TimeNotSetException();
    return a->_time.compareTo(b->_time);
}

void TimeQueue::Schedule(TimeItem* item, const BinaryTime& time)
{
    if (item->_timeSet) {
        item->_timeSet = false;
        Unlink(item);
    }
    // Time and flag must be set before Link(), because comparing an item without a time throws.
    item->_time = time;
    item->_timeSet = true;
    try {
        Link(item);
    } catch (...) {
        item->_timeSet = false;
        throw;
    }
}

void TimeQueue::Remove(TimeItem* item)
{
    if (item->_timeSet) {
        item->_timeSet = false;
        Unlink(item);
    }
}
