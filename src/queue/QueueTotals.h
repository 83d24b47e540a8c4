// The running totals of one queue type over all domains: recipients, bytes
// and the number of domains holding recipients of that type. Its own lock is
// a leaf: queues call it with their domain monitor held.
#pragma once

#include <cstdint>

#include "lang/Monitor.h"
#include "spool/RecipientBudget.h"

class QueueTotals : public Monitor {
public:
    struct Totals {
        int32_t rcpts;
        int32_t domains;
        double kb;
    };

    QueueTotals() : _rcptCount(0), _byteCount(0), _domainCount(0), _budget(nullptr) {}

    // The recipients counted here are counted in budget too.
    void countInto(RecipientBudget* budget) { _budget = budget; }

    // before: the domain's recipients of this type before the change.
    void add(int count, int size, int before);
    void subtract(int count, int size, int before);
    Totals getTotals() const;
    int getRcptCount() const;

private:
    int32_t _rcptCount;
    int64_t _byteCount;
    int32_t _domainCount;
    RecipientBudget* _budget;
};
