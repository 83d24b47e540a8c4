// The queue of a domain delivered over SMTP. When it is due it resolves its
// route, or else its domain, into mail hosts and then posts a delivery work
// item to the roster of the SMTP-out pool; each worker booked on the work
// receives the queue, the flags and its own copy of the mail hosts.
#pragma once

#include "dns/DnsInfo.h"
#include "dns/MailhostResolver.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/EmailQueueFactory.h"
#include "runtime/WorkRoster.h"

class SmtpEmailQueue : public ConcreteEmailQueue {
public:
    // The answer of one resolution; keeps the queue alive until it comes.
    class ResolverNotifier : public Notifier<MailhostList> {
    public:
        ResolverNotifier(Ptr<SmtpEmailQueue> queue, int flags) : _queue(queue), _flags(flags) {}

        void notifySuccess(const Ptr<MailhostList const>& list) override;
        // An empty list with status 1010022 (query failed) instead.
        void notifyFailure(const std::exception& error) override;

    private:
        Ptr<SmtpEmailQueue> _queue;
        int _flags;
    };

    // The queue's request for SMTP-out workers with the mail hosts.
    class DeliveryWork : public WorkRoster::Work {
    public:
        DeliveryWork(Ptr<EmailQueue> queue, int workersNeeded, int priority, Ptr<MailhostList const> mailHosts,
                     int flags)
            : Work(queue, workersNeeded, priority), _mailHosts(mailHosts), _flags(flags)
        {
        }

        // The worker gets the current list; the next one a copy rotated once
        // more within each rank.
        void assignToWorker(Ptr<Object> worker) override;

        Ptr<MailhostList const> getMailHosts() const;
        int getFlags() const { return _flags; }

    private:
        Ptr<MailhostList const> _mailHosts;
        const int _flags;
    };

    SmtpEmailQueue(AbstractDomain& domain, const StringDsc& vmta, const QueueSettings& settings,
                   QueueTotals& totals, WorkerPool* pool, Schedule& schedule, Ptr<EmailNotifier> notifier,
                   Ptr<TraceSink> trace, Ptr<Object> timer)
        : ConcreteEmailQueue(domain, vmta, settings, totals, pool, schedule, notifier, trace, timer)
    {
    }

    // Resolves the route or the domain when workers are wanted.
    void startDelivery(int flags) override;
    // Posts the work for the resolved mail hosts.
    void resolutionDone(Ptr<MailhostList const> mailHosts, int flags);
};

// Makes the SMTP queues; installed once at start-up.
class SmtpEmailQueueFactory : public EmailQueueFactory {
public:
    Ptr<ConcreteEmailQueue> newQueue(AbstractDomain& domain, const StringDsc& vmta, const QueueSettings& settings,
                                     QueueTotals& totals, WorkerPool* pool, Schedule& schedule,
                                     Ptr<EmailNotifier> notifier, Ptr<TraceSink> trace, Ptr<Object> timer) override;

    // The process's factory, installed with EmailQueueFactory::install.
    static void installDefault();
};
