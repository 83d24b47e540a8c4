/*
 * Runs one outbound SMTP worker, which takes a queue and its mail hosts and has the delivery agent
 * send the queue's mail over a reused channel. assignWork stores the work under the worker's
 * monitor and wakes the thread; work then configures the sender, delivers, and ends in cleanup on
 * success and failure alike. A non-null _queue marks the worker as busy for the calls that come
 * from other threads. Interruptions lock the worker first and the sender second, and that order
 * must be kept. One that arrives at a bad moment is parked in _interruptionPending, and the sender
 * raises it before its next message or close.
 */
#include "delivery/SmtpOutThread.h"

#include "config/DomainPattern.h"
#include "delivery/SmtpOutcomeExceptions.h"
#include "io/FileHandle.h"
#include "io/LogFile.h"
#include "io/PrefixingTraceSink.h"
#include "lang/Format.h"
#include "lang/Mutex.h"
#include "net/TcpSocket.h"
#include "runtime/TrafficStats.h"
#include "runtime/ov.h"

// Splits at the first slash: "example.com/a/b" gives the domain "example.com" and the vmta "a/b".
// Without a slash the whole name is the domain and the vmta is empty.
void parseQueueName(String& domain, String& vmta, const StringDsc& name)
{
    int slash = name.indexOf(SSTR("/"), 0);
    if (slash < 0) {
        domain = String(name);
        vmta = String();
        return;
    }
    domain = String(StringDsc(name.pointer, slash));
    // The length leaves out the domain and the slash: for "ab/cde", 6 - 2 - 1 = 3.
    vmta = String(StringDsc(name.pointer + slash + 1, name.length - slash - 1));
}

// ------------------------------------------------------------------- worker

SmtpOutThread::SmtpOutThread(WorkerPool* pool)
    : QueueWorker(String(SSTR("SMTP-out")), pool),
      _socket(new Socket()),
      _channel(_socket),
      _sender(nullptr),
      _agent(nullptr),
      _logSink(gMainLog.getTraceSink()),
      _traced(false),
      _logConnections(false),
      _logCommands(false),
      _logResolution(false),
      _logData(false),
      _interruptionPending(false)
{
    String prefix;
    Format(prefix, "(out %d)", static_cast<int>(getId()));
    // Without a main log sink _workerSink stays null, and so do the traces that work and
    // assignWork derive from it.
    if (_logSink)
        _workerSink = new PrefixingTraceSink(prefix, _logSink);
    // The agent keeps working through the sender, so the sender is made first and deleted last.
    _sender = new SMTPSender(_channel, this);
    _agent = new DeliveryAgent(*_sender, this);
}

SmtpOutThread::~SmtpOutThread()
{
    delete _agent;
    delete _sender;
}

Ptr<Worker> SmtpOutThread::New(WorkerPool* pool)
{
    return Ptr<Worker>(new SmtpOutThread(pool));
}

Resources SmtpOutThread::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r += FileHandle::getMaxResources();
    r += TcpSocket::getMaxResources();
    return r;
}

void SmtpOutThread::writeWorkerLog(const StringDsc& text) const
{
    if (_workerSink)
        _workerSink->write(text);
}

// Unlike writeWorkerLog, this writes without the "(out N)" prefix, so the text has to name its
// queue or host itself.
void SmtpOutThread::writeLog(const StringDsc& text) const
{
    if (_logSink)
        _logSink->write(text);
}

String SmtpOutThread::queueName() const
{
    return _queue ? _queue->getQueueName() : String();
}

void SmtpOutThread::assignWork(Ptr<EmailQueue> queue, int flags, Ptr<Object const> mailHosts)
{
    {
        Monitor::Synchronizer sync(*this);
        // The cast gives null for a null argument as well as for an object of another type, and
        // both are refused before a queue is set.
        _mailHosts = Ptr<MailhostList const>(dynamic_cast<const MailhostList*>(mailHosts.get()));
        if (!_mailHosts)
            throw IllegalArgumentException(SSTR("SMTP-out work without mail hosts"));
        // One configuration object serves the whole work: the reader gets it here, and work takes
        // the pattern list from it.
        _config = OvConfig::getCurrent();
        _queue = queue;
        _settings = queue->getQueueSettings();
        try {
            _reader.open(queue, _config);
        } catch (...) {
            // If the reader cannot be opened, the worker must look idle again, since getState and
            // the interruption calls go by _queue. The thread is not signalled in this case.
            _queue = nullptr;
            _mailHosts = nullptr;
            _config = nullptr;
            throw;
        }
        // Each level switches on the ones below it: data logging implies command logging, which
        // implies connection logging. With only logData set, all three are on.
        _logData = _settings.logData.value || (flags & QueueFlagLogData);
        _logCommands = _settings.logCommands.value || (flags & QueueFlagLogCommands) || _logData;
        _logConnections = _settings.logConnections.value || _logCommands;
        _logResolution = _settings.logResolution.value || (flags & QueueFlagLogResolution);
        // Only the flags of this request count here. Command logging switched on by the queue's
        // settings leaves _traced false.
        _traced = (flags & (QueueFlagLogCommands | QueueFlagLogData)) != 0;
        // Set for each work, also to null, because the socket is reused and would otherwise go on
        // tracing for the next queue.
        _socket->setDataTrace(_logData ? _workerSink : Ptr<TraceSink>());
        _interruptionPending = false;
    }
    // Signalled last, because work reads the settings and log switches without the monitor.
    signalWork();
}

void SmtpOutThread::work()
{
    _channel.setCommandTrace(_logCommands ? _workerSink : Ptr<TraceSink>());
    _channel.setConnectionTrace(_logConnections ? _workerSink : Ptr<TraceSink>());
    _sender->setGreetingTimeout(timeoutMilliseconds(_settings.smtpGreetingTimeout.value));
    _sender->setDataBlockTimeout(timeoutMilliseconds(_settings.dataSendTimeout.value));
    _sender->setDataTerminationTimeout(timeoutMilliseconds(_settings.smtpDataTerminationTimeout.value));
    _sender->setCommandTimeout(timeoutMilliseconds(_settings.smtpDefaultTimeout.value));
    // An empty list name means no rules, and notifyReply then returns at once.
    _replyRules = _settings.smtpPatternList.value.isEmpty()
                      ? Ptr<SmtpPatternList const>()
                      : Ptr<SmtpPatternList const>(_config->getSmtpPatternList(_settings.smtpPatternList.value));
    String name = queueName();
    try {
        if (_logConnections) {
            String line(SSTR("starting "));
            line.append(name);
            writeWorkerLog(line);
        }
        // The sender outlives a single work, so each option is assigned again even when it is off
        // or empty. An option left out here would keep the value of the previous queue,
        // credentials included.
        _sender->setIgnore8bitmime(_settings.ignore8BitMime.value);
        _sender->setIgnoreChunking(_settings.ignoreChunking.value);
        _sender->setUseStartTls(_settings.useStartTls.value);
        _sender->setRequireStartTls(_settings.requireStartTls.value);
        _sender->setVerifyTlsPeer(_settings.verifyStartTlsPeer.value);
        _sender->setCredentials(_settings.authUsername.value, _settings.authPassword.value);
        _sender->setUseUnencryptedPlainAuth(_settings.useUnencryptedPlainAuth.value);
        _sender->setAlwaysSendEhloAfterAuth(_settings.alwaysSendEhloAfterAuth.value);
        _sender->setMaxRecipientFailures(_settings.maxErrorsPerConnection.value);
        _sender->set421MeansServiceUnavailable(_settings.smtp421MeansMxUnavailable.value);
        _sender->set553MeansInvalidMailbox(_settings.smtp553MeansInvalidMailbox.value);
        _sender->setAssumeDeliveryUponDataTerminationTimeout(
            _settings.assumeDeliveryUponDataTerminationTimeout.value);

        _options.connectTimeout = _settings.connectTimeout.value;
        // With a route set, the name that was resolved is the route and not the recipients'
        // domain, so a DNS error says nothing final about the domain.
        _options.dnsErrorsPermanent = _settings.route.value.isEmpty();
        _options.bounceUpon5xxGreeting = _settings.bounceUpon5xxGreeting.value;
        _options.maxRcptPerMessage = _settings.maxRcptPerMessage.value;
        _options.maxMsgPerConnection = _settings.maxMsgPerConnection.value;
        _options.tracedConnection = _traced;
        _options.defaultPort = _settings.defaultSmtpPort.value;
        _options.connectionAttempts = _settings.mxConnectionAttempts.value;
        _options.bounceUponNoMx = _settings.bounceUponNoMx.value;
        _options.expiryCheckInterval = _settings.checkExpirationEvery.value;

        _agent->deliverEmail(_reader, _mailHosts, _options);
    } catch (...) {
        // The done line is written on failure too, so that it still pairs with the starting line.
        // The exception goes on to the caller after the cleanup.
        if (_logConnections) {
            String line(SSTR("done "));
            line.append(name);
            writeWorkerLog(line);
        }
        cleanup();
        throw;
    }
    if (_logConnections) {
        String line(SSTR("done "));
        line.append(name);
        writeWorkerLog(line);
    }
    cleanup();
}

void SmtpOutThread::releaseLeases()
{
    cleanup();
}

void SmtpOutThread::cleanup()
{
    _config = nullptr;
    // Aborted rather than closed: the sender's close first checks for a parked interruption and
    // could throw out of the cleanup.
    if (_sender->isConnected())
        _sender->abortConnection();
    try {
        _reader.close();
    } catch (const std::exception& e) {
        // A failure to close is only logged. Thrown from here, it would replace the exception that
        // work is about to rethrow and would leave _queue set.
        String line(SSTR("Error closing queue reader: "));
        line.append(exceptionText(e));
        writeLog(line);
    }
    // The monitor is taken only now, after the connection and the reader are done with. Clearing
    // the queue and both kinds of interruption under it keeps a late
    // interruptForHigherPriorityWork from hitting the next work.
    Monitor::Synchronizer sync(*this);
    _queue = nullptr;
    _mailHosts = nullptr;
    _interruptionPending = false;
    // A preemption that arrived after the last blocking call has nothing
    // left to stop; it must not strike the next work.
    Thread::interrupted();
}

void SmtpOutThread::interrupt()
{
    Monitor::Synchronizer sync(*this);
    // Under the sender's lock, so that the sender cannot mark the end of the
    // data between the test and the interruption (see beginFinalReply).
    Monitor::Synchronizer transfer(*_sender);
    // Once the message data is complete, the interruption is parked whatever the settings say:
    // breaking off before the final reply would leave open whether the peer took the message, and
    // a retry could deliver it twice. During the content, allowCancelDuringTransfer decides. An
    // idle worker has no queue and is interrupted directly.
    if (_queue && (_sender->awaitingFinalReply() ||
                   (!_settings.allowCancelDuringTransfer.value && _sender->inContent()))) {
        _interruptionPending = true;
        return;
    }
    Thread::interrupt();
}

void SmtpOutThread::interruptForHigherPriorityWork()
{
    Ptr<EmailQueue> queue;
    {
        Monitor::Synchronizer sync(*this);
        // Without a queue the work has ended: the worker is on its way back
        // to the pool and there is nothing to give up.
        if (!_queue)
            return;
        Monitor::Synchronizer transfer(*_sender);
        // The same test as in interrupt, but with the setting for priority work. A parked
        // interruption does not signal the queue.
        if (_sender->awaitingFinalReply() ||
            (_sender->inContent() && !_settings.allowPriorityInterruptionDuringTransfer.value)) {
            _interruptionPending = true;
            return;
        }
        // This reference keeps the queue usable after the monitors are released, when cleanup may
        // already have cleared _queue. The queue is signalled outside both monitors, so its code
        // does not run under the worker's locks.
        queue = _queue;
        // Under both monitors, so that cleanup cannot end the work and the
        // sender cannot mark the end of the data between the check and the
        // interruption.
        Thread::interrupt();
    }
    queue->signalWorkerInterrupted();
}

void SmtpOutThread::checkForPendingInterruption()
{
    {
        Monitor::Synchronizer sync(*this);
        if (!_interruptionPending)
            return;
        // Cleared before the throw, so one parked request raises one exception.
        _interruptionPending = false;
    }
    // Called on the worker's own thread: the interruption takes effect here.
    throw InterruptedException(SSTR("InterruptedException"));
}

bool SmtpOutThread::isInterruptionPending() const
{
    Monitor::Synchronizer sync(*this);
    return _interruptionPending;
}

bool SmtpOutThread::queueNameMatches(const StringDsc& name) const
{
    Monitor::Synchronizer sync(*this);
    if (!_queue)
        return false;
    String domain, vmta, queueDomain, queueVmta;
    parseQueueName(domain, vmta, name);
    parseQueueName(queueDomain, queueVmta, _queue->getQueueName());
    try {
        DomainPattern pattern(domain);
        if (!pattern.matches(queueDomain))
            return false;
    } catch (const Exception&) {
        // A name that is not a valid pattern counts as no match, so the caller gets false instead
        // of an exception.
        return false;
    }
    return vmta == SSTR("*") || vmta == queueVmta;
}

bool SmtpOutThread::interruptIfMatching(const StringDsc& name)
{
    if (!queueNameMatches(name))
        return false;
    interrupt();
    // True means that the interruption was requested; it may still be parked until the current
    // message is done.
    return true;
}

// Empty for an idle worker, otherwise the queue name, a space and the sender's state. The monitor
// keeps cleanup from clearing the queue between the test and its use.
String SmtpOutThread::getState() const
{
    Monitor::Synchronizer sync(*this);
    if (!_queue)
        return String();
    String state = _queue->getQueueName();
    state.append(SSTR(" "));
    state.append(_sender->getState());
    return state;
}

void SmtpOutThread::logIfInterestingConnectError(const IOException& failure, const SMTPHost& from,
                                                 const SMTPHost& to)
{
    // These everyday network failures are left out of the log, or an unreachable host would fill
    // it with one line per attempt.
    switch (failure.getStatus()) {
    case 110:  // timed out
    case 111:  // refused
    case 104:  // reset by peer
    case 113:  // no route to host
    case 101:  // network unreachable
        return;
    default:
        break;
    }
    // With connection logging on, the channel has its own connection trace, so no extra line is
    // written.
    if (_logConnections)
        return;
    String line(SSTR("Error connecting from "));
    line.append(from.toString());
    line.append(SSTR(" to "));
    line.append(to.toString());
    line.append(SSTR(" for "));
    line.append(queueName());
    line.append(SSTR(": "));
    line.append(failure.toString());
    writeLog(line);
}

// ------------------------------------------------------------------- sender

void SmtpOutThread::SMTPSender::send(const Ptr<OutboundEmail>& email)
{
    // The gap between two messages is where a parked interruption can take effect: the previous
    // message is finished and this one has not begun.
    _worker->checkForPendingInterruption();
    SMTPEmailSender::send(email);
}

void SmtpOutThread::SMTPSender::close()
{
    // If this throws, the orderly close is skipped and the connection stays open until cleanup
    // aborts it.
    _worker->checkForPendingInterruption();
    SMTPEmailSender::close();
}

void SmtpOutThread::SMTPSender::addToStats(int recipients, int messages, int bytes)
{
    gTrafficStats.addOutbound(recipients, messages, bytes);
}

void SmtpOutThread::SMTPSender::notifyReply(const StringDsc& reply)
{
    const Ptr<SmtpPatternList const>& rules = _worker->_replyRules;
    if (!rules)
        return;
    // The result is a set of bits that can be combined: 1 and 2 change the backoff, 4 bounces the
    // queue and 8 skips the mail host. For 5, the backoff is set and then the bounce is thrown;
    // for 12, the bounce is thrown and the skip is never reached.
    int modes = rules->match(reply);
    SMTPHost remote = getRemoteHost();
    if (modes & 3) {
        String reason;
        reason.appendQuoted(reply);
        reason.append(SSTR(" received from "));
        reason.append(remote.toString());
        reason.append(SSTR(" matching /"));
        reason.append(rules->getModeRuleMatching(reply));
        reason.append(SSTR("/"));
        // Bit 1 sets the backoff and bit 2 alone clears it; with both, bit 1 wins. This comes
        // before the throws below, which would otherwise skip it.
        if (_worker->_queue)
            _worker->_queue->setBackoff((modes & 1) != 0, CString(reason.c_str(), reason.length));
    }
    bool log = _worker->_logCommands || _worker->_logConnections;
    if (modes & 4) {
        if (log)
            _worker->writeWorkerLog(SSTR("reply matches bounce-queue smtp-pattern-list rule"));
        throw BounceQueueException(reply, remote);
    }
    if (modes & 8) {
        if (log)
            _worker->writeWorkerLog(SSTR("reply matches skip-mx smtp-pattern-list rule"));
        throw SkipMxException(reply, remote);
    }
}

void SmtpOutThread::SMTPSender::handleExceptionInContent(const Ptr<OutboundEmail>& email,
                                                         const IOException& failure, bool maskedGreeting)
{
    const QueueSettings& settings = _worker->_settings;
    SMTPHost remote = getRemoteHost();
    if (settings.logTransferFailures.value) {
        String line(SSTR("Connection failed during content transmission for recipient(s) at "));
        line.append(_worker->queueName());
        line.append(SSTR(" to "));
        line.append(remote.toString());
        line.append(SSTR(": "));
        line.append(failure.toString());
        if (maskedGreeting)
            line.append(SSTR("; PIX firewall detected"));
        _worker->writeLog(line);
    }
    // The PIX setting counts only when the greeting was masked, while the general one applies to
    // any transfer failure. With neither in force the email is not failed here.
    if (settings.bounceUponTransferFailure.value || (maskedGreeting && settings.bounceUponPixTransferFailure.value))
        email->failDelivery(ReportData(0x05040201u, remote.toString(), StringDsc()));
}

// ----------------------------------------------------------- debug command

bool ShowMxConnectionLimits::Execute(String& output, const ArgList&) const
{
    output = SmtpOutPermits::getInstance()->dbgDump();
    return true;
}

ShowMxConnectionLimits gShowMxConnectionLimits;
