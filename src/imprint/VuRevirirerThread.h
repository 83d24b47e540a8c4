// The imprinting worker: takes the messages of an imprinting queue one
// recipient at a time, streams each through a VuRevirirer on its own
// multiplexer session and lets the delivery pipeline turn the result into a
// new, imprinted recipient that enters the queues again. Old mail is passed
// on unimprinted after skip-imprinting-after, expired mail is bounced.
#pragma once

#include "config/QueueSettings.h"
#include "config/VuRevirirerConfig.h"
#include "delivery/ConcreteQueueReader.h"
#include "delivery/OutboundEmail.h"
#include "imprint/ImprintingWorker.h"
#include "imprint/VuRevirirerSession.h"
#include "io/TraceSink.h"

class VuRevirirerThread : public ImprintingWorker {
public:
    explicit VuRevirirerThread(WorkerPool* pool);
    ~VuRevirirerThread() override;

    // The pool's factory.
    static Ptr<Worker> New(WorkerPool* pool);

    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::VuRevirirer); }
    void work() override;

    // Imprints one single-recipient message and settles its outcome.
    virtual void imprint(Ptr<OutboundEmail> email, const QueueSettings& settings);

    bool needNewSession() const;
    // A working session, opened when needed; false when none could be.
    bool checkSession(const QueueSettings& settings);
    // Hands recipients older than skip-imprinting-after back to the queues
    // without imprinting.
    static void skipImprintingOld(ConcreteQueueReader& reader, const QueueSettings& settings,
                                  Ptr<TraceSink> trace);

    // The settings of one assignment after the trace flags (4: connections
    // and messages, 8: data, which implies both).
    static QueueSettings applyTraceFlags(QueueSettings settings, int flags);

private:
    void release();

    Ptr<VuRevirirerConfig const> _config;
    Ptr<VuRevirirerSession> _session;
};
