// Mail the system writes itself: a NotificationEmail is a new spool message
// from the notification sender to the given addresses, written as text
// lines and entered into the queues like received mail. The queues send
// their notices through the one ConcreteEmailNotifier.
#pragma once

#include "config/OvConfig.h"
#include "io/LineWriter.h"
#include "lang/Monitor.h"
#include "runtime/EmailQueue.h"
#include "spool/SpoolFileWriter.h"

class NotificationEmail : public Object, public LineWriter {
public:
    // Opens the message and writes its "From:" and folded "To:" lines.
    NotificationEmail(Ptr<LinkedList> recipients, Ptr<const OvConfig> config);
    ~NotificationEmail() override;

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    // Completes the spool file and enters the recipients through
    // Queues::enter.
    virtual void send();

    // The "To:" header for the addresses, folded before an address that
    // would take a line past column 75; each line ends with "\n".
    static String foldedTo(const Ptr<LinkedList>& recipients);

private:
    SpoolFileWriter _writer;
    Ptr<const OvConfig> _config;
    Ptr<LinkedList> _recipients;
};

class ConcreteEmailNotifier : public EmailNotifier {
public:
    static Ptr<ConcreteEmailNotifier> New();

    // "Subject: <subject>", an empty line and the body, to the addresses.
    void notify(Ptr<LinkedList> addresses, const StringDsc& subject, const StringDsc& body) override;

private:
    static Ptr<ConcreteEmailNotifier> _instance;
    static Monitor _instanceAccess;
};
