/*
 * Runs an endless loop that takes a queue and its flags word from the schedule and calls that
 * queue's startDelivery on this same thread; InterruptedException is the one exception caught
 * here.
 */
#include "queue/SchedulerThread.h"

#include "io/LogFile.h"

SchedulerThread::SchedulerThread(Schedule& schedule) : OvThread(String("Scheduler")), _schedule(schedule)
{
}

String SchedulerThread::getName() const
{
    String name = _schedule.getName();
    name.append(' ').append(Thread::getName());
    return name;
}

const Thread::Attributes* SchedulerThread::getAttributes() const
{
    return OvThread::threadAttr(ThreadClass::Scheduler);
}

void SchedulerThread::run()
{
    String name = getName();
    if (gLog)
        gLog->Write("%s starting", name.c_str());
    try {
        for (;;) {
            // Cleared for each round, so bits set for one queue cannot reach the next.
            int flags = 0;
            Ptr<EmailQueue> queue = _schedule.get(flags);
            queue->startDelivery(flags);
        }
    } catch (const InterruptedException&) {
        if (gLog)
            gLog->Write("%s stopped", name.c_str());
    }
}
