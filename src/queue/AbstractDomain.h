// A destination domain: its queues, one per virtual-MTA name, and the monitor
// that guards all of them with their recipients. The registry derives its
// domains from it and supplies the making of queues and the job tracker.
#pragma once

#include <cstdint>

#include "config/OvConfig.h"
#include "lang/Monitor.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "queue/JobTracker.h"
#include "queue/QueueStats.h"
#include "queue/QueueTotals.h"
#include "queue/VirtualMtaStats.h"
#include "runtime/EmailQueue.h"
#include "util/Item.h"
#include "util/LinkedList.h"
#include "util/StringMap.h"

class ConcreteEmailQueue;

class AbstractDomain : public Item, public Monitor {
public:
    explicit AbstractDomain(const StringDsc& name);
    ~AbstractDomain() override;
    OV_HEAP_ALLOCATED

    // A new queue for the virtual-MTA name.
    virtual Ptr<EmailQueue> newQueue(const StringDsc& vmta) = 0;
    virtual Ptr<JobTracker> getJobTracker() = 0;

    const String& getName() const { return _name; }

    // The queue of the virtual-MTA name (case ignored), made when absent.
    Ptr<EmailQueue> getQueue(const StringDsc& vmta);
    // The queue of the virtual-MTA name, or null; makes nothing.
    Ptr<EmailQueue> findQueue(const StringDsc& vmta) const;
    // Appends every queue for "*", else the one queue of that name.
    void getQueues(Ptr<LinkedList> out, const StringDsc& vmtaPattern);
    int getQueueCount() const;
    // The domain's recipients in queues that count into totals.
    int getRcptCountL(const QueueTotals& totals) const;
    void updateCountsL(int count, int size);
    int getRcptCountL() const { return _rcptCount; }
    int64_t getByteCountL() const { return _byteCount; }
    void updateSettings(Ptr<const OvConfig> config);
    // Holds recipients, or is referenced beyond the domain's table and the
    // caller's pointer.
    static bool queueInUse(const Ptr<ConcreteEmailQueue>& queue);
    // Drops the queues that are idle and safe to destroy; true when none is
    // left.
    bool purge();
    bool inUse() const;
    // A domain record for "*", the named queue's record otherwise; null when
    // there is no such queue. The caller owns the record.
    QueueStats* getStats(const StringDsc& vmtaPattern) const;
    void updateVmtaStats(VirtualMtaStats& stats) const;
    String dbgGetSummary() const;

private:
    // The queues in table order.
    Ptr<LinkedList> queuesL() const;

    String _name;
    Ptr<StringMap> _queues;
    int32_t _rcptCount;
    int64_t _byteCount;
};
