// The recipients the daemon holds, counted and weighed in bytes against two
// bounds: those queued (counted by the queues as they enter and leave) and
// those reserved by reception and alias expansion until they are queued,
// refused or dropped. A reservation is one compare-and-swap on each of two
// counters; nothing waits for a lock.
#pragma once

#include <atomic>
#include <cstdint>

class Recipient;

class RecipientBudget {
public:
    // What the automatic recipient bound assumes one recipient holds: the
    // bound allows 750 per MiB of usable memory.
    static constexpr int64_t recipientsPerMiB = 750;
    static constexpr int64_t assumedBytes = (int64_t(1) << 20) / recipientsPerMiB;

    // The budget of the daemon's spool and queues.
    static RecipientBudget& shared();

    RecipientBudget() = default;
    RecipientBudget(const RecipientBudget&) = delete;
    RecipientBudget& operator=(const RecipientBudget&) = delete;

    // maxCount or maxBytes negative: that bound is off.
    void setBounds(int64_t maxCount, int64_t maxBytes);
    // The byte bound for so much usable memory, as the automatic count.
    static int64_t bytesForMemory(int64_t usableMB) { return usableMB * recipientsPerMiB * assumedBytes; }
    // What r weighs: its record's body (address, ORCPT, variables), at
    // least assumedBytes.
    static int64_t weigh(const Recipient& r);
    // The same for a record body of payload bytes.
    static int64_t weighPayload(int64_t payload) { return payload > assumedBytes ? payload : assumedBytes; }

    // Takes count recipients of so many bytes unless either bound would be
    // passed.
    bool tryReserve(int64_t count, int64_t bytes);
    // For count recipients that replace asideCount held ones (an alias
    // expansion, beside the recipients waiting to be expanded): takes them
    // while the others held leave room, or when no other is held.
    bool tryReserveBeside(int64_t count, int64_t bytes, int64_t asideCount, int64_t asideBytes);
    // Takes them whatever the bounds.
    void reserve(int64_t count, int64_t bytes);
    void release(int64_t count, int64_t bytes);
    // Whether count recipients of so many bytes fit in an empty budget.
    bool fitsAlone(int64_t count, int64_t bytes) const;

    // The queues' recipients, weighed at assumedBytes each.
    void enterQueued(int64_t count) { reserve(count, count * assumedBytes); }
    void leaveQueued(int64_t count) { release(count, count * assumedBytes); }

    int64_t count() const { return _count.load(std::memory_order_relaxed); }
    int64_t bytes() const { return _bytes.load(std::memory_order_relaxed); }
    int64_t maxCount() const { return _maxCount.load(std::memory_order_relaxed); }
    int64_t maxBytes() const { return _maxBytes.load(std::memory_order_relaxed); }

    // What one holder (a message being received, an expansion) has taken;
    // given back when it is destroyed.
    class Reservation {
    public:
        explicit Reservation(RecipientBudget& budget) : _budget(&budget) {}
        ~Reservation() { releaseAll(); }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        bool tryAdd(int64_t count, int64_t bytes);
        bool tryAddBeside(int64_t count, int64_t bytes, int64_t asideCount, int64_t asideBytes);
        void releaseAll();
        int64_t count() const { return _count; }
        int64_t bytes() const { return _bytes; }
        RecipientBudget& budget() const { return *_budget; }

    private:
        RecipientBudget* _budget;
        int64_t _count = 0;
        int64_t _bytes = 0;
    };

private:
    // Adds amount to held unless what is held beside aside would pass max
    // (when alone, unless nothing is held beside it).
    static bool take(std::atomic<int64_t>& held, int64_t amount, int64_t max, int64_t aside, bool alone);
    bool reserveWithin(int64_t count, int64_t bytes, int64_t asideCount, int64_t asideBytes, bool alone);

    std::atomic<int64_t> _count{0};
    std::atomic<int64_t> _bytes{0};
    std::atomic<int64_t> _maxCount{-1};
    std::atomic<int64_t> _maxBytes{-1};
};
