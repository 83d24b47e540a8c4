// The maker of the queues whose delivery type needs more than a
// ConcreteEmailQueue (an SMTP queue resolves mail hosts), installed by the
// delivery subsystem at start-up. Without one, every queue is a
// ConcreteEmailQueue.
#pragma once

#include "queue/ConcreteEmailQueue.h"

class EmailQueueFactory {
public:
    virtual ~EmailQueueFactory() = default;

    // The queue of settings' type, or null when this factory makes none of
    // that type.
    virtual Ptr<ConcreteEmailQueue> newQueue(AbstractDomain& domain, const StringDsc& vmta,
                                             const QueueSettings& settings, QueueTotals& totals, WorkerPool* pool,
                                             Schedule& schedule, Ptr<EmailNotifier> notifier, Ptr<TraceSink> trace,
                                             Ptr<Object> timer) = 0;

    // The installed factory, or null. The factory lives as long as the
    // process (or the test that installs it).
    static EmailQueueFactory* get();
    static void install(EmailQueueFactory* factory);
};
