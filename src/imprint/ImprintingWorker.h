// What the signing and the imprinting worker share: their trace sinks, the
// queue and flags of the assignment, the resources they declare, their
// state, and the settling of a message or a connection that failed.
#pragma once

#include "delivery/ConcreteOutboundEmail.h"
#include "delivery/OutboundEmail.h"
#include "imprint/WorkerTrace.h"
#include "lang/Exception.h"
#include "runtime/WorkerPool.h"

class ImprintingWorker : public QueueWorker {
public:
    // A thread, the spool file and the connection to the server.
    Resources getMaxResources() const override;
    // "idle", or the activity, a blank and the queue's name.
    String getState() const override;
    void assignWork(Ptr<EmailQueue> queue, int flags, Ptr<Object const> context) override;

protected:
    static constexpr unsigned kExpired = 0x04040700u;       // 4.4.7
    static constexpr unsigned kInvalidEmail = 0x05000000u;  // 5.0.0

    // The trace prefix is traceFormat with the worker's id; the activity
    // ("signing", "imprinting") names what the worker does in its state and
    // its lines; a failed message gets one of the two statuses.
    ImprintingWorker(const char* name, WorkerPool* pool, const char* traceFormat, const char* activity,
                     unsigned permanentStatus, unsigned transientStatus);

    // The email as the kind the worker streams; null, with the delivery
    // failed, for any other kind.
    ConcreteOutboundEmail* concreteEmail(OutboundEmail& email) const;
    // A failed message: "Error <activity>: " and the error logged when
    // logMessages is set, the error told to the queue and the delivery
    // failed, for good when the error is the service's (an
    // ImprintingException) and marked permanent or errorsPermanent is set.
    // An interruption of the thread fails the delivery as "<activity>
    // interrupted" and throws InterruptedException.
    void failMessage(OutboundEmail& email, const IOException& e, bool errorsPermanent, bool logMessages) const;
    // A connection that could not be made: "Error connecting to <server>: "
    // and the error, logged (to the worker's own sink when own is set) and
    // told to the queue. An interruption throws InterruptedException.
    void connectFailed(const IOException& e, const char* server, bool own) const;

    WorkerTrace _trace;
    QueueAssignment _assignment;

private:
    const char* _activity;
    unsigned _permanentStatus;
    unsigned _transientStatus;
};
