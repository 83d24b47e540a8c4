// The queue of one destination domain through one virtual MTA: its
// recipients, rates, worker share, backoff mode, rerouting and pause. Every
// member is guarded by the monitor of the owning domain.
#pragma once

#include <cstdint>

#include "config/QueueSettings.h"
#include "io/LogFile.h"
#include "io/TraceSink.h"
#include "queue/AbstractDomain.h"
#include "queue/QueueStats.h"
#include "queue/QueueTotals.h"
#include "queue/RecipientQueue.h"
#include "queue/VirtualMtaStats.h"
#include "runtime/EmailQueue.h"
#include "util/RateLimit.h"
#include "util/Timer.h"

class Schedule;
class WorkerPool;

class ConcreteEmailQueue : public EmailQueue {
public:
    // The timed return from backoff mode. It acts only while it is the
    // queue's pending task, so that a late run never ends a newer backoff.
    class ToNormalTimerTask : public TimerTask {
    public:
        ToNormalTimerTask(const Ptr<ConcreteEmailQueue>& queue, const BinaryTime& started,
                          const BinaryTime& due)
            : _queue(queue), _started(started), _due(due) {}
        void run() override;
        // "backoff-to-normal setting (started on <local time>)"
        String reason() const;

        Ptr<ConcreteEmailQueue> _queue;
        BinaryTime _started;
        // When backoff mode ends; a timer wait is capped, so the task may run
        // earlier and then waits again for the rest.
        BinaryTime _due;
    };

    class RerouteLoopException : public Exception {
    public:
        explicit RerouteLoopException(const StringDsc& text) : Exception(text) {}
        String toString() const override { return getMessage(); }
    };

    // The wait when a rate refuses but reports no time left, in ms.
    static const int32_t shortRateWait = 100;

    ConcreteEmailQueue(AbstractDomain& domain, const StringDsc& vmta, const QueueSettings& settings,
                       QueueTotals& totals, WorkerPool* pool, Schedule& schedule,
                       Ptr<EmailNotifier> notifier, Ptr<TraceSink> trace, Ptr<Object> timer);
    ~ConcreteEmailQueue() override;

    // EmailQueue.
    void enter(List<Recipient>& rcpts) override;
    void checkMsgRate() override;
    void updateMsgRate() override;
    void updateConnectRate() override;
    bool get(List<Recipient>& rcpts, bool verpSharing, int maxRecipients) override;
    void putBackForRetry(List2<Recipient>& groups) override;
    void getAllOld(List2<Recipient>& oldRcpts, const BinaryTime& cutoff) override;
    void getAll(List2<Recipient>& rcpts) override;
    void getAllMatching(List2<Recipient>& rcpts, const RecipientFilter& filter) override;
    void updateRemoved(const List<Recipient>& removed) override;
    bool isEmpty() const override;
    void schedule(const BinaryTime& time, int flags) override;
    String getQueueName() const override;
    QueueSettings getQueueSettings() const override;
    String getVirtualMta() const override { return _vmtaName; }
    void signalError(const StringDsc& text) override;
    void startDelivery(int flags) override;
    void signalDlvBegin() override;
    void signalEmailDelivered() override;
    void signalWorkerInterrupted() override;
    void signalDlvEnd() override;
    void setBackoff(bool backoff, const CString& reason) override;

    // Counting half of a removal (one message's recipients).
    void deductRemoved(const List<Recipient>& removed);
    void deductRemovedL(const List<Recipient>& removed);
    int getQueuePriority() const;
    // The number of further deliveries to start now.
    int getDlvNeeded(int flags) const;
    int getMinRetryAfterL() const;
    const QueueSettings& getQueueSettingsL() const { return _settings; }
    QueueStats* getStats() const;
    void updateVmtaStatsL(VirtualMtaStats& stats) const;
    bool safeToDestroyL() const;
    // Hands the queued recipients to lister under the domain's monitor; the
    // lister copies what it needs and reads nothing there.
    void listQueue(RecipientQueue::RecipientLister& lister);
    String dbgGetSummaryL() const;
    String dbgListQueue() const;
    AbstractDomain& getDomain() const { return _domain; }
    Ptr<LinkedList> getEventsL() const { return _events.getEntries(); }
    int getActiveDeliveriesL() const { return _dlv; }
    int getRcptCountL() const { return _recipients.getRcptCount(); }
    bool isBackoffL() const { return _backoff; }
    int getPauseCountL() const { return _paused; }
    bool isUserPausedL() const { return _userPaused; }
    Ptr<ToNormalTimerTask> getToNormalTaskL() const { return _toNormalTask; }
    const QueueTotals& getTotals() const { return _totals; }

    // Backoff notices, rerouting, pausing and settings.
    void notifyMode(bool backoff, const CString& reason);
    Ptr<EmailQueue> getRerouteTargetL();
    Ptr<EmailQueue> getFinalRerouteTargetL(Ptr<LinkedList> visited);
    void pause();
    void resume();
    void userPause();
    void userResume();
    bool waitUntilPaused(const WaitingTime& deadline);
    void updateSettings(const QueueSettings& settings);
    void useNewSettingsL();

protected:
    RateLimit::Config getMaxConnectRateL() const;
    RateLimit::Config getMaxMsgRateL() const;
    WorkerPool* getPool() const { return _pool; }

private:
    friend class ToNormalTimerTask;

    // setBackoff; with a task, only while that task is the pending one.
    void changeMode(bool backoff, const CString& reason, const ToNormalTimerTask* task);
    // Schedules the return from backoff for the moment started + after.
    void startToNormalTimerL(const BinaryTime& started, const BinaryTime& due);
    // Moves groups to target one at a time; on a failure the groups not
    // moved return to this queue and the failure passes on.
    void moveToTarget(List2<Recipient>& groups, const Ptr<EmailQueue>& target);
    // Counts recipients into the domain, the totals and the jobs.
    void countInL(const List<Recipient>& rcpts);
    void log(const StringDsc& text) const;

    AbstractDomain& _domain;
    String _vmtaName;
    RecipientQueue _recipients;
    QueueSettings _settings;
    QueueTotals& _totals;
    WorkerPool* _pool;
    Schedule& _schedule;
    Ptr<EmailNotifier> _notifier;
    Ptr<TraceSink> _trace;
    Ptr<Object> _timer;
    Ptr<ToNormalTimerTask> _toNormalTask;
    MemLog _events;
    RateLimit _connectRate;
    RateLimit _msgRate;
    bool _backoff;
    bool _userPaused;
    int32_t _paused;
    int32_t _dlv;
    int32_t _removedDuringDlv;
    int32_t _interrupted;
    // Whether the current burst took recipients, and whether a worker of it
    // found the queue empty: a burst that took nothing from an empty queue
    // never saw what entered after, and so does not wait retry-after.
    bool _takenDuringDlv;
    bool _drainedDuringDlv;
};
