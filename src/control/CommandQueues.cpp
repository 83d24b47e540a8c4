// The selection of queues by the "queue" argument, pause and visit, and the
// stopping of SMTP connections.
#include "config/DomainPattern.h"
#include "config/EmailAddress.h"
#include "config/OvConfig.h"
#include "config/VirtualMtaPool.h"
#include "control/CommandThread.h"
#include "delivery/SmtpOutThread.h"
#include "net/IpAddress.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/Queues.h"
#include "runtime/ov_thread.h"
#include "smtp/DummySmtpThread.h"
#include "smtp/SmtpInThread.h"

namespace {

// Every queue of list, resumed and removed.
void resumeAll(const Ptr<LinkedList>& queues)
{
    // Each queue leaves the list before it is resumed, so a second call after an exception goes on
    // with the rest and resumes none twice.
    while (queues->size() > 0) {
        Ptr<ConcreteEmailQueue> queue(queues->removeFirst());
        queue->resume();
    }
}

bool isSmtpIn(Thread* t)
{
    // Connections of the dummy SMTP service count as inbound too.
    return dynamic_cast<SmtpInThread*>(t) != nullptr || dynamic_cast<DummySmtpThread*>(t) != nullptr;
}

bool isSmtpOut(Thread* t)
{
    return dynamic_cast<SmtpOutThread*>(t) != nullptr;
}

// Offers name to every service thread of the kind: "<stopped> out of
// <counted> total <direction> connection(s) stopped."
Ptr<StringObject> stopConnections(bool (*kind)(Thread*), const StringDsc& name, const char* direction)
{
    int counted = 0;
    int stopped = 0;
    {
        Ptr<ThreadGroup> group = OvThreads::getThreadGroup();
        // Held for the whole walk, because the step to the next thread relies on the current one
        // still being a member.
        Monitor::Synchronizer sync(*group);
        for (Thread* t = group->members().First(); t; t = group->members().Next(t)) {
            if (!kind(t))
                continue;
            ++counted;
            // The cast is unchecked and relies on kind: a predicate passed here may accept only
            // classes derived from OvThread. With five threads of the kind and two that match, the
            // reply says 2 out of 5.
            if (static_cast<OvThread*>(t)->interruptIfMatching(name))
                ++stopped;
        }
    }
    String text;
    text.append(stopped).append(" out of ").append(counted).append(" total ").append(direction);
    text.append(" connection(s) stopped");
    return CommandThread::message(text);
}

}  // namespace

const String& CommandThread::queueArgument(const ArgList& args)
{
    ArgList::Arg* arg = args.find(SSTR("queue"));
    if (!arg)
        throw CommandException(SSTR("Queue name missing"));
    // The result refers to the argument's own string, so it must not be used after the argument
    // list is gone.
    return arg->value;
}

void CommandThread::parseQueueName(String& domain, String& vmta, const StringDsc& name)
{
    // Splits at the first slash and checks nothing: "a/b/c" gives a and "b/c", and "a/" gives an
    // empty vmta just as "a" does. Callers have to check the parts themselves.
    int slash = name.indexOf('/');
    if (slash < 0) {
        domain = name;
        vmta.SetLength(0);
        return;
    }
    domain = name.substring(0, slash);
    vmta = name.substring(slash + 1);
}

QueueName CommandThread::getQueueName(const ArgList& args)
{
    const String& value = queueArgument(args);
    try {
        return QueueName(static_cast<const StringDsc&>(value));
    } catch (const ParseException& e) {
        String text("Invalid queue name: ");
        text.append(e.getMessage());
        throw CommandException(text);
    }
}

Ptr<LinkedList> CommandThread::listExistingQueues(const ArgList& args)
{
    QueueName name = getQueueName(args);
    // Takes whatever gQueues finds. Unlike getQueues, it does not check that the virtual MTA
    // exists, so an unknown one is not reported as an error here.
    return gQueues.getQueueList(name.getDomainPattern(), name.vmta());
}

Ptr<LinkedList> CommandThread::getQueues(const ArgList& args)
{
    QueueName name = getQueueName(args);
    String vmta = name.vmta();
    // "*" stands for any virtual MTA, so there is no name to look up.
    if (vmta != SSTR("*"))
        checkExistingVmta(vmta, OvConfig::getCurrent());
    // A wildcard can only select among the queues there are. A specific name goes through getQueue
    // instead, and the list then has exactly one entry.
    if (name.isWildcard())
        return gQueues.getQueueList(name.getDomainPattern(), vmta);
    Ptr<LinkedList> list(new LinkedList());
    list->addLast(Ptr<Object>(gQueues.getQueue(name.domain(), vmta)));
    return list;
}

DomainPattern CommandThread::checkedDomainPattern(const StringDsc& text)
{
    try {
        return DomainPattern(text);
    } catch (const EmailDomainException& e) {
        String message("Invalid domain name pattern: ");
        message.append(e.getMessage());
        throw CommandException(message);
    }
}

void CommandThread::checkVmtaName(const StringDsc& vmta, const char* failure)
{
    try {
        // Checks the form of the name only. failure is put directly before the reason, so it has
        // to end with its own colon and space.
        VirtualMtaSyntax::checkName(vmta);
    } catch (const ConfigurationException& e) {
        String text(failure);
        text.append(e.getMessage());
        throw CommandException(text);
    }
}

void CommandThread::checkValidDomain(const StringDsc& domain)
{
    // A name in braces is checked without them: "{abc}" has length 5, and substring(1, 4) gives
    // "abc". The length test keeps a lone "{" or "}" from reaching the substring call.
    if (domain.length >= 2 && domain.pointer[0] == '{' && domain.pointer[domain.length - 1] == '}')
        EmailAddress::checkValidDomain(domain.substring(1, domain.length - 1));
    else
        EmailAddress::checkValidDomain(domain);
}

void CommandThread::checkExistingVmta(const StringDsc& vmta, Ptr<OvConfig const> config)
{
    if (vmta.length == 0)
        return;
    // Without a configuration no virtual MTA is known, so any name that is not empty is refused.
    if (config && config->getVirtualMta(vmta))
        return;
    String text("Virtual MTA \"");
    text.append(vmta).append("\" does not exist");
    throw CommandException(text);
}

void CommandThread::pauseAndVisitMatchingQueues(const ArgList& args, QueueVisitor& visitor)
{
    Ptr<LinkedList> queues = listExistingQueues(args);
    // All the queues are paused before the first wait, so they wind down side by side instead of
    // one after the other.
    for (Ptr<ListIterator> it = queues->iterator(); it->hasNext();)
        Ptr<ConcreteEmailQueue>(it->next())->pause();
    try {
        // Inside the try block, because the queues are already paused and have to be resumed if
        // this throws.
        cmdStopSmtpOut(args);
        try {
            while (queues->size() > 0) {
                // The queue stays in the list while it is awaited and visited, and is removed just
                // before its resume. If the wait or the visitor throws, resumeAll therefore still
                // finds it.
                Ptr<ConcreteEmailQueue> queue(queues->getFirst());
                if (!queue->waitUntilPaused(WaitingTime::indefinite())) {
                    String text("Queue ");
                    text.append(queue->getQueueName()).append(" unexpectedly resumed");
                    throw CommandException(text);
                }
                bool goOn = visitor.visit(queue);
                queues->removeFirst();
                queue->resume();
                // When the visitor asks to stop, the queues not yet visited are resumed by
                // resumeAll below.
                if (!goOn)
                    break;
            }
        } catch (const InterruptedException&) {
            throw CommandException(SSTR("Command interrupted"));
        }
        resumeAll(queues);
    } catch (const Exception&) {
        // Resumes what is left in the list before the exception goes on to the caller, so a failed
        // command leaves none of them paused by accident.
        resumeAll(queues);
        throw;
    }
}

String CommandThread::describeMatchingMsgs(const ArgList& args)
{
    String text("from queue ");
    if (ArgList::Arg* queue = args.find(SSTR("queue")))
        text.append(queue->value);
    // Every filter the selection applies, in the order of the arguments.
    static const char* const filters[] = {"jobId", "envId", "orig", "rcpt"};
    bool first = true;
    for (const char* name : filters) {
        ArgList::Arg* arg = args.find(StringDsc(name));
        if (!arg)
            continue;
        if (!first)
            text.append(" and");
        first = false;
        text.append(" with ").append(name).append("=\"").append(arg->value).append('"');
    }
    return text;
}

// ------------------------------------------------------ stopping connections

Ptr<StringObject> CommandThread::cmdStopSmtpIn(const ArgList& args)
{
    ArgList::Arg* arg = args.find(SSTR("sourceIp"));
    if (!arg)
        throw CommandException(SSTR("\"sourceIp\" parameter missing"));
    try {
        // Built only for its parsing, which throws on a malformed range. The threads are offered
        // the original text, not this object.
        CIDR range(arg->value);
        (void)range;
    } catch (const ParseException& e) {
        String text("Error parsing \"");
        text.append(arg->value).append("\": ").append(e.getMessage());
        throw CommandException(text);
    }
    return stopConnections(&isSmtpIn, arg->value, "inbound");
}

Ptr<StringObject> CommandThread::cmdStopSmtpOut(const ArgList& args)
{
    const String& name = queueArgument(args);
    String domain;
    String vmta;
    // The parts serve only to check the name. stopConnections gets the whole argument, and each
    // thread does its own matching.
    parseQueueName(domain, vmta, name);
    // Called for its exception; the pattern it returns is not used.
    checkedDomainPattern(domain);
    // An absent virtual MTA and "*" are both allowed and are not names to check.
    if (vmta.length > 0 && vmta != SSTR("*"))
        checkVmtaName(vmta, "Invalid virtual mta name: ");
    return stopConnections(&isSmtpOut, name, "outbound");
}
