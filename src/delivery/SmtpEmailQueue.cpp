/*
 * Turns a queue's need for workers into a posted work item, in two halves joined by a lookup.
 * startDelivery chooses the name to resolve and leaves a notifier with the resolver. The answer,
 * good or bad, comes back through that notifier to resolutionDone, which counts the need again and
 * adds a DeliveryWork to the pool. The host list then belongs to the work item, whose monitor
 * guards it while workers take their copies.
 */
#include "delivery/SmtpEmailQueue.h"

#include "dns/Resolver.h"
#include "runtime/WorkerPool.h"

// --------------------------------------------------------- ResolverNotifier

void SmtpEmailQueue::ResolverNotifier::notifySuccess(const Ptr<MailhostList const>& list)
{
    _queue->resolutionDone(list, _flags);
}

// The error itself is dropped. resolutionDone reads the status of the list without a null test, so
// a failure has to bring a list too.
void SmtpEmailQueue::ResolverNotifier::notifyFailure(const std::exception&)
{
    _queue->resolutionDone(Ptr<MailhostList const>(new MailhostList(MailhostList::StatusDnsQueryFailed)), _flags);
}

// ------------------------------------------------------------- DeliveryWork

Ptr<MailhostList const> SmtpEmailQueue::DeliveryWork::getMailHosts() const
{
    Monitor::Synchronizer sync(*this);
    return _mailHosts;
}

void SmtpEmailQueue::DeliveryWork::assignToWorker(Ptr<Object> worker)
{
    // Taking the list and storing its rotation are one step under the monitor, so two workers
    // assigned at once cannot get the same order. With hosts A and B of equal rank, the first
    // worker gets A, B and the second B, A. The worker is called after the monitor is released,
    // because assignWork takes the worker's own monitor.
    Ptr<MailhostList const> list;
    {
        Monitor::Synchronizer sync(*this);
        list = _mailHosts;
        if (list)
            _mailHosts = list->cloneRotated();
    }
    Ptr<QueueWorker>(worker)->assignWork(_queue, _flags, list);
}

// ------------------------------------------------------------------ queue

void SmtpEmailQueue::startDelivery(int flags)
{
    if (getDlvNeeded(flags) <= 0)
        return;
    String target;
    bool traced;
    Ptr<ResolverNotifier> notifier;
    {
        // The settings are read under the domain's monitor and copied into locals, so the lookup
        // below runs without holding it.
        Monitor::Synchronizer sync(getDomain());
        const QueueSettings& settings = getQueueSettingsL();
        target = settings.route.value.isEmpty() ? getDomain().getName() : settings.route.value;
        traced = settings.logResolution.value || (flags & QueueFlagLogResolution) != 0;
        notifier = new ResolverNotifier(Ptr<SmtpEmailQueue>(this), flags);
    }
    Ptr<Resolver> resolver = Resolver::getInstance();
    if (!resolver) {
        // Without a resolver the failure is reported on this thread, and the work is posted before
        // startDelivery returns.
        notifier->notifyFailure(IllegalStateException(SSTR("no resolver")));
        return;
    }
    resolver->lookupMailhosts(target, traced, Ptr<Notifier<MailhostList>>(notifier));
}

void SmtpEmailQueue::resolutionDone(Ptr<MailhostList const> mailHosts, int flags)
{
    // The need is counted afresh because it may have changed while the lookup ran. Without usable
    // hosts one worker is enough to deal with the result: a need of 5 becomes 1.
    int needed = getDlvNeeded(flags);
    if (mailHosts->_status != MailhostList::StatusOk && needed > 1)
        needed = 1;
    int priority = (flags & QueueFlagImmediate) ? 101 : getQueuePriority();
    Ptr<WorkRoster::Work> work(new DeliveryWork(Ptr<EmailQueue>(this), needed, priority, mailHosts, flags));
    if (WorkerPool* pool = getPool())
        pool->addWork(work);
}

Ptr<ConcreteEmailQueue> SmtpEmailQueueFactory::newQueue(AbstractDomain& domain, const StringDsc& vmta,
                                                        const QueueSettings& settings, QueueTotals& totals,
                                                        WorkerPool* pool, Schedule& schedule,
                                                        Ptr<EmailNotifier> notifier, Ptr<TraceSink> trace,
                                                        Ptr<Object> timer)
{
    if (settings.type.value != QueueSettings::TYPE_SMTP)
        return Ptr<ConcreteEmailQueue>();
    return Ptr<ConcreteEmailQueue>(
        new SmtpEmailQueue(domain, vmta, settings, totals, pool, schedule, notifier, trace, timer));
}

void SmtpEmailQueueFactory::installDefault()
{
    // A function static lives until the process exits, so the installed pointer stays valid.
    static SmtpEmailQueueFactory factory;
    EmailQueueFactory::install(&factory);
}
