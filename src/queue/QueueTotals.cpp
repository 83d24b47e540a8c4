/*
 * Keeps the recipient, byte and domain counts of one queue type in step under one lock, along with
 * the shared budget.
 */
#include "queue/QueueTotals.h"

void QueueTotals::add(int count, int size, int before)
{
    Synchronizer sync(*this);
    _rcptCount += count;
    if (_budget)
        _budget->enterQueued(count);
    _byteCount += static_cast<int64_t>(count) * size;
    if (before == 0)
        _domainCount++;
}

void QueueTotals::subtract(int count, int size, int before)
{
    Synchronizer sync(*this);
    _rcptCount -= count;
    if (_budget)
        _budget->leaveQueued(count);
    _byteCount -= static_cast<int64_t>(count) * size;
    // Taking 3 from a domain that held 3 empties it, so it leaves the count; taking 2 does not.
    if (before <= count)
        _domainCount--;
}

QueueTotals::Totals QueueTotals::getTotals() const
{
    Synchronizer sync(*this);
    return Totals{_rcptCount, _domainCount, static_cast<double>(_byteCount) / 1024.0};
}

int QueueTotals::getRcptCount() const
{
    Synchronizer sync(*this);
    return _rcptCount;
}
