// The interfaces through which queues are used: Queueable (takes in the
// recipients of one message), EmailQueue (one delivery queue), EmailNotifier
// (sends the notices of queues), the flags word that travels from a schedule
// entry to the delivery worker, and the exceptions of the rate operations.
#pragma once

#include <cstdint>

#include "config/QueueSettings.h"
#include "lang/Exception.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/BinaryTime.h"
#include "util/Item.h"
#include "util/LinkedList.h"
#include "util/List2.h"

class Recipient;
class RecipientFilter;

// Bits of the flags word of EmailQueue::schedule and startDelivery.
enum QueueFlags : int {
    // An existing schedule entry of the queue is replaced.
    QueueFlagReschedule = 1,
    // Schedule priority 101 and exactly one delivery.
    QueueFlagImmediate = 2,
    // Passed through to the delivery worker (trace options).
    QueueFlagLogCommands = 4,
    QueueFlagLogData = 8,
    QueueFlagLogResolution = 16,
};

// A rate limit refuses an event.
class RateLimitException : public Exception {
public:
    using Exception::Exception;
};

// Work was asked of a paused queue: "queue paused".
class QueuePausedException : public Exception {
public:
    QueuePausedException() : Exception(SSTR("queue paused")) {}
};

class Queueable : public Object {
public:
    // Takes the recipients of one message; the list is left empty.
    virtual void enter(List<Recipient>& rcpts) = 0;

    // Queues are keys by identity; the address bits are mixed so that hash
    // tables spread them over all their buckets.
    uint32_t hashCode() const override
    {
        uint64_t h = reinterpret_cast<uintptr_t>(this);
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return static_cast<uint32_t>(h);
    }
};

class EmailQueue : public Queueable {
public:
    // Waits until one more message is allowed; RateLimitException or
    // QueuePausedException.
    virtual void checkMsgRate() = 0;
    virtual void updateMsgRate() = 0;
    virtual void updateConnectRate() = 0;
    virtual bool get(List<Recipient>& rcpts, bool verpSharing, int maxRecipients) = 0;
    virtual void putBackForRetry(List2<Recipient>& groups) = 0;
    virtual void getAllOld(List2<Recipient>& oldRcpts, const BinaryTime& cutoff) = 0;
    virtual void getAll(List2<Recipient>& rcpts) = 0;
    virtual void getAllMatching(List2<Recipient>& rcpts, const RecipientFilter& filter) = 0;
    virtual void updateRemoved(const List<Recipient>& removed) = 0;
    virtual bool isEmpty() const = 0;
    // Enters the queue into its schedule; never with the domain monitor held.
    virtual void schedule(const BinaryTime& time, int flags) = 0;
    virtual String getQueueName() const = 0;
    virtual QueueSettings getQueueSettings() const = 0;
    virtual String getVirtualMta() const = 0;
    virtual void signalError(const StringDsc& text) = 0;
    virtual void startDelivery(int flags) = 0;
    virtual void signalDlvBegin() = 0;
    virtual void signalEmailDelivered() = 0;
    virtual void signalWorkerInterrupted() = 0;
    virtual void signalDlvEnd() = 0;
    virtual void setBackoff(bool backoff, const CString& reason) = 0;
};

class EmailNotifier : public Object {
public:
    // Sends a plain-text notice to the addresses (StringObjects);
    // IOException when it cannot be written or queued.
    virtual void notify(Ptr<LinkedList> addresses, const StringDsc& subject, const StringDsc& body) = 0;
};
