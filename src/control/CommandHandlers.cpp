// The administrative, status, tracing and rotation commands.
#include "acct/AccountingWriter.h"
#include "acct/BinaryAccountingWriter.h"
#include "acct/StatusAcctInfo.h"
#include "config/EmailAddress.h"
#include "config/MtaInfo.h"
#include "config/OvConfig.h"
#include "config/QueueSettings.h"
#include "config/XmlSerializer.h"
#include "control/CommandThread.h"
#include "dns/Resolver.h"
#include "io/File.h"
#include "queue/Queues.h"
#include "queue/VirtualMtaStats.h"
#include "runtime/EmailQueue.h"
#include "runtime/TrafficStats.h"
#include "runtime/ov.h"
#include "runtime/ov_log.h"
#include "runtime/ov_reload.h"
#include "util/DebugCmd.h"
#include "xml/StreamXmlProcessor.h"

namespace {

// The text of an exception as the reload reports it.
String reloadText(const Exception& e)
{
    // A configuration problem is reported by its message alone; other exceptions keep the full
    // toString form.
    if (dynamic_cast<const ConfigurationException*>(&e))
        return e.getMessage();
    return e.toString();
}

// The domain and virtual MTA of "queue", both checked.
void checkedQueue(const ArgList& args, String& domain, String& vmta)
{
    // "a.com/m1" gives the domain a.com and the virtual MTA m1. Without a slash vmta is empty,
    // which checkExistingVmta accepts.
    CommandThread::parseQueueName(domain, vmta, CommandThread::queueArgument(args));
    Ptr<OvConfig const> config = OvConfig::getCurrent();
    // The domain check has its own exception type; it is converted so that callers see a
    // CommandException for a bad domain as well as for an unknown virtual MTA.
    try {
        CommandThread::checkValidDomain(domain);
    } catch (const EmailAddressException& e) {
        throw CommandException(e.getMessage());
    }
    CommandThread::checkExistingVmta(vmta, config);
}

}  // namespace

Ptr<StringObject> CommandThread::cmdClearDnsCache(const ArgList& args)
{
    Ptr<Resolver> resolver = Resolver::getInstance();
    ArgList::Arg* domain = args.find(SSTR("domain"));
    // A missing domain and "*" both mean the whole cache.
    if (domain && domain->value != SSTR("*")) {
        // The resolver can be null; there is then no cache to clear and the reply is the same.
        if (resolver)
            resolver->clearCache(domain->value);
        String text("Cleared ");
        text.append(domain->value).append(" from DNS cache");
        return message(text);
    }
    if (resolver)
        resolver->clearCache();
    return message(SSTR("DNS cache cleared"));
}

Ptr<StringObject> CommandThread::cmdDebug(const ArgList& args)
{
    ArgList::Arg* name = args.find(SSTR("command"));
    // Without a command name, or with "?", the registered commands are listed one per line in the
    // order that DebugCmd::Next gives them.
    if (!name || name->value == SSTR("?")) {
        String list;
        for (DebugCmd* cmd = DebugCmd::Next(nullptr); cmd; cmd = DebugCmd::Next(cmd)) {
            if (list.length > 0)
                list.append('\n');
            list.append(cmd->getName());
        }
        return StringObject::New(list);
    }
    DebugCmd* cmd = DebugCmd::Find(name->value);
    if (!cmd) {
        String text("Unknown command \"");
        text.append(name->value).append('"');
        throw CommandException(text);
    }
    String out;
    // The whole argument list is passed on, so a debugging command finds its own arguments, such
    // as "queue" or "error", next to "command". On false, out is the failure text; an exception
    // thrown by the command is not caught here.
    if (!cmd->Execute(out, args))
        throw CommandException(out);
    return StringObject::New(out);
}

Ptr<StringObject> CommandThread::cmdReload(const ArgList&)
{
    logLine(SSTR("Reloading configuration..."));
    // Declared outside the try block so that the handler can tell which phase failed. It starts as
    // Load, so a failure before the reload moves on is reported as a loading error.
    ReloadStep step = ReloadStep::Load;
    try {
        reloadRunningConfig(step);
    } catch (const Exception& e) {
        String text(step == ReloadStep::Load ? "Error loading configuration: " : "Error activating configuration: ");
        text.append(reloadText(e));
        // The same text goes to the log and, through the exception, to the sender of the command.
        logLine(text);
        throw CommandException(text);
    }
    return message(SSTR("Configuration reloaded"));
}

Ptr<StringObject> CommandThread::cmdResetCounters(const ArgList&)
{
    // The run status is written to the binary accounting writers before the counters are reset, so
    // the record shows the state up to the reset. Swapping the two steps would lose it.
    if (gBinAccWriters) {
        // Held for the whole loop, since the iterator walks the shared collection.
        Monitor::Synchronizer sync(*gBinAccWriters);
        for (Ptr<Iterator<Ptr<Object>>> it = gBinAccWriters->iterator(); it->hasNext();) {
            Ptr<BinaryAccountingWriter> writer(it->next());
            writer->write(RunStatusAcctInfo(getRunStatus()));
        }
    }
    // Outside the block above, so the counters are reset even when there are no binary accounting
    // writers.
    gTrafficStats.reset();
    return message(SSTR("Traffic counters reset"));
}

Ptr<StringObject> CommandThread::cmdRotateAccounting(const ArgList& args)
{
    // Stays null without a "file" argument, which selects each writer whose key is a File.
    Ptr<File> wanted;
    if (ArgList::Arg* file = args.find(SSTR("file")))
        wanted = new File(file->value);
    int rotated = 0;
    String failures;
    if (gAccWriters) {
        // Covers both the selection and the rotation, so the selected writers are restarted under
        // the same lock they were found under.
        Monitor::Synchronizer sync(*gAccWriters);
        Ptr<LinkedList> selected(new LinkedList());
        for (Ptr<Iterator<Ptr<Object>>> it = gAccWriters->keys(); it->hasNext();) {
            Ptr<Object> key = it->next();
            File* path = dynamic_cast<File*>(key.get());
            if (!path)
                continue;
            Ptr<File> keyFile(path);
            bool take = !wanted || wanted->equals(key);
            // A bare file name matches in any directory. For "acct.csv" and the key
            // "/var/log/acct.csv", the key's parent is joined with the wanted name and the result
            // equals the key. A name given with a directory has to equal the key itself.
            if (!take && !wanted->getParentFile()) {
                Ptr<File> parent = keyFile->getParentFile();
                Ptr<File> same(parent ? new File(Ptr<File const>(parent), wanted->getName())
                                      : new File(wanted->getName()));
                take = same->equals(key);
            }
            if (take)
                selected->addLast(gAccWriters->get(key));
        }
        // Rotation starts only after the walk over the keys has ended.
        for (Ptr<ListIterator> it = selected->iterator(); it->hasNext();) {
            Ptr<AccountingWriter> writer(it->next());
            // A writer that fails with one of these exceptions adds a line to failures and the
            // loop goes on, so one bad file does not keep the others from being rotated.
            try {
                writer->startNewFile();
                ++rotated;
            } catch (const IOException& e) {
                failures.append(e.toString()).append('\n');
            } catch (const ConfigurationException& e) {
                failures.append(e.getMessage()).append('\n');
            }
        }
    }
    // Nothing rotated is an error in either case: without failures no writer matched, with
    // failures each matching one failed. If two of three succeed, the command succeeds and the
    // reply lists the third under "other file(s) failed".
    if (rotated == 0) {
        if (failures.length == 0)
            throw CommandException(SSTR("No applicable accounting files"));
        throw CommandException(failures);
    }
    String text = pl(rotated, SSTR("file"));
    text.append(" rotated");
    if (failures.length > 0)
        text.append("; other file(s) failed:\n").append(failures);
    return message(text);
}

Ptr<StringObject> CommandThread::cmdRotateLogging(const ArgList&)
{
    Ptr<OvConfig const> config = OvConfig::getCurrent();
    // Tested before the configuration: with logging to standard output there is no file to rotate,
    // whatever is configured.
    if (gStartOptions.logToStdout)
        throw CommandException(SSTR("Unable to rotate while logging to standard output"));
    // A missing configuration is treated like a rotation setting of 0.
    if (!config || config->getLogRotate() == 0)
        throw CommandException(SSTR("Logging file rotation not configured"));
    try {
        rotateLogging(config);
    } catch (const IOException& e) {
        String text("Error rotating logging file: ");
        text.append(e.toString());
        logLine(text);
        throw CommandException(text);
    }
    return message(SSTR("Logging file rotated"));
}

Ptr<StringObject> CommandThread::cmdShowJobs(const ArgList&)
{
    StreamXmlProcessor out(output());
    // The XML goes straight to the command's output, while the string that serialize returns
    // becomes the reply text.
    return StringObject::New(gQueues.getJobTracker()->serialize(out));
}

Ptr<StringObject> CommandThread::cmdShowSettings(const ArgList& args)
{
    String domain;
    String vmta;
    checkedQueue(args, domain, vmta);
    Ptr<OvConfig const> config = OvConfig::getCurrent();
    // Only the configuration is consulted, so the settings can be shown for a domain that has no
    // queue.
    QueueSettings settings = config->getQueueSettings(domain, vmta);
    StreamXmlProcessor out(output());
    settings.serialize(out);
    // The XML already written is the whole answer, so there is no reply text.
    return nullptr;
}

Ptr<StringObject> CommandThread::cmdShowStatus(const ArgList&)
{
    StreamXmlProcessor out(output());
    serializeRunStatus(out);
    return nullptr;
}

Ptr<StringObject> CommandThread::cmdShowVersion(const ArgList&)
{
    StreamXmlProcessor xml(output());
    XmlSerializer out(xml);
    // The details go to the output as XML; the version line below is the text that accompanies
    // them.
    serializeMtaInfoContents(out);
    String text("Oravane v");
    text.append(gOvVersionText).append(", built on ").append(gOvBuildDate);
    return message(text);
}

Ptr<StringObject> CommandThread::cmdShowVmtas(const ArgList&)
{
    VirtualMtaStats stats;
    // Gathered with the same calls as in VmtasServlet::serializeVmtas. Keep the two alike, or the
    // command and the console page will disagree.
    Queues::DomainList domains = gQueues.getDomains(nullptr, true);
    for (AbstractDomain* domain : domains)
        domain->updateVmtaStats(stats);
    StreamXmlProcessor out(output());
    return StringObject::New(stats.serialize(out));
}

Ptr<StringObject> CommandThread::cmdTrace(const ArgList& args)
{
    String domain;
    String vmta;
    checkedQueue(args, domain, vmta);
    // Command logging is on by default. The arguments below count by their presence and their
    // values are not read: "nologcommands" with "logdata" leaves reschedule, immediate and data
    // logging set.
    int flags = QueueFlagReschedule | QueueFlagImmediate | QueueFlagLogCommands;
    if (args.find(SSTR("nologcommands")))
        flags &= ~QueueFlagLogCommands;
    if (args.find(SSTR("logdata")))
        flags |= QueueFlagLogData;
    if (args.find(SSTR("logresolution")))
        flags |= QueueFlagLogResolution;
    // Reached only after checkedQueue has accepted both parts, so a bad domain or an unknown
    // virtual MTA never gets to gQueues from here.
    Ptr<ConcreteEmailQueue> queue = gQueues.getQueue(domain, vmta);
    queue->schedule(BinaryTime::zero(), flags);
    // The reply is sent once the connection is scheduled; its outcome is not awaited.
    return message(SSTR("Traced connection scheduled (see logging file)"));
}
