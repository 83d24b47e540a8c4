// Pipe delivery: a command run once per recipient, its arguments filled in
// with the recipient's values, reading "Return-Path:" and the message on its
// standard input; its exit status decides the outcome. The recipient
// collector and the variables also serve file delivery.
#pragma once

#include "acct/ReportData.h"
#include "delivery/DeliveryThread.h"
#include "io/LineSplitter.h"
#include "io/LineWriterToOutputStream.h"
#include "io/OutputPipe.h"
#include "lang/Interpolator.h"
#include "util/LinkedList.h"

// Message text with every line end (CR LF, lone CR, lone LF) made one LF.
class CRLF2Text : public OutputStream {
public:
    explicit CRLF2Text(OutputStream& out) : _writer(out, SSTR("\n")), _splitter(_writer) {}

    void write(const StringDsc& text) override { _splitter.write(text); }
    void flush() override { _splitter.flush(); }

private:
    LineWriterToOutputStream _writer;
    LineSplitter _splitter;
};

// Removes the quoting of a local part in place: double quotes go, a
// backslash keeps the character after it; a final backslash stays.
void Unescape(String& s);

// Accepts every recipient whose address can be split (refusing the others
// with 5.1.3); the first accepted one is the sender's own, the others are
// listed.
class SingleRcptSender : public OutboundEmail::RcptSender {
public:
    explicit SingleRcptSender(Ptr<OutboundEmail> email) : _email(email) {}

    void sendRecipient(const OutboundEmail::Rcpt& rcpt) override;
    // StringObjects of the further accepted addresses; null when none.
    Ptr<Iterator<Ptr<Object>>> getOtherRcptAddresses() const;

    const String& getAddress() const { return _address; }
    const String& getLocalPart() const { return _localPart; }
    const String& getDomain() const { return _domain; }
    const String& getUser() const { return _user; }

private:
    Ptr<OutboundEmail> _email;
    String _address;
    String _localPart;
    String _domain;
    String _user;
    Ptr<LinkedList> _otherRcpts;
};

// user, from, to, envid, rfctime, ctime, timet, isodate, bodytype, domain
// (names without regard to case); any other name is empty.
class SingleRcptInterpolator : public Interpolator {
public:
    SingleRcptInterpolator(const Ptr<OutboundEmail>& email, const SingleRcptSender& sender)
        : _email(email), _sender(sender)
    {
    }

    String getVariable(const StringDsc& name) override;

private:
    Ptr<OutboundEmail> _email;
    const SingleRcptSender& _sender;
};

class PipeDeliveryThread : public DeliveryThread {
public:
    // Most bytes of the command's output kept for a diagnostic.
    static constexpr int kOutputLimit = 4096;
    // A command that takes none of its input for this long, or runs longer
    // than kRunSeconds, is ended with a temporary failure.
    static constexpr int kInputSeconds = 300;
    static constexpr int kRunSeconds = 1000;
    // An ended command's process group gets SIGTERM, then SIGKILL after
    // this long.
    static constexpr int kEndGraceMs = 5000;

    explicit PipeDeliveryThread(WorkerPool* pool);
    // The pool's factory.
    static Ptr<Worker> New(WorkerPool* pool);

    // A worker's budget and that of one output pipe.
    Resources getMaxResources() const override;
    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::PipeDelivery); }
    void deliver(Ptr<OutboundEmail> email, const QueueSettings& settings) override;

    // The status word and whether the "Error running" text goes into the
    // diagnostic, for a command's exit code.
    static unsigned statusOfExitCode(int code, bool& withText);

    // Also ends a command whose input is being written, so that a stop
    // never waits for a command that does not read.
    void interrupt() override;

private:
    // Fails the delivery with 4.3.0 and text, which is logged too.
    void failWithLoggedText(OutboundEmail& email, const String& text);
    // Writes the input while interrupt() may end the command; sets why
    // when the command did not take it in time, and refusal (killing the
    // command) when the copy would pass its bound.
    void writeInput(OutputPipe& pipe, OutboundEmail& email, const WaitingTime& runEnd, int64_t& size,
                    String& readError, String& why, ReportData& refusal);
    // Waits for the command until runEnd, a stop of the worker or a pause
    // of its queue; then (or when why is already set) ends its group and
    // sets why. The raw exit status.
    int awaitCommand(OutputPipe& pipe, const WaitingTime& runEnd, String& output, String& why);
    bool queuePaused() const;

    Ptr<TraceSink> _tagged;
    // The command whose input is being written, and when interrupt() sends
    // it SIGKILL after its SIGTERM.
    Mutex _inputLock;
    OutputPipe* _inputPipe;
    WaitingTime _killAt;
};
