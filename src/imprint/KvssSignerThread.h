// The KVSS signing worker: takes the messages of a signing queue one
// recipient at a time, streams each through a KvssSigner on a session that
// lives for the assignment, and lets the delivery pipeline turn the result
// into a new, signed recipient that enters the queues again. A failed
// message gets a fresh session when more are waiting; expired mail is
// bounced.
#pragma once

#include "config/QueueSettings.h"
#include "delivery/OutboundEmail.h"
#include "imprint/ImprintingWorker.h"
#include "imprint/KvssSession.h"

class KvssSignerThread : public ImprintingWorker {
public:
    explicit KvssSignerThread(WorkerPool* pool);
    ~KvssSignerThread() override;

    // The pool's factory.
    static Ptr<Worker> New(WorkerPool* pool);

    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::KvssSigner); }
    void work() override;

    // Signs one single-recipient message on the session and settles a
    // failure on the message before passing it on.
    virtual void sign(Ptr<OutboundEmail> email, Ptr<Object> session, const QueueSettings& settings);
    // A session with the server the settings name; the failure is logged
    // and recorded on the queue before it is passed on.
    Ptr<KvssSession> newSession(const QueueSettings& settings, Ptr<Object const> config);

    // The settings of one assignment after the trace flags (8: data, which
    // brings messages with it).
    static QueueSettings applyTraceFlags(QueueSettings settings, int flags);
    // "Oravane v" and the version.
    static String clientText();
};
