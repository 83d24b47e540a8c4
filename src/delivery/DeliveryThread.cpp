/*
 * Runs one queue assignment for a local delivery worker: a message is drawn, handed to the
 * subclass's deliver and committed, until no message comes; then expired recipients are bounced
 * and the reader is closed. An error that leaves deliver goes through keepForLater, which decides
 * whether the run goes on with the next message or ends. The assignment stored by assignWork is
 * what work runs on, and it is cleared on the normal and the failing way out alike. The accounting
 * extras record the size and kind of a delivery.
 */
#include "delivery/DeliveryThread.h"

#include "config/OvConfig.h"
#include "delivery/ConcreteQueueReader.h"
#include "io/BinaryWriter.h"
#include "io/FileHandle.h"
#include "io/LogFile.h"
#include "lang/Exception.h"
#include "runtime/EmailQueue.h"
#include "runtime/TrafficStats.h"

namespace {

constexpr unsigned char FieldSize = 81;
constexpr unsigned char FieldKind = 97;
// 4.4.7, delivery time expired.
constexpr unsigned kExpired = 0x04040700u;
// 4.3.0, a local error.
constexpr unsigned kLocalError = 0x04030000u;

// Indexed by the delivery kind, so the order has to follow the numbering of QueueSettings::Type.
const char* const kKindNames[] = {"smtp", "pipe", "discard", "file"};

}  // namespace

// ---- accounting extras

int SimpleSinkAcctInfo::getAcctLength() const
{
    // Has to agree with writeAcct, which writes one field of 4 bytes and one of 1 byte; a change
    // to either method needs the same change in the other.
    return static_cast<int>(BinaryWriter::fieldLength(FieldSize, 4) + BinaryWriter::fieldLength(FieldKind, 1));
}

void SimpleSinkAcctInfo::writeAcct(BinaryWriter& w) const
{
    w.writeHeader(FieldSize, 4);
    w.writeUint32(static_cast<unsigned>(_size));
    w.writeHeader(FieldKind, 1);
    w.writeByte(static_cast<unsigned>(_kind));
}

void SimpleSinkAcctInfo::writeNewAcct(AccountingProcessor& p) const
{
    p.procUint32(SSTR("size"), static_cast<uint32_t>(_size));
    // A kind outside 0 to 3 has no name, so only the size is reported for it.
    if (_kind >= 0 && _kind < 4)
        p.procString(SSTR("dlvThrough"), StringDsc(kKindNames[_kind]));
}

// ---- the worker

Ptr<OutboundEmail> getEmail(QueueReader& reader, int maxRecipients)
{
    try {
        return reader.getEmail(maxRecipients, 0);
    } catch (const RateLimitException&) {
        // A used-up rate looks like an empty queue to work: its loop ends, expired recipients are
        // still bounced and the reader closes without an error.
        return nullptr;
    }
}

// Without a log the trace sink stays null, so each write to _trace is guarded by a test.
DeliveryThread::DeliveryThread(const CString& name, WorkerPool* pool)
    : QueueWorker(String(name), pool), _trace(gLog ? Ptr<TraceSink>(gLog->getTraceSink()) : Ptr<TraceSink>())
{
}

Resources DeliveryThread::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r += FileHandle::getMaxResources();
    return r;
}

void DeliveryThread::assignWork(Ptr<EmailQueue> queue, int flags, Ptr<Object const>)
{
    // Stored before the signal, so that the worker finds its queue when work starts.
    _assignment.set(queue, flags);
    signalWork();
}

String DeliveryThread::getState() const
{
    return _assignment.state(SSTR("delivering"));
}

int DeliveryThread::getMaxRecipients(const QueueSettings&) const
{
    return 1;
}

void DeliveryThread::work()
{
    int flags;
    Ptr<EmailQueue> queue = _assignment.get(flags);
    // The flags act on this run's own settings object. They can switch logging on but do not
    // switch off what the queue's settings ask for.
    QueueSettings settings = queue->getQueueSettings();
    if (flags & QueueFlagLogCommands) {
        settings.logConnections.set(true);
        settings.logCommands.set(true);
    }
    if (flags & QueueFlagLogData)
        settings.logData.set(true);
    if (flags & QueueFlagLogResolution)
        settings.logResolution.set(true);
    Ptr<OvConfig const> config = OvConfig::getCurrent();
    ConcreteQueueReader reader;
    try {
        reader.open(queue, config);
        int maxRecipients = getMaxRecipients(settings);
        while (Ptr<OutboundEmail> email = getEmail(reader, maxRecipients)) {
            try {
                deliver(email, settings);
            } catch (const std::exception& e) {
                // Nothing counts as delivered that left deliver this way: the
                // message is not known to stand whole where it went. An
                // error of this message ends only its attempt.
                if (!keepForLater(email, e)) {
                    // An interrupted message is committed too, after keepForLater has aborted its
                    // delivery and before the exception ends the run.
                    reader.commit(email);
                    throw;
                }
            }
            reader.commit(email);
            // Checked after the commit, so that a stop noticed here falls between two messages.
            Thread::checkForInterruption();
        }
        reader.bounceExpired(ReportData(kExpired, StringDsc(), StringDsc()), nullptr);
        reader.close();
    } catch (...) {
        // Whatever ended the run, the recipients the reader holds go back.
        try {
            reader.close();
        } catch (const std::exception& e) {
            if (_trace) {
                String line(SSTR("Error closing queue reader: "));
                line.append(exceptionText(e));
                _trace->write(line);
            }
        }
        _assignment.clear();
        throw;
    }
    _assignment.clear();
}

bool DeliveryThread::keepForLater(const Ptr<OutboundEmail>& email, const std::exception& e)
{
    // Either type can report an interruption; the pointer casts give null for other errors instead
    // of throwing.
    bool interrupted = dynamic_cast<const InterruptedException*>(&e) || dynamic_cast<const InterruptedIOException*>(&e);
    if (!interrupted) {
        String text(SSTR("Error delivering: "));
        text.append(exceptionText(e));
        if (_trace)
            _trace->write(text);
        try {
            email->failDelivery(contentFailureReport(e, kLocalError, text));
            return true;
        } catch (const std::exception&) {
            // What failDelivery left is kept below.
        }
    }
    // A stop or an interruption: the recipients wait for the next attempt.
    email->abortDelivery();
    // Also true when failDelivery itself threw: the recipients were kept by abortDelivery, and the
    // run goes on.
    return !interrupted;
}

// ---- discard

DiscardDeliveryThread::DiscardDeliveryThread(WorkerPool* pool) : DeliveryThread(CString("Discard Delivery"), pool) {}

Ptr<Worker> DiscardDeliveryThread::New(WorkerPool* pool)
{
    return Ptr<Worker>(new DiscardDeliveryThread(pool));
}

void DiscardDeliveryThread::deliver(Ptr<OutboundEmail> email, const QueueSettings&)
{
    RcptDiscarder discarder(email);
    email->sendRecipients(discarder);
    DiscardingOutputStream out;
    email->sendContent(out);
    // Read after sendContent has returned, when the count covers the whole content.
    email->setSinkAcctInfo(Ptr<ExtraAcctInfo>(new SimpleSinkAcctInfo(QueueSettings::TYPE_DISCARD, out.count)));
    int accepted = email->getSuccRcptsCount();
    if (accepted > 0)
        gTrafficStats.addOutbound(accepted, 1, out.count);
}
