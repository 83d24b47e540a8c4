/*
 * Gives queue workers that pass messages through an outside server their common behaviour: taking
 * an assignment, reporting their state and settling failures. assignWork() stores queue and flags
 * and then wakes the thread; the failure methods later look up that same assignment to tell the
 * queue what went wrong. A failed message ends with a delivery report, while a failed connection
 * touches no message.
 */
#include "imprint/ImprintingWorker.h"

#include "imprint/ImprintingException.h"
#include "io/FileHandle.h"
#include "net/SocketException.h"
#include "net/TcpSocket.h"
#include "runtime/EmailQueue.h"

ImprintingWorker::ImprintingWorker(const char* name, WorkerPool* pool, const char* traceFormat,
                                   const char* activity, unsigned permanentStatus, unsigned transientStatus)
    : QueueWorker(String(name), pool), _trace(traceFormat, getId()), _activity(activity),
      _permanentStatus(permanentStatus), _transientStatus(transientStatus)
{
}

Resources ImprintingWorker::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r += FileHandle::getMaxResources();
    r += TcpSocket::getMaxResources();
    return r;
}

String ImprintingWorker::getState() const
{
    return _assignment.state(CString(_activity));
}

void ImprintingWorker::assignWork(Ptr<EmailQueue> queue, int flags, Ptr<Object const>)
{
    // The assignment is stored before the signal, so the woken thread finds its queue and flags in
    // place.
    _assignment.set(queue, flags);
    signalWork();
}

// Null tells the caller that the message is already settled, so it has only to move on.
ConcreteOutboundEmail* ImprintingWorker::concreteEmail(OutboundEmail& email) const
{
    if (ConcreteOutboundEmail* concrete = dynamic_cast<ConcreteOutboundEmail*>(&email))
        return concrete;
    // The worker's class is named by the thread's name and "Thread".
    String line(SSTR("invalid email passed to "));
    line.append(getName()).append(SSTR("Thread"));
    _trace.write(line, false);
    email.failDelivery(ReportData::orvnDiag(kInvalidEmail, SSTR("internal error: invalid email type")));
    return nullptr;
}

void ImprintingWorker::failMessage(OutboundEmail& email, const IOException& e, bool errorsPermanent,
                                   bool logMessages) const
{
    if (isThreadInterruption(e)) {
        String text(_activity);
        text.append(SSTR(" interrupted"));
        if (logMessages)
            _trace.write(text.ucfirst(), true);
        // The delivery is settled before the throw, and with the transient status, so an
        // interruption doesn't fail the message for good.
        email.failDelivery(ReportData::orvnDiag(_transientStatus, text));
        throw InterruptedException(SSTR("InterruptedException"));
    }
    const String text = e.toString();
    if (logMessages) {
        String line(SSTR("Error "));
        line.append(_activity).append(SSTR(": ")).append(text);
        _trace.write(line, true);
    }
    if (Ptr<EmailQueue> queue = _assignment.queue())
        queue->signalError(text);
    // Only the service's own errors can be permanent: a plain IOException, such as a lost
    // connection, gets the transient status even with errorsPermanent set.
    const ImprintingException* own = dynamic_cast<const ImprintingException*>(&e);
    const bool permanent = own && (own->isPermanent() || errorsPermanent);
    email.failDelivery(ReportData::orvnDiag(permanent ? _permanentStatus : _transientStatus, text));
}

void ImprintingWorker::connectFailed(const IOException& e, const char* server, bool own) const
{
    if (isThreadInterruption(e))
        throw InterruptedException(SSTR("InterruptedException"));
    String text(SSTR("Error connecting to "));
    text.append(server).append(SSTR(": ")).append(e.toString());
    _trace.write(text, own);
    if (Ptr<EmailQueue> queue = _assignment.queue())
        queue->signalError(text);
}
