/*
 * Carries out the debugging commands, each as an Execute that returns true on success or false
 * with the reason in output; CommandThread::cmdDebug turns a false into a CommandException. The
 * commands that crash or throw first ask refusedWithoutDebug and stop there unless the debug
 * option is on. The queue commands select their queues through CommandThread and turn its
 * CommandException into a false return.
 */
#include "control/CommandDebugCommands.h"

#include <signal.h>

#include <stdexcept>

#include "control/CommandThread.h"
#include "queue/ConcreteEmailQueue.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov.h"
#include "runtime/ov_thread.h"

namespace {

// The commands that crash or throw run only in a daemon started with --debug.
bool refusedWithoutDebug(const char* name, String& output)
{
    // False leaves output untouched and lets the command go on. After true, output holds the
    // refusal and the caller must return false at once.
    if (gStartOptions.debug)
        return false;
    output = String("\"");
    output.append(name).append("\" is only available when orvn runs with --debug");
    return true;
}

}  // namespace

bool ShowPoolsCmd::Execute(String& output, const ArgList&) const
{
    struct Line {
        const char* label;
        WorkerPool* pool;
    };
    const Line lines[] = {
        {"dummy-smtp:  ", gDummySmtpThreadPool},     {"smtp-in:     ", gSmtpInThreadPool},
        {"smtp-out:    ", gSmtpOutThreadPool},       {"pipe:        ", gPipeThreadPool},
        {"discard:     ", gDiscardThreadPool},       {"file:        ", gFileThreadPool},
        {"command:     ", gCommandThreadPool},       {"http:        ", gHttpThreadPool},
        {"vuRevirirer: ", gVuRevirirerThreadPool},   {"bounceProcessor: ", gBounceProcessorThreadPool},
        {"fblProcessor: ", gFblProcessorThreadPool},
    };
    for (const Line& line : lines) {
        output.append(line.label);
        // A pool pointer can be null; its line then shows the label alone.
        if (line.pool)
            output.append(line.pool->dbgToString());
        output.append('\n');
    }
    return true;
}

bool CrashCmd::Execute(String& output, const ArgList&) const
{
    if (refusedWithoutDebug("crash", output))
        return false;
    // The crash handler writes its log and raises the signal again.
    raise(SIGSEGV);
    return true;
}

bool ExceptionCmd::Execute(String& output, const ArgList&) const
{
    if (refusedWithoutDebug("exception", output))
        return false;
    throw RuntimeException(SSTR("Exception thrown by debug command"));
}

bool UnexpectedCmd::Execute(String& output, const ArgList&) const
{
    if (refusedWithoutDebug("unexpected", output))
        return false;
    // A handler for the system's own Exception does not catch this type, so it tests what lies
    // beyond those handlers.
    throw std::logic_error("unexpected exception thrown by debug command");
}

bool SleepCmd::Execute(String&, const ArgList&) const
{
    try {
        Thread::sleep(sleepMs);
    } catch (const InterruptedException&) {
        // An interruption is only logged; the command still reports success.
        gMainLog.Write("sleep interrupted");
    }
    return true;
}

bool DbgShowQueueCmd::Execute(String& output, const ArgList& args) const
{
    Ptr<LinkedList> queues;
    try {
        queues = CommandThread::listExistingQueues(args);
    } catch (const CommandException& e) {
        output = e.getMessage();
        return false;
    }
    for (Ptr<ListIterator> it = queues->iterator(); it->hasNext();) {
        Ptr<ConcreteEmailQueue> queue(it->next());
        // The separator depends on output being empty before the first queue, so the caller must
        // pass an empty string, as cmdDebug does. With no queue selected, output stays as it was
        // and the result is still true.
        if (output.length > 0)
            output.append('\n');
        output.append("queue ").append(queue->getQueueName()).append(' ').append(queue->dbgListQueue());
    }
    return true;
}

bool SignalErrorDebugCmd::Execute(String& output, const ArgList& args) const
{
    Ptr<LinkedList> queues;
    try {
        queues = CommandThread::getQueues(args);
    } catch (const CommandException& e) {
        output = e.getMessage();
        return false;
    }
    // Looked up after the selection, so a bad queue name is reported before a missing "error".
    ArgList::Arg* error = args.find(SSTR("error"));
    if (!error) {
        output = String("error missing");
        return false;
    }
    for (Ptr<ListIterator> it = queues->iterator(); it->hasNext();)
        Ptr<ConcreteEmailQueue>(it->next())->signalError(error->value);
    return true;
}
