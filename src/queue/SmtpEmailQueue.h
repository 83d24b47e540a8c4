// The queue of a domain delivered over SMTP. Delivery over SMTP (mail-host
// resolution and SMTP-out workers) is not part of this build yet: starting a
// delivery leaves the recipients queued and says so in the trace.
#pragma once

#include "queue/ConcreteEmailQueue.h"

class SmtpEmailQueue : public ConcreteEmailQueue {
public:
    SmtpEmailQueue(AbstractDomain& domain, const StringDsc& vmta, const QueueSettings& settings,
                   QueueTotals& totals, WorkerPool* pool, Schedule& schedule, Ptr<EmailNotifier> notifier,
                   Ptr<TraceSink> trace, Ptr<Object> timer)
        : ConcreteEmailQueue(domain, vmta, settings, totals, pool, schedule, notifier, trace, timer), _trace(trace)
    {
    }

    // "SMTP delivery not available: <queue> not started, <n> recipient(s)
    // left queued" when workers would be wanted; nothing else.
    void startDelivery(int flags) override;

private:
    Ptr<TraceSink> _trace;
};
