/*
 * Keeps two running totals, recipients and bytes, under two bounds. A conditional take tries the
 * count first and then the bytes, and undoes the count when the bytes are refused. The
 * unconditional reserve and release just move both totals, so a total can stand above its bound. A
 * Reservation adds up what its successful takes got, to give back the same amounts.
 */
#include "spool/RecipientBudget.h"

#include "spool/RecipientRecord.h"

RecipientBudget& RecipientBudget::shared()
{
    static RecipientBudget budget;
    return budget;
}

void RecipientBudget::setBounds(int64_t maxCount, int64_t maxBytes)
{
    _maxCount.store(maxCount, std::memory_order_relaxed);
    _maxBytes.store(maxBytes, std::memory_order_relaxed);
}

int64_t RecipientBudget::weigh(const Recipient& r)
{
    return weighPayload(RecipientRecord::payloadLength(r));
}

// With max 100, held 90 and aside 30, the others hold 60: an amount of 40 is taken, 41 refused.
// With alone and held equal to aside, any amount is taken. A failed exchange reloads now, so the
// bound is tested again on the fresh total.
bool RecipientBudget::take(std::atomic<int64_t>& held, int64_t amount, int64_t max, int64_t aside, bool alone)
{
    int64_t now = held.load(std::memory_order_relaxed);
    do {
        int64_t others = now - aside;
        if (max >= 0 && others + amount > max && !(alone && others <= 0))
            return false;
    } while (!held.compare_exchange_weak(now, now + amount, std::memory_order_relaxed));
    return true;
}

bool RecipientBudget::reserveWithin(int64_t count, int64_t bytes, int64_t asideCount, int64_t asideBytes, bool alone)
{
    if (!take(_count, count, maxCount(), asideCount, alone))
        return false;
    if (!take(_bytes, bytes, maxBytes(), asideBytes, alone)) {
        // A refusal must leave nothing taken, so the count goes back.
        _count.fetch_sub(count, std::memory_order_relaxed);
        return false;
    }
    return true;
}

bool RecipientBudget::tryReserve(int64_t count, int64_t bytes) { return reserveWithin(count, bytes, 0, 0, false); }

bool RecipientBudget::tryReserveBeside(int64_t count, int64_t bytes, int64_t asideCount, int64_t asideBytes)
{
    return reserveWithin(count, bytes, asideCount, asideBytes, true);
}

void RecipientBudget::reserve(int64_t count, int64_t bytes)
{
    _count.fetch_add(count, std::memory_order_relaxed);
    _bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void RecipientBudget::release(int64_t count, int64_t bytes)
{
    _count.fetch_sub(count, std::memory_order_relaxed);
    _bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

bool RecipientBudget::fitsAlone(int64_t count, int64_t bytes) const
{
    int64_t maxC = maxCount();
    int64_t maxB = maxBytes();
    return (maxC < 0 || count <= maxC) && (maxB < 0 || bytes <= maxB);
}

bool RecipientBudget::Reservation::tryAdd(int64_t count, int64_t bytes)
{
    if (!_budget->tryReserve(count, bytes))
        return false;
    _count += count;
    _bytes += bytes;
    return true;
}

bool RecipientBudget::Reservation::tryAddBeside(int64_t count, int64_t bytes, int64_t asideCount, int64_t asideBytes)
{
    if (!_budget->tryReserveBeside(count, bytes, asideCount, asideBytes))
        return false;
    _count += count;
    _bytes += bytes;
    return true;
}

void RecipientBudget::Reservation::releaseAll()
{
    if (_count != 0 || _bytes != 0)
        _budget->release(_count, _bytes);
    // Zeroed so that the destructor, after an explicit call, gives nothing back twice.
    _count = 0;
    _bytes = 0;
}
