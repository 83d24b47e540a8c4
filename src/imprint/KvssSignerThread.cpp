/*
 * Works through one queue per assignment, having its messages signed over a single KVSS connection
 * that is replaced when a message fails and more are waiting. work() reads the assignment, opens
 * the queue and a session, and hands the messages to sign() one by one. sign() settles a failed
 * delivery itself and rethrows, so that work() knows the session can't be kept. Signed and failed
 * messages alike are committed to the reader. Expired mail is bounced at the end, also when no
 * connection could be made.
 */
#include "imprint/KvssSignerThread.h"

#include "config/MtaInfo.h"
#include "config/OvConfig.h"
#include "delivery/ConcreteOutboundEmail.h"
#include "delivery/ConcreteQueueReader.h"
#include "delivery/DeliveryThread.h"
#include "imprint/KvssSigner.h"
#include "lang/Exception.h"
#include "runtime/EmailQueue.h"
#include "runtime/TrafficStats.h"

namespace {

constexpr unsigned kPermanent = 0x05030002u;  // 5.3.0 variant 2
constexpr unsigned kTransient = 0x04030002u;  // 4.3.0 variant 2

}  // namespace

KvssSignerThread::KvssSignerThread(WorkerPool* pool)
    : ImprintingWorker("KvssSigner", pool, "(kvss %d)", "signing", kPermanent, kTransient)
{
}

KvssSignerThread::~KvssSignerThread() = default;

Ptr<Worker> KvssSignerThread::New(WorkerPool* pool)
{
    return Ptr<Worker>(new KvssSignerThread(pool));
}

// Flags only switch logging on, never off. Data logging is settled first because it brings message
// logging with it: QueueFlagLogData alone turns on both.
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
        // Returns only when the thread wasn't interrupted; the rethrow then makes work() give up
        // on this run.
        connectFailed(e, "KVSS", logData || settings.logMessages.value);
        throw;
    }
}

void KvssSignerThread::sign(Ptr<OutboundEmail> email, Ptr<Object> session, const QueueSettings& settings)
{
    ConcreteOutboundEmail* concrete = concreteEmail(*email);
    // The delivery has been failed already and nothing was sent, so returning normally keeps the
    // session in use.
    if (!concrete)
        return;
    const bool logMessages = settings.logMessages.value;
    try {
        KvssSigner signer(Ptr<KvssSession>(session), clientText());
        concrete->imprint(signer, _trace.ownIf(logMessages));
        if (logMessages)
            _trace.write(SSTR("signing succeeded"), true);
        // Counted only once imprint() has returned; a failure there skips this.
        gTrafficStats.addKvssSigned();
    } catch (const IOException& e) {
        failMessage(*email, e, settings.kvssErrorsPermanent.value, logMessages);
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
        // Settings come from the virtual MTA when the reader has one, otherwise from the global
        // configuration.
        Ptr<KvssConfig const> kvss =
            vmta ? Ptr<KvssConfig const>(vmta->getKvssConfig()) : Ptr<KvssConfig const>(config->getKvssConfig());
        Ptr<KvssSession> session;
        // QUIT and the closing, traced with the data.
        auto closeSession = [&] {
            session->close();
            session = nullptr;
            if (logData)
                _trace.write(SSTR("closed connection to KVSS"), true);
        };
        try {
            session = newSession(settings, kvss);
            while (Ptr<OutboundEmail> email = getEmail(reader, 1)) {
                bool failed = false;
                try {
                    sign(email, session, settings);
                } catch (const InterruptedException&) {
                    // sign() has already failed the delivery, so the message is committed with
                    // that result before the interruption ends the run.
                    reader.commit(email);
                    throw;
                } catch (const IOException&) {
                    failed = true;
                }
                reader.commit(email);
                // A new session is worth opening only if more mail waits; after a failure on the
                // last message the old one is just closed below.
                if (failed && reader.hasMoreMessages()) {
                    // A failed exchange may leave the conversation out of step.
                    closeSession();
                    session = newSession(settings, kvss);
                }
                Thread::checkForInterruption();
            }
            closeSession();
            reader.bounceExpired(ReportData::orvnDiag(kExpired, SSTR("expired while waiting to be kvss-signed")),
                                 nullptr);
        } catch (const IOException& e) {
            // Dropped without QUIT.
            session = nullptr;
            // Expired mail is bounced with the error that stopped the run, which says more than
            // the plain expiry text.
            reader.bounceExpired(ReportData::orvnDiag(kTransient, e.toString()), nullptr);
        }
        reader.close();
    } catch (...) {
        _trace.closeReader(reader);
        // Cleared on both ways out, so the worker doesn't keep reporting a queue it has left.
        _assignment.clear();
        throw;
    }
    _assignment.clear();
}
