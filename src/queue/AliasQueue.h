// Recipient lists whose aliases are still to be expanded wait in the one
// AliasQueue; the "Alias" thread expands them one list at a time, records
// the replacements in the message's spool file and enters them into the
// queues.
#pragma once

#include "config/OvConfig.h"
#include "io/TraceSink.h"
#include "lang/Monitor.h"
#include "runtime/EmailQueue.h"
#include "runtime/ov_thread.h"
#include "spool/Recipient.h"
#include "spool/RecipientBudget.h"
#include "spool/SpoolFileReader.h"
#include "util/BinaryTime.h"
#include "util/List2.h"

class QueueTotals;

class AliasQueue : public Queueable {
public:
    // Seconds a failed group waits before it is tried again.
    static const int32_t retryDelay = 300;
    // The longest wait of getRecipients before it looks at the retry time, ms.
    static const int32_t maxWaitMs = 60000;

    static Ptr<AliasQueue> getInstance();

    // counted into totals (the registry's alias block by default).
    explicit AliasQueue(QueueTotals& totals);
    ~AliasQueue() override;

    // The list becomes one pending group; the waiting thread wakes.
    void enter(List<Recipient>& rcpts) override;
    // The list waits retryDelay seconds from now (with every other group
    // put aside) before it is pending again.
    void enterForRetry(List<Recipient>& rcpts);
    // Takes the removed recipients out of the totals.
    void deductRemoved(const List<Recipient>& rcpts);
    bool isRetryTime() const;
    // The recipients counted in its totals: waiting, put aside, or being
    // expanded.
    int heldRecipients() const;
    // Blocks until a group is pending and moves it into rcpts (empty);
    // InterruptedException.
    void getRecipients(List<Recipient>& rcpts);

    // For tests and the dump: groups waiting, pending and put aside.
    int pendingGroups() const;
    int retryGroups() const;
    BinaryTime getRetryTime() const;

private:
    QueueTotals& _totals;
    List2<Recipient> _pending;
    List2<Recipient> _retry;
    BinaryTime _retryTime;

    static Ptr<AliasQueue> _instance;
    static Monitor _instanceAccess;
};

class AliasThread : public OvThread {
public:
    explicit AliasThread(const Ptr<AliasQueue>& queue);

    // Expands groups until interrupted while waiting.
    void run() override;
    // One thread and the spool file it keeps open.
    Resources getMaxResources() const override;

    // Expands one group (taken from the queue) with the configuration; the
    // group is empty afterwards: replaced, or put aside for a retry.
    void expandGroup(List<Recipient>& group, const Ptr<const OvConfig>& config);
    // Where log lines and (with trace-alias-expansion) trace lines go;
    // the main log's sink by default.
    void setLogSink(Ptr<TraceSink> sink) { _log = sink; }

private:
    void trace(const Ptr<const OvConfig>& config, const StringDsc& text);
    // Waits until the recipient budget has room for the expansion, beside
    // the recipients waiting for this thread; InterruptedException.
    void reserveRoom(const List<Recipient>& expansion, RecipientBudget::Reservation& room);
    void logError(const Exception& e);
    // Enters the replacements one by one after the whole list was refused;
    // a refused one fails with 5.1.2.
    void enterOneByOne(List<Recipient>& expansion, const Ptr<const OvConfig>& config);
    // Records the failure of r (its record already in the spool file): a
    // failure report to the sender when it asks for one, else its record
    // is freed. r is consumed.
    void failRecipient(Recipient* r, unsigned status, const StringDsc& diagnostic,
                       const Ptr<const OvConfig>& config);

    Ptr<AliasQueue> _queue;
    Ptr<TraceSink> _log;
};
