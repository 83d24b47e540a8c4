/*
 * Runs one imprinting assignment at a time: picks the configuration, gets a usable multiplexer
 * session and imprints the queue's messages one by one. The session outlives the assignment and is
 * reconfigured for the next one, or replaced if that is refused or the session has failed. Mail
 * that has waited too long is sent on without imprinting, and expired mail is bounced, even if no
 * connection could be made. The assignment and configuration are released on both the normal and
 * the failing way out.
 */
#include "imprint/VuRevirirerThread.h"

#include "config/OvConfig.h"
#include "delivery/ConcreteOutboundEmail.h"
#include "delivery/DeliveryThread.h"
#include "imprint/VuRevirirer.h"
#include "imprint/VuRevirirerException.h"
#include "lang/Exception.h"
#include "runtime/EmailQueue.h"
#include "runtime/TrafficStats.h"

namespace {

constexpr unsigned kPermanent = 0x05030001u;  // 5.3.0 variant 1
constexpr unsigned kTransient = 0x04030001u;  // 4.3.0 variant 1
constexpr int kSkipImprinting = 1;            // Queues::enter flag

}  // namespace

VuRevirirerThread::VuRevirirerThread(WorkerPool* pool)
    : ImprintingWorker("vuRevirirer", pool, "(gm %d)", "imprinting", kPermanent, kTransient)
{
}

VuRevirirerThread::~VuRevirirerThread() = default;

Ptr<Worker> VuRevirirerThread::New(WorkerPool* pool)
{
    return Ptr<Worker>(new VuRevirirerThread(pool));
}

// Works on a copy, so the queue's own settings stay as they are.
QueueSettings VuRevirirerThread::applyTraceFlags(QueueSettings settings, int flags)
{
    if (flags & QueueFlagLogCommands) {
        settings.logConnections.set(true);
        settings.logMessages.set(true);
    }
    if (flags & QueueFlagLogData)
        settings.logData.set(true);
    // Tests the setting and not the flag: data logging turned on by configuration also brings
    // connection and message logging with it.
    if (settings.logData.value) {
        if (!settings.logConnections.value)
            settings.logConnections.set(true);
        if (!settings.logMessages.value)
            settings.logMessages.set(true);
    }
    return settings;
}

bool VuRevirirerThread::needNewSession() const
{
    return !_session || _session->failed();
}

// Called before the first message and again after each one. A sound session costs only the test;
// otherwise a new connection is tried once, and false means the caller must stop taking messages.
bool VuRevirirerThread::checkSession(const QueueSettings& settings)
{
    if (!needNewSession())
        return true;
    const bool verbose = settings.logConnections.value || settings.logMessages.value;
    if (verbose)
        _trace.write(SSTR("connecting to multiplexer"), true);
    if (_session)
        _session->close();
    try {
        Ptr<Socket> socket(new Socket());
        // If the constructor throws, the assignment does not happen: _session stays null or
        // failed, so the next check tries to connect again.
        _session = new VuRevirirerSession(_config, socket);
        return true;
    } catch (const IOException& e) {
        connectFailed(e, "Goodmail multiplexer", verbose);
        return false;
    }
}

void VuRevirirerThread::imprint(Ptr<OutboundEmail> email, const QueueSettings& settings)
{
    ConcreteOutboundEmail* concrete = concreteEmail(*email);
    if (!concrete)
        return;
    const bool logMessages = settings.logMessages.value;
    try {
        // Lives for this message only; leaving the block by an exception also releases its kit
        // message while the session is still held.
        VuRevirirer imprinter(_session);
        imprinter.setTraceSink(_trace.ownIf(settings.logData.value));
        concrete->imprint(imprinter, _trace.ownIf(logMessages));
        if (logMessages)
            _trace.write(SSTR("imprinting succeeded"), true);
        // Reached only when nothing was thrown, so failed messages are not counted.
        gTrafficStats.addGmImprinted();
    } catch (const IOException& e) {
        failMessage(*email, e, settings.imprintingErrorsPermanent.value, logMessages);
    }
}

void VuRevirirerThread::skipImprintingOld(ConcreteQueueReader& reader, const QueueSettings& settings,
                                          Ptr<TraceSink> trace)
{
    // A negative value turns skipping off. With 600, the limit passed to the reader is the time
    // ten minutes ago; with 0 it is the present moment.
    const int32_t after = settings.skipImprintingAfter.value;
    if (after < 0)
        return;
    List2<Recipient> old;
    reader.getAllOld(old, BinaryTime::nowPlusSeconds(-after));
    Ptr<VirtualMta const> vmta = reader.getVirtualMta();
    // Each round unlinks one group, so the loop ends when all groups have been handed over.
    while (old.Count()) {
        List<Recipient> group;
        old.UnlinkFirst(group);
        // The trace lines are written before the group is given away, while its recipients can
        // still be read from the list.
        if (settings.logMessages.value && trace) {
            for (Recipient* r = group.First(); r; r = group.Next(r)) {
                String line(SSTR("skipping imprinting of <"));
                line.append(r->address).append('>');
                if (vmta)
                    line.append(SSTR(" vmta=")).append(vmta->getName()->getString());
                trace->write(line);
            }
        }
        reader.enterInQueues(group, kSkipImprinting);
    }
}

// The session is deliberately not dropped here, so that the next assignment can reuse the
// connection.
void VuRevirirerThread::release()
{
    _assignment.clear();
    _config = nullptr;
}

void VuRevirirerThread::work()
{
    int flags;
    Ptr<EmailQueue> queue = _assignment.get(flags);
    const QueueSettings settings = applyTraceFlags(queue->getQueueSettings(), flags);
    const bool logConnections = settings.logConnections.value;
    const bool verbose = logConnections || settings.logMessages.value;
    Ptr<OvConfig const> config = OvConfig::getCurrent();
    ConcreteQueueReader reader;
    try {
        reader.open(queue, config);
        Ptr<VirtualMta const> vmta = reader.getVirtualMta();
        // The configuration of the virtual MTA takes precedence; the global one serves queues
        // without a virtual MTA.
        _config = vmta ? Ptr<VuRevirirerConfig const>(vmta->getVuRevirirerConfig())
                       : Ptr<VuRevirirerConfig const>(config->getVuRevirirerConfig());
        // A failed session is not worth reconfiguring; checkSession replaces it below.
        if (_session && !_session->failed()) {
            try {
                _session->reconfigure(_config);
                if (logConnections)
                    _trace.write(SSTR("reusing multiplexer connection"), true);
            } catch (const VuRevirirerException& e) {
                if (verbose) {
                    String line(SSTR("disconnecting from multiplexer: "));
                    line.append(e.getMessage());
                    _trace.write(line, true);
                }
                // Dropping the session makes checkSession open one with the new configuration, so
                // a refusal costs a reconnection but no mail.
                _session->close();
                _session = nullptr;
            }
        }
        if (checkSession(settings)) {
            int count = 0;
            while (Ptr<OutboundEmail> email = getEmail(reader, 1)) {
                try {
                    imprint(email, settings);
                } catch (const InterruptedException&) {
                    // The message taken from the reader is committed before the interruption is
                    // passed on, just as on the normal path.
                    reader.commit(email);
                    throw;
                }
                reader.commit(email);
                Thread::checkForInterruption();
                // The last message may have broken the session, so it is renewed before another
                // message is taken.
                if (!checkSession(settings))
                    break;
                // After the 10th, 20th and each further tenth message, so that old mail need not
                // wait for the end of a long queue.
                if (++count % 10 == 0)
                    skipImprintingOld(reader, settings, _trace.own());
            }
        }
        // Also runs when there is no session, which lets old mail go on while the multiplexer
        // cannot be reached.
        skipImprintingOld(reader, settings, _trace.own());
        reader.bounceExpired(ReportData::orvnDiag(kExpired, SSTR("expired while waiting to be imprinted")), nullptr);
        reader.close();
    } catch (...) {
        _trace.closeReader(reader);
        release();
        throw;
    }
    release();
}
