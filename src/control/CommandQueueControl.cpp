// The queue control commands: pauseQueue, resumeQueue, schedule, setQueue.
#include "control/CommandThread.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/Queues.h"

namespace {

// The checked name of pauseQueue and resumeQueue: one domain or "*".
QueueName pauseName(const ArgList& args)
{
    QueueName name = CommandThread::getQueueName(args);
    if (name.getDomainPattern().isWildcard() && name.domain() != SSTR("*"))
        throw CommandException(SSTR("Invalid domain: must be either a specific domain or \"*\""));
    return name;
}

// True for backoff: "Desired mode not specified", "Invalid mode specified".
bool getMode(const ArgList& args)
{
    ArgList::Arg* mode = args.find(SSTR("mode"));
    if (!mode)
        throw CommandException(SSTR("Desired mode not specified"));
    if (mode->value.equalsIgnoreCase("backoff"))
        return true;
    if (mode->value.equalsIgnoreCase("normal"))
        return false;
    throw CommandException(SSTR("Invalid mode specified"));
}

}  // namespace

Ptr<StringObject> CommandThread::cmdPauseQueue(const ArgList& args)
{
    QueueName name = pauseName(args);
    // The queues are paused before their connections are stopped. In the other order a queue could
    // open a new connection between the two steps.
    Ptr<LinkedList> queues = gQueues.pauseQueues(name);
    // Reads the same "queue" argument; its reply text is dropped.
    cmdStopSmtpOut(args);
    try {
        // Waits without a time limit for each queue in turn. A false from the wait ends the
        // command with the name of that queue. Unlike pauseAndVisitMatchingQueues, nothing is
        // resumed here, because the pause is to outlast the command.
        for (Ptr<ListIterator> it = queues->iterator(); it->hasNext();) {
            Ptr<ConcreteEmailQueue> queue(it->next());
            if (!queue->waitUntilPaused(WaitingTime::indefinite())) {
                String text("Queue ");
                text.append(queue->getQueueName()).append(" resumed");
                throw CommandException(text);
            }
        }
    } catch (const InterruptedException&) {
        // Not a failure: the pause is in force, only the wait ends early.
    }
    String line("Paused ");
    // The loop above walks the list without removing from it, so its size is still the number of
    // paused queues.
    line.append(queueArgument(args)).append(": ").append(pl(queues->size(), SSTR("queue")));
    logLine(line);
    return message(SSTR("queue(s) paused"));
}

Ptr<StringObject> CommandThread::cmdResumeQueue(const ArgList& args)
{
    QueueName name = pauseName(args);
    Ptr<LinkedList> queues = gQueues.resumeQueues(name);
    String line("Resumed ");
    line.append(queueArgument(args)).append(": ").append(pl(queues->size(), SSTR("queue")));
    logLine(line);
    return message(SSTR("queue(s) resumed"));
}

Ptr<StringObject> CommandThread::cmdSchedule(const ArgList& args)
{
    Ptr<LinkedList> queues = listExistingQueues(args);
    int count = 0;
    int scheduled = 0;
    while (queues->size() > 0) {
        Ptr<ConcreteEmailQueue> queue(queues->removeFirst());
        ++count;
        // An empty queue counts as matching but is not scheduled: three matches with one empty are
        // reported as 2 of 3.
        if (!queue->isEmpty()) {
            queue->schedule(BinaryTime::zero(), QueueFlagReschedule);
            ++scheduled;
        }
    }
    String text;
    text.append(scheduled).append(" of ").append(pl(count, SSTR("matching queue"))).append(" scheduled");
    return message(text);
}

Ptr<StringObject> CommandThread::cmdSetQueue(const ArgList& args)
{
    // Checked before getQueues, which asks for a specific queue by name and may create it, so a
    // bad mode has no effect on the queues.
    bool backoff = getMode(args);
    Ptr<LinkedList> queues = getQueues(args);
    // Taken now because the loop below empties the list.
    int count = queues->size();
    while (queues->size() > 0) {
        Ptr<ConcreteEmailQueue> queue(queues->removeFirst());
        queue->setBackoff(backoff, SSTR("command execution"));
    }
    String text = pl(count, SSTR("queue"));
    text.append(" set");
    return message(text);
}
