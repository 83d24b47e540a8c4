// The worker share of a queue and the start of local deliveries; the parts
// of the email queue that use its worker pool.
#include "queue/ConcreteEmailQueue.h"

#include "runtime/WorkerPool.h"

int ConcreteEmailQueue::getDlvNeeded(int flags) const
{
    int32_t maximum;
    int64_t rcpts;
    int32_t dlv;
    int64_t typeRcpts;
    int32_t minimum;
    {
        Monitor::Synchronizer sync(_domain);
        if (flags & QueueFlagImmediate)
            return 1;
        if (_paused > 0)
            return 0;
        maximum = _settings.getMaxWorkers();
        if (maximum >= 0 && _dlv >= maximum)
            return 0;
        rcpts = _recipients.getRcptCount();
        dlv = _dlv;
        typeRcpts = _totals.getRcptCount();
        minimum = _settings.getMinWorkers();
        if (typeRcpts == 0)
            return 0;
    }
    // The pool's monitor is taken only after the domain's is released.
    int64_t poolMaximum = _pool ? _pool->getMaximum() : 0;
    int64_t share = poolMaximum * rcpts / typeRcpts;
    if (share < minimum)
        share = minimum;
    if (share > rcpts)
        share = rcpts;
    if (share < 1)
        share = 1;
    if (maximum > 0 && share > maximum)
        share = maximum;
    int64_t needed = share - dlv;
    return needed < 0 ? 0 : static_cast<int>(needed);
}

void ConcreteEmailQueue::startDelivery(int flags)
{
    int needed = getDlvNeeded(flags);
    for (int i = 0; i < needed; ++i) {
        Thread::checkForInterruption();
        Ptr<Worker> worker = _pool->getIdleWorker(true);
        if (!worker)
            return;
        Ptr<QueueWorker> queueWorker(worker);
        queueWorker->assignWork(Ptr<EmailQueue>(this), flags, Ptr<Object const>());
    }
}
