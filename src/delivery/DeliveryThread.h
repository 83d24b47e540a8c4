// The workers of the local delivery kinds (pipe, file, discard): each run
// draws the messages of one queue through a queue reader, delivers and
// commits them one by one, bounces the recipients that waited too long and
// gives the rest back to the queue. Also the accounting extras of a local
// delivery.
#pragma once

#include "config/QueueSettings.h"
#include "delivery/OutboundEmail.h"
#include "delivery/QueueReader.h"
#include "io/TraceSink.h"
#include "runtime/WorkerPool.h"

class SimpleSinkAcctInfo : public ExtraAcctInfo {
public:
    // kind: a QueueSettings::Type; size: the bytes the delivery wrote.
    SimpleSinkAcctInfo(int kind, int size) : _kind(kind), _size(size) {}

    int getAcctLength() const override;
    void writeAcct(BinaryWriter& w) const override;
    // "size", then "dlvThrough" ("smtp", "pipe", "discard" or "file").
    void writeNewAcct(AccountingProcessor& p) const override;

private:
    const int _kind;
    const int _size;
};

class DeliveryThread : public QueueWorker {
public:
    DeliveryThread(const CString& name, WorkerPool* pool);

    // One thread and one file handle.
    Resources getMaxResources() const override;
    void work() override;
    void assignWork(Ptr<EmailQueue> queue, int flags, Ptr<Object const> context) override;
    String getState() const override;

    // The most recipients one message of this kind carries.
    virtual int getMaxRecipients(const QueueSettings& settings) const;
    // Delivers the recipients of one message and reports their outcomes.
    virtual void deliver(Ptr<OutboundEmail> email, const QueueSettings& settings) = 0;

protected:
    // The queue of the running assignment; null between assignments.
    Ptr<EmailQueue> assignedQueue() const { return _assignment.queue(); }

    Ptr<TraceSink> _trace;

private:
    // After deliver threw e: an interruption keeps the recipients for a
    // later attempt and false ends the run; any other error fails them for
    // the time being (4.3.0), and the run goes on.
    bool keepForLater(const Ptr<OutboundEmail>& email, const std::exception& e);

    QueueAssignment _assignment;
};

// The reader's next message with no recipient limit beyond maxRecipients;
// null also when the queue's message rate is used up.
Ptr<OutboundEmail> getEmail(QueueReader& reader, int maxRecipients);

// Delivers nowhere: every recipient is accepted and the content is counted.
class DiscardDeliveryThread : public DeliveryThread {
public:
    class RcptDiscarder : public OutboundEmail::RcptSender {
    public:
        explicit RcptDiscarder(Ptr<OutboundEmail> email) : _email(email) {}
        void sendRecipient(const OutboundEmail::Rcpt&) override { _email->ackNextRecipient(); }

    private:
        Ptr<OutboundEmail> _email;
    };

    class DiscardingOutputStream : public OutputStream {
    public:
        void write(const StringDsc& data) override { count += data.length; }
        void flush() override {}
        int count = 0;
    };

    explicit DiscardDeliveryThread(WorkerPool* pool);
    // The pool's factory.
    static Ptr<Worker> New(WorkerPool* pool);

    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::DiscardDelivery); }
    void deliver(Ptr<OutboundEmail> email, const QueueSettings& settings) override;
};
