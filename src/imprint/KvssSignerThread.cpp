#include "imprint/KvssSignerThread.h"

#include "config/MtaInfo.h"
#include "config/OvConfig.h"
#include "daemon/TrafficStats.h"
#include "delivery/ConcreteOutboundEmail.h"
#include "delivery/ConcreteQueueReader.h"
#include "delivery/DeliveryThread.h"
#include "imprint/KvssException.h"
#include "imprint/KvssSigner.h"
#include "io/FileHandle.h"
#include "lang/Exception.h"
#include "net/SocketException.h"
#include "net/TcpSocket.h"
#include "queue/EmailQueue.h"

namespace {

constexpr unsigned kExpired = 0x04040700u;       // 4.4.7
constexpr unsigned kInvalidEmail = 0x05000000u;  // 5.0.0
constexpr unsigned kPermanent = 0x05030002u;     // 5.3.0 variant 2
constexpr unsigned kTransient = 0x04030002u;     // 4.3.0 variant 2

}  // namespace

KvssSignerThread::KvssSignerThread(WorkerPool* pool)
    : QueueWorker(String(SSTR("KvssSigner")), pool), _trace("(kvss %d)", getId())
{
}

KvssSignerThread::~KvssSignerThread() = default;

Ptr<Worker> KvssSignerThread::New(WorkerPool* pool)
{
    return Ptr<Worker>(new KvssSignerThread(pool));
}

Resources KvssSignerThread::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r += FileHandle::getMaxResources();
    r += TcpSocket::getMaxResources();
    return r;
}

String KvssSignerThread::getState() const
{
    return _assignment.state(SSTR("signing"));
}

void KvssSignerThread::assignWork(Ptr<EmailQueue> queue, int flags, Ptr<Object const>)
{
    _assignment.set(queue, flags);
    signalWork();
}

QueueSettings KvssSignerThread::applyTraceFlags(QueueSettings settings, int flags)
{
    if (flags & QueueFlagLogData)
        settings.logData.set(true);
    if (settings.logData.value && !settings.logMessages.value)
        settings.logMessages.set(true);
    if (flags & QueueFlagLogCommands) {
        settings.logConnections.set(true);
        settings.logCommands.set(true);
    }
    if (flags & QueueFlagLogResolution)
        settings.logResolution.set(true);
    return settings;
}

String KvssSignerThread::clientText()
{
    String text("Oravane v");
    text.append(gOvVersionText);
    return text;
}

Ptr<KvssSession> KvssSignerThread::newSession(const QueueSettings& settings, Ptr<Object const> config)
{
    const bool logData = settings.logData.value;
    if (logData)
        _trace.write(SSTR("connecting to KVSS"), true);
    Ptr<KvssConfig const> kvss(config);
    if (!kvss)
        throw IllegalArgumentException(SSTR("KVSS settings expected"));
    try {
        Ptr<Socket> socket(new Socket());
        return Ptr<KvssSession>(new KvssSession(kvss, _trace.ownIf(logData), socket));
    } catch (const IOException& e) {
        if (isThreadInterruption(e))
            throw InterruptedException(SSTR("InterruptedException"));
        String text(SSTR("Error connecting to KVSS: "));
        text.append(e.toString());
        _trace.write(text, logData || settings.logMessages.value);
        if (Ptr<EmailQueue> queue = _assignment.queue())
            queue->signalError(text);
        throw;
    }
}

void KvssSignerThread::sign(Ptr<OutboundEmail> email, Ptr<Object> session, const QueueSettings& settings)
{
    ConcreteOutboundEmail* concrete = dynamic_cast<ConcreteOutboundEmail*>(email.get());
    if (!concrete) {
        _trace.write(SSTR("invalid email passed to KvssSignerThread"), false);
        email->failDelivery(ReportData::orvnDiag(kInvalidEmail, SSTR("internal error: invalid email type")));
        return;
    }
    const bool logMessages = settings.logMessages.value;
    Ptr<EmailQueue> queue = _assignment.queue();
    // Logs the error, tells the queue and fails the delivery.
    auto fail = [&](const String& text, bool permanent) {
        if (logMessages) {
            String line(SSTR("Error signing: "));
            line.append(text);
            _trace.write(line, true);
        }
        if (queue)
            queue->signalError(text);
        email->failDelivery(ReportData::orvnDiag(permanent ? kPermanent : kTransient, text));
    };
    try {
        KvssSigner signer(Ptr<KvssSession>(session), clientText());
        concrete->imprint(signer, _trace.ownIf(logMessages));
        if (logMessages)
            _trace.write(SSTR("signing succeeded"), true);
        gTrafficStats.addKvssSigned();
    } catch (const KvssException& e) {
        fail(e.toString(), e.isPermanent() || settings.kvssErrorsPermanent.value);
        throw;
    } catch (const IOException& e) {
        if (isThreadInterruption(e)) {
            if (logMessages)
                _trace.write(SSTR("Signing interrupted"), true);
            email->failDelivery(ReportData::orvnDiag(kTransient, SSTR("signing interrupted")));
            throw InterruptedException(SSTR("InterruptedException"));
        }
        fail(e.toString(), false);
        throw;
    }
}

void KvssSignerThread::work()
{
    int flags;
    Ptr<EmailQueue> queue = _assignment.get(flags);
    const QueueSettings settings = applyTraceFlags(queue->getQueueSettings(), flags);
    const bool logData = settings.logData.value;
    Ptr<OvConfig const> config = OvConfig::getCurrent();
    ConcreteQueueReader reader;
    try {
        reader.open(queue, config);
        Ptr<VirtualMta const> vmta = reader.getVirtualMta();
        Ptr<KvssConfig const> kvss =
            vmta ? Ptr<KvssConfig const>(vmta->getKvssConfig()) : Ptr<KvssConfig const>(config->getKvssConfig());
        Ptr<KvssSession> session;
        try {
            session = newSession(settings, kvss);
            while (Ptr<OutboundEmail> email = getEmail(reader, 1)) {
                bool failed = false;
                try {
                    sign(email, session, settings);
                } catch (const InterruptedException&) {
                    reader.commit(email);
                    throw;
                } catch (const IOException&) {
                    failed = true;
                }
                reader.commit(email);
                if (failed && reader.hasMoreMessages()) {
                    // A failed exchange may leave the conversation out of step.
                    session->close();
                    session = nullptr;
                    if (logData)
                        _trace.write(SSTR("closed connection to KVSS"), true);
                    session = newSession(settings, kvss);
                }
                Thread::checkForInterruption();
            }
            session->close();
            session = nullptr;
            if (logData)
                _trace.write(SSTR("closed connection to KVSS"), true);
            reader.bounceExpired(ReportData::orvnDiag(kExpired, SSTR("expired while waiting to be kvss-signed")),
                                 nullptr);
        } catch (const IOException& e) {
            // Dropped without QUIT.
            session = nullptr;
            reader.bounceExpired(ReportData::orvnDiag(kTransient, e.toString()), nullptr);
        }
        reader.close();
    } catch (...) {
        _trace.closeReader(reader);
        _assignment.clear();
        throw;
    }
    _assignment.clear();
}
