// File delivery: each message appended to an mbox file or written as a new
// file (plain, or with "x-sender"/"x-receiver" lines for a pickup
// directory), the path filled in with the recipient's values.
#pragma once

#include "delivery/DeliveryThread.h"
#include "delivery/FileDeliveryFile.h"
#include "io/LineWriter.h"

// Passes lines on and quotes "From " lines: a line that begins with any
// number of ">" followed by "From " gets one ">" more.
class MboxLineWriter : public LineWriter {
public:
    explicit MboxLineWriter(LineWriter& out) : _out(out), _state(0), _quotes(0) {}

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    // "From <originator or -> <ctime>", unquoted.
    void writeFromLine(const StringDsc& originator);
    // Writes what the pattern held back.
    void flushState();

private:
    LineWriter& _out;
    int _state;
    int _quotes;
};

class FileDeliveryAgent {
public:
    // Every recipient was refused, or the path could not be filled in.
    class RcptSendException : public Exception {
    public:
        RcptSendException() : Exception(String()) {}
    };

    virtual ~FileDeliveryAgent() = default;

    virtual Ptr<FileDeliveryFile> newFile() { return Ptr<FileDeliveryFile>(new FileDeliveryFile()); }
    // Accepts the recipients and writes the file; the bytes written.
    // RcptSendException, or IOException for file and spool errors (an
    // unfinished file is cut back or removed first).
    int deliver(Ptr<OutboundEmail> email, const QueueSettings& settings);
};

class FileDeliveryThread : public DeliveryThread {
public:
    explicit FileDeliveryThread(WorkerPool* pool);
    // The pool's factory.
    static Ptr<Worker> New(WorkerPool* pool);

    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::FileDelivery); }
    // max-rcpt-per-message for newfile-pickup, else 1.
    int getMaxRecipients(const QueueSettings& settings) const override;
    void deliver(Ptr<OutboundEmail> email, const QueueSettings& settings) override;
};
