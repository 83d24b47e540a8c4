/*
 * Runs inbound SMTP sessions on pooled workers and gives the session engine its settings,
 * authentication checks and links to spool, queues, statistics, accounting and connection slots.
 * work() calls serve(), which fixes one configuration snapshot, sets the traces, accepts the
 * connection and hands it to the processor; work() then turns an escaping exception into a close,
 * an abort or a 451 reply. The verifiers take in the message text and look up names through a
 * blocking, recording resolver. The client address and the two interruption flags are used across
 * threads and guarded by the worker's monitor.
 */
#include "smtp/SmtpInThread.h"

#include <mutex>
#include <utility>

#include "acct/AccountingOutputs.h"
#include "config/ResourceLender.h"
#include "config/VirtualMta.h"
#include "dk/DKIMVerifier.h"
#include "dk/DomainKeyVerifier.h"
#include "dk/PRAExtractor.h"
#include "dk/SenderIdChecker.h"
#include "dns/AsyncToSyncResolver.h"
#include "dns/Resolver.h"
#include "io/PrefixingTraceSink.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lib/status.h"
#include "queue/ColdVmtaRerouter.h"
#include "queue/Queues.h"
#include "runtime/TrafficStats.h"
#include "runtime/ov.h"
#include "spool/ov_spool.h"

namespace {

Ptr<TraceSink> logSink() { return Ptr<TraceSink>(gMainLog.getTraceSink()); }

std::once_flag gNoResolverOnce;

// The blocking resolver chain of one content verifier: the process's
// resolver, a blocking adapter and a recorder of the answers.
class ResolvingVerifier : public AuthVerifier {
public:
    explicit ResolvingVerifier(const Ptr<Resolver>& resolver)
        : _resolver(resolver), _sync(*_resolver), _recorder(_sync), _failed(false)
    {
    }
    void write(const StringDsc& text) override
    {
        guarded([&] { input().write(text); });
    }
    void writeln(const StringDsc& text) override
    {
        // Text and line end go in one guarded step, so a failure on the text also drops its CRLF.
        guarded([&] {
            input().write(text);
            input().write(SSTR("\r\n"));
        });
    }

protected:
    // Where the message's lines go.
    virtual OutputStream& input() = 0;
    // A failure of the verifier's machinery (not a verdict) is logged and
    // ends in a temporary error; the message is still taken.
    template <class F>
    void guarded(F f)
    {
        // After the first failure nothing more reaches the verifier, which the exception may have
        // left half way through its work. It also limits the log to one line per verifier.
        if (_failed)
            return;
        try {
            f();
        } catch (const std::exception& e) {
            noteFailure(e);
        }
    }
    void noteFailure(const std::exception& e)
    {
        _failed = true;
        _failure = exceptionText(e);
        String line("Message verification failed: ");
        line.append(_failure);
        logSink()->write(line);
    }
    // getResults() returns a list, so checks that yield a single result wrap it here.
    static Ptr<LinkedList> listOf(const Ptr<AuthResult>& result)
    {
        Ptr<LinkedList> list(new LinkedList());
        list->addLast(Ptr<Object>(result));
        return list;
    }
    // The result carries only the fixed text "internal error"; the exception's own text goes to
    // the log.
    Ptr<LinkedList> failureResult(const char* method)
    {
        return listOf(Ptr<AuthResult>(new AuthResult(CString(method), AuthResult::TempError, SSTR("internal error"))));
    }

    // Declaration order matters: the adapter is built on *_resolver and the recorder on the
    // adapter, and destruction runs the other way round. The pointer is dereferenced at once, so
    // it must not be null.
    Ptr<Resolver> _resolver;
    dns::AsyncToSyncResolver _sync;
    dns::RecordingSyncResolver _recorder;
    // Set once and never cleared, so a verifier object is good for one message.
    bool _failed;
    String _failure;
};

// A verifier that reads the message as a stream of type V built on the
// recorder.
template <class V>
class StreamVerifier : public ResolvingVerifier {
public:
    // The base class is complete before _verifier is built, so the recorder handed to V already
    // exists and also outlives it.
    explicit StreamVerifier(const Ptr<Resolver>& resolver) : ResolvingVerifier(resolver), _verifier(_recorder) {}

protected:
    OutputStream& input() override { return _verifier; }

    V _verifier;
};

class DkimVerifier : public StreamVerifier<DKIMVerifier> {
public:
    DkimVerifier(const Ptr<Resolver>& resolver, bool trace) : StreamVerifier(resolver)
    {
        // DKIM tracing is switched on inside the verifier, before any text arrives; the other two
        // verifiers attach the recorder's answers to their result instead.
        _verifier.setTrace(trace);
    }
    Ptr<LinkedList> getResults() override
    {
        Ptr<LinkedList> results;
        // The lambda runs at once, or not at all if an earlier write failed; results is then still
        // null, hence the test of _failed before it is returned.
        guarded([&] { results = _verifier.getResults(); });
        return _failed ? failureResult("dkim") : results;
    }
};

class DkVerifier : public StreamVerifier<DomainKeyVerifier> {
public:
    DkVerifier(const Ptr<Resolver>& resolver, bool trace) : StreamVerifier(resolver), _trace(trace) {}
    Ptr<LinkedList> getResults() override
    {
        Ptr<AuthResult> result;
        guarded([&] { result = _verifier.getResult(); });
        // Must come before result is used: after a failure it can still be null, and setTraceInfo
        // would be called on nothing.
        if (_failed)
            return failureResult("domainkeys");
        // Read after getResult(), so that lookups made during that call are in the record too.
        if (_trace)
            result->setTraceInfo(_recorder.getRecord());
        return listOf(result);
    }

private:
    bool _trace;
};

// The purported responsible address of the message and the Sender ID check
// of its "pra" scope.
class PraVerifier : public ResolvingVerifier {
public:
    PraVerifier(const Ptr<Resolver>& resolver, const StringDsc& hostName, const CString& bestGuess,
                IpAddress client, bool trace)
        : ResolvingVerifier(resolver), _checker(_recorder, hostName), _client(client), _trace(trace)
    {
        _checker.setSpfV1Fallback(true);
        _checker.setBestGuess(bestGuess);
    }
    Ptr<LinkedList> getResults() override
    {
        Ptr<AuthResult> result;
        guarded([&] {
            // The address is known only once the message has been fed through write(), so the
            // whole check waits until the results are asked for.
            String pra = _extractor.getPRA();
            // Without an address there is nothing to check: the verdict is a permanent error,
            // reached without calling the checker and without trace information.
            if (pra.isEmpty()) {
                result = new AuthResult(SSTR("pra"), AuthResult::PermError, SSTR("unable to determine PRA"));
                return;
            }
            Ptr<SenderIdAuthResult> checked = _checker.checkHost(SSTR("pra"), _client, pra);
            checked->addProperty(AuthResult::Header, _extractor.getHeader(), pra);
            if (_trace)
                checked->setTraceInfo(_recorder.getRecord());
            result = checked;
        });
        if (_failed)
            return failureResult("pra");
        return listOf(result);
    }

protected:
    OutputStream& input() override { return _extractor; }

private:
    PRAExtractor _extractor;
    SenderIdChecker _checker;
    IpAddress _client;
    bool _trace;
};

// The running resolver; null (logged once) when there is none.
Ptr<Resolver> verifierResolver()
{
    Ptr<Resolver> resolver = Resolver::getInstance();
    if (!resolver) {
        std::call_once(gNoResolverOnce, [] {
            logSink()->write(SSTR("Message authentication checks requested but no resolver is running; "
                                  "no Authentication-Results header is added"));
        });
    }
    return resolver;
}

constexpr uint32_t kNoClient = 0xFFFFFFFFu;
// Ten minutes (600000 / 1000 / 60), set separately as the read and the write timeout.
constexpr int kSessionTimeoutMs = 600000;

}  // namespace

// ---------------------------------------------------------------- settings

Ptr<SmtpInThread::SmtpConfig> SmtpInThread::SmtpConfig::make(Ptr<const OvConfig> snapshot, const StringDsc& source,
                                                             IpAddress client)
{
    // The snapshot is stored beside the settings taken from it, so later lookups by name or domain
    // are answered by the same configuration. It must not be null.
    return Ptr<SmtpConfig>(new SmtpConfig(snapshot->getSourceSettings(source, client), snapshot));
}

Ptr<PatternList const> SmtpInThread::SmtpConfig::getPatternList() const
{
    // An empty name means no list is set; null is returned without a lookup.
    if (patternList.value.isEmpty())
        return nullptr;
    return _snapshot->getPatternList(patternList.value);
}

Ptr<RewriteList const> SmtpInThread::SmtpConfig::getRewriteList() const
{
    if (rewriteList.value.isEmpty())
        return nullptr;
    return _snapshot->getRewriteList(rewriteList.value);
}

Ptr<SmtpProcessor::Config const> SmtpInThread::SmtpConfig::getAuthConfig(const StringDsc& source,
                                                                         IpAddress client) const
{
    // Uses this object's own snapshot, not the current configuration, so a change of source during
    // a session cannot mix two configurations.
    return make(_snapshot, source, client);
}

Ptr<Object> SmtpInThread::SmtpConfig::checkMfrom(const StringDsc& identity, IpAddress client) const
{
    Ptr<Resolver> resolver = verifierResolver();
    if (!resolver)
        return nullptr;
    dns::AsyncToSyncResolver sync(*resolver);
    dns::RecordingSyncResolver recorder(sync);
    SenderIdChecker checker(recorder, _snapshot->getHostName());
    checker.setSpfV1Fallback(true);
    checker.setBestGuess(checkMfromInboundBestGuess.value);
    Ptr<SenderIdAuthResult> result;
    try {
        result = checker.checkHost(SSTR("mfrom"), client, String(identity));
    } catch (const InterruptedIOException&) {
        // Caught ahead of std::exception on purpose: an interruption has to end the session
        // through work(), not be logged as a fault and turned into a temporary error.
        throw;
    } catch (const std::exception& e) {
        // A fault of the machinery, not a verdict: logged, and a temporary
        // error like a failed lookup.
        String line(SSTR("Sender-Id/SPF check failed: "));
        line.append(exceptionText(e));
        logSink()->write(line);
        result = new SenderIdAuthResult(SSTR("mfrom"), AuthResult::TempError, SSTR("internal error"),
                                        SenderIdChecker::TempError);
    }
    // Applies to the error result as well, so the trace shows the answers recorded before the
    // failure.
    if (traceMfromCheck.value)
        result->setTraceInfo(recorder.getRecord());
    return Ptr<Object>(result);
}

AuthVerifier* SmtpInThread::SmtpConfig::newDomainKeysVerifier() const
{
    Ptr<Resolver> resolver = verifierResolver();
    return resolver ? new DkVerifier(resolver, traceDomainkeysCheck.value) : nullptr;
}

AuthVerifier* SmtpInThread::SmtpConfig::newDkimVerifier() const
{
    // A null return, when no resolver runs, means the check yields no verifier; the object is
    // otherwise new on each call.
    Ptr<Resolver> resolver = verifierResolver();
    return resolver ? new DkimVerifier(resolver, traceDkimCheck.value) : nullptr;
}

AuthVerifier* SmtpInThread::SmtpConfig::newPraVerifier(IpAddress client) const
{
    Ptr<Resolver> resolver = verifierResolver();
    return resolver ? new PraVerifier(resolver, _snapshot->getHostName(), checkPraInboundBestGuess.value, client,
                                      tracePraCheck.value)
                    : nullptr;
}

// ------------------------------------------------------------------- hooks

Ptr<::Message> SmtpInThread::Processor::newSpoolFile() const { return gSpool.newMessage(0); }

void SmtpInThread::Processor::addToStats(const MessageTraffic& traffic) { gTrafficStats.addInbound(traffic); }

Ptr<RecipientVisitor> SmtpInThread::Processor::newRecipientVisitor()
{
    return Ptr<RecipientVisitor>(ColdVmtaRerouter::getVisitor());
}

void SmtpInThread::Processor::writeAccounting(Ptr<XmlTree> tree)
{
    // Dereferences the worker's snapshot, which is set from the start of serve() until the end of
    // work(); this hook must not run outside that span.
    acctout::writeReceipt(tree, *_worker._snapshot);
}

void SmtpInThread::Processor::enterInQueues(List<Recipient>& recipients)
{
    try {
        Queues::enter(recipients, _worker._snapshot, 0);
    } catch (const RuntimeException& e) {
        // A queue failure becomes a 4xx reply, which tells the client to keep the message and try
        // again later.
        throw TransientSystemFailure(SSTR("451 4.3.0"), e.getMessage());
    }
}

Ptr<Object> SmtpInThread::Processor::getLease(const StringDsc& group)
{
    return SmtpInLimits::getInstance()->getLease(group);
}

void SmtpInThread::Processor::returnLease(Ptr<Object> lease) { SmtpInLimits::getInstance()->returnLease(lease); }

// ------------------------------------------------------------------ worker

SmtpInThread::SmtpInThread(WorkerPool* pool)
    : TcpWorker(String("SMTP-in"), pool),
      _interruptPending(false),
      _interruptionAllowed(true),
      _logTrace(logSink()),
      _smtpSocket(nullptr),
      _clientAddress(kNoClient),
      _processor(nullptr)
{
    // A worker with id 7 gets the prefix "(in 7)" on its connection, command and data traces,
    // which keeps sessions apart in the shared log.
    String prefix;
    Format(prefix, "(in %d)", static_cast<int>(getId()));
    _connectionTrace = Ptr<TraceSink>(new PrefixingTraceSink(prefix, _logTrace));
    // The chain is built once around the inherited handle and reused for each connection: socket,
    // then SMTP socket, then processor, each needing the one before.
    _socket = Ptr<Socket>(new Socket(&_handle));
    _smtpSocket = new SMTPSocket(_socket);
    _processor = new Processor(*this, *_smtpSocket, _writer, _logTrace);
}

SmtpInThread::~SmtpInThread()
{
    // The processor goes first because it was built on *_smtpSocket.
    delete _processor;
    delete _smtpSocket;
}

Ptr<Worker> SmtpInThread::New(WorkerPool* pool) { return Ptr<Worker>(new SmtpInThread(pool)); }

Resources SmtpInThread::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r.AddFileHandles(2);  // the spool file and the connection
    return r;
}

// While interruption is not allowed, the request is only noted; several requests in that time
// merge into one.
void SmtpInThread::interrupt()
{
    Monitor::Synchronizer sync(*this);
    if (_interruptionAllowed)
        Thread::interrupt();
    else
        _interruptPending = true;
}

void SmtpInThread::allowInterruption(bool allowed)
{
    bool pending;
    {
        Monitor::Synchronizer sync(*this);
        pending = _interruptPending;
        _interruptionAllowed = allowed;
        _interruptPending = false;
    }
    // Delivered after the locked block through interrupt(), which looks at the new state. If this
    // call allowed interruption, the thread is interrupted now; if it disallowed it again,
    // interrupt() just sets the pending flag once more, so the request is not lost.
    if (pending)
        interrupt();
}

String SmtpInThread::getState() const { return _processor->getState(); }

bool SmtpInThread::interruptIfMatching(const StringDsc& range)
{
    {
        Monitor::Synchronizer sync(*this);
        if (_clientAddress == kNoClient || !rangeContains(range, IpAddress(_clientAddress)))
            return false;
    }
    interrupt();
    // True means the address matched; the interruption itself may still be pending.
    return true;
}

void SmtpInThread::work()
{
    // The listener's count of the client's connections, dropped however the
    // session ends.
    const Ptr<Object> lease(std::move(_lease));
    // Taken before serving, so that the error log can name the client even after the connection
    // has broken.
    IpAddress client = _handle.getRemoteAddress();
    try {
        serve();
    } catch (const IOException& e) {
        // A broken, timed-out or interrupted connection. After an over-long
        // line the engine has sent its reply and drained the input: an
        // orderly close keeps the reply from being reset away.
        try {
            if (e.getStatus() == StatusLineTooLong)
                _smtpSocket->close();
            else
                _smtpSocket->abort();
        } catch (const IOException&) {
            // If the orderly close fails in its turn, the connection is dropped hard.
            _smtpSocket->abort();
        }
    } catch (const std::exception& e) {
        // A fault in one session (an Error too) ends only that connection,
        // with a reply: the engine has given up the message already.
        String line(SSTR("SMTP connection from "));
        line.append(client.toString()).append(SSTR(" ended by an unexpected error: "));
        line.append(SmtpSessionBase::loggable(exceptionText(e)));
        _logTrace->write(line);
        try {
            _smtpSocket->sendCommand(SSTR("451 4.3.0 local error in processing"));
            _smtpSocket->flush();
            _smtpSocket->close();
        } catch (const IOException&) {
            _smtpSocket->abort();
        }
    }
    {
        // From here interruptIfMatching() answers false until the next connection is accepted.
        Monitor::Synchronizer sync(*this);
        _clientAddress = kNoClient;
    }
    // An idle worker should not keep an outdated configuration alive.
    _snapshot = nullptr;
}

void SmtpInThread::serve()
{
    // Set before anything else, because the settings below and the accounting and queue hooks read
    // it.
    _snapshot = OvConfig::getCurrent();
    Ptr<SmtpConfig> settings = SmtpConfig::make(_snapshot, _sourceName, _handle.getRemoteAddress());
    // Command or data logging also turns on the connection trace. With only logData set, for
    // example, the connection and data traces are on and the command trace is off.
    bool anyLog = settings->logConnections.value || settings->logCommands.value || settings->logData.value;
    _smtpSocket->setConnectionTrace(anyLog ? _connectionTrace : nullptr);
    _smtpSocket->setCommandTrace(settings->logCommands.value ? _connectionTrace : nullptr);
    // Each trace is set for every connection, to null when off, since the sockets are reused and
    // would otherwise keep the previous session's choice.
    _socket->setDataTrace(settings->logData.value ? _connectionTrace : nullptr);
    _writer.setSyncOnClose(_snapshot->getSyncMsgCreate());
    _smtpSocket->accept();
    {
        Monitor::Synchronizer sync(*this);
        // Published under the monitor because other threads compare it in interruptIfMatching().
        _clientAddress = _smtpSocket->getRemoteHost().address.address;
    }
    _smtpSocket->setReadTimeout(kSessionTimeoutMs);
    _smtpSocket->setWriteTimeout(kSessionTimeoutMs);
    _processor->process(Ptr<SmtpProcessor::Config const>(settings));
    // Reached only when process() returns normally; exceptions leave the closing to work().
    if (settings->resetUponQuit.value)
        _smtpSocket->abort();
    else
        _smtpSocket->close();
}

// ------------------------------------------------------ out of connections

void SmtpInThread::handleOutOfWorkers(TcpSocket& connection, const StringDsc& sourceName)
{
    IpAddress local = connection.getLocalAddress();
    String line;
    String localText = local.toString();
    Format(line, "Unable to handle incoming SMTP connection to %s:%d: out of connection slots", localText.c_str(),
           connection.getLocalPort());
    logSink()->write(line);

    // This name remains when there is no configuration yet.
    String host(SSTR("localhost"));
    if (Ptr<const OvConfig> snapshot = OvConfig::getCurrent()) {
        try {
            Ptr<SmtpConfig> settings = SmtpConfig::make(snapshot, sourceName, connection.getRemoteAddress());
            const String& name = settings->defaultVirtualMta.value;
            // The name "by-smtp-source-ip" picks the virtual MTA by the local address the client
            // connected to; another name is looked up directly. If neither finds one, the global
            // host name for that address is used.
            Ptr<VirtualMta> vmta = name.equalsIgnoreCase(SSTR("by-smtp-source-ip")) ? settings->getVmtaByAddress(local)
                                                                                     : settings->getSpecificVmta(name);
            host = vmta ? vmta->getHostname(local) : settings->getGlobalHostname(local);
        } catch (const RuntimeException&) {
            // A failure in the settings must not cost the client its reply, so the host name comes
            // straight from the snapshot.
            host = snapshot->getHostnameByAddress(local);
        }
    }
    String reply(SSTR("421 "));
    reply.append(host).append(SSTR(" out of connection slots\r\n"));
    // Written directly on the TCP connection, as no worker and so no SMTP socket is available;
    // this is why the reply brings its own CRLF.
    connection.write(reply.pointer, reply.length);
}

// --------------------------------------------------------- debug command

bool ShowSmtpInConnectionLimits::Execute(String& result, const ArgList&) const
{
    // Arguments are ignored: the dump covers the whole lender.
    result = SmtpInLimits::getInstance()->dbgDump();
    return true;
}

ShowSmtpInConnectionLimits gShowSmtpInConnectionLimits;
