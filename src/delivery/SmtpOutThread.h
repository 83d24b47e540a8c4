// The SMTP-out worker: takes the delivery work of an SMTP queue from the
// pool's roster, opens a queue reader, configures its SMTP client from the
// queue's settings and runs the delivery agent over the mail hosts that came
// with the work. An interruption while message content is on the wire cuts
// the transfer, unless the queue's allow-cancel-during-transfer is off, when
// it waits for the message boundary; once the end of the data has left, it
// always waits for the reply, so that the outcome is committed and the
// message is not sent again.
#pragma once

#include "config/OvConfig.h"
#include "config/QueueSettings.h"
#include "config/SmtpOutPermits.h"
#include "config/SmtpPatternList.h"
#include "delivery/ConcreteQueueReader.h"
#include "delivery/SMTPDeliveryAgent.h"
#include "delivery/SMTPEmailSender.h"
#include "delivery/SMTPSocket.h"
#include "dns/MailhostResolver.h"
#include "io/TraceSink.h"
#include "net/Socket.h"
#include "runtime/WorkerPool.h"
#include "util/DebugCmd.h"

class SenderIdChecker;

class SmtpOutThread : public QueueWorker {
public:
    // The worker's SMTP client: honours a deferred interruption before each
    // message and before QUIT, applies the queue's reply rules and counts
    // the traffic.
    class SMTPSender : public SMTPEmailSender {
    public:
        SMTPSender(SMTPSocket& socket, SmtpOutThread* worker) : SMTPEmailSender(socket), _worker(worker) {}

        void send(const Ptr<OutboundEmail>& email) override;
        void close() override;

    protected:
        void notifyReply(const StringDsc& reply) override;
        void handleExceptionInContent(const Ptr<OutboundEmail>& email, const IOException& failure,
                                      bool maskedGreeting) override;
        void addToStats(int recipients, int messages, int bytes) override;

    private:
        SmtpOutThread* _worker;
    };

    // The agent's hooks, answered from the worker's current work.
    class DeliveryAgent : public SMTPDeliveryAgent {
    public:
        DeliveryAgent(SMTPEmailSender& smtp, SmtpOutThread* worker);

    protected:
        SMTPHost nextLocalHost() override;
        Ptr<Object> acquirePermit(const IpAddress& source, const StringDsc& mxName) override;
        void releasePermit(Ptr<Object> permit) override;
        void updateConnectRate() override;
        bool failDueToBadSource(const Ptr<OutboundEmail>& email, const SMTPHost& source) override;
        // One Sender-ID check of the source address; fails the message
        // unless it passes.
        void checkSourceId(const CString& scope, IpAddress address, const String& identity,
                           SenderIdChecker& checker, const Ptr<OutboundEmail>& email);
        void signalResolutionError(const StringDsc& text) override;
        void signalConnectError(const IOException& failure, const SMTPHost& from, const SMTPHost& to) override;
        void signalNonIOConnectError(const StringDsc& text, const SMTPHost& from, const SMTPHost& to) override;
        void signalError(const Exception& failure, const SMTPHost& from, const SMTPHost& to) override;
        void signalRateLimitException(const RateLimitException& failure) override;
        // Also logged, with the queue and the hosts.
        void signalMessageError(const StringDsc& text, const SMTPHost& from, const SMTPHost& to) override;
        void logDeliveryAttempt(const Ptr<OutboundEmail>& email) override;
        void writeTransientQueueAcct(const ReportData& status) override;
        void writeTransientQueueAcct(const ReportData& status, const SMTPHost& from, const SMTPHost& to) override;

    private:
        void writeTq(const ReportData& status, const SMTPHost* from, const SMTPHost* to);

        SmtpOutThread* _worker;
        Ptr<SmtpOutPermits> _permits;
    };

    explicit SmtpOutThread(WorkerPool* pool);
    ~SmtpOutThread() override;
    // The pool's factory.
    static Ptr<Worker> New(WorkerPool* pool);

    // One thread, one file handle and one TCP socket.
    Resources getMaxResources() const override;
    void interrupt() override;
    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::SmtpOut); }
    // Empty while idle, else the queue name, a blank and the client's state.
    String getState() const override;
    bool interruptIfMatching(const StringDsc& name) override;
    void work() override;
    void interruptForHigherPriorityWork() override;
    // mailHosts must be a MailhostList.
    void assignWork(Ptr<EmailQueue> queue, int flags, Ptr<Object const> mailHosts) override;

    // The end of every work: the reader gives back what it holds, the
    // queue and the mail hosts are released.
    void cleanup();
    // cleanup(), for a work that failed wherever it was.
    void releaseLeases() override;
    // A deferred interruption takes effect now (InterruptedException).
    void checkForPendingInterruption();
    bool queueNameMatches(const StringDsc& name) const;
    // Logs a connection failure whose cause is not an everyday one.
    void logIfInterestingConnectError(const IOException& failure, const SMTPHost& from, const SMTPHost& to);

    // For tests.
    SMTPSender& getSender() { return *_sender; }
    const SMTPDeliveryAgent::Options& getOptions() const { return _options; }
    bool isInterruptionPending() const;
    bool logsData() const { return _logData; }
    bool logsCommands() const { return _logCommands; }
    bool logsConnections() const { return _logConnections; }
    bool logsResolution() const { return _logResolution; }

private:
    friend class SMTPSender;
    friend class DeliveryAgent;

    // One log entry each (outside text in it escaped), prefixed or not.
    void writeWorkerLog(const StringDsc& text) const;
    void writeLog(const StringDsc& text) const;
    String queueName() const;

    Ptr<Socket> _socket;
    SMTPSocket _channel;
    SMTPSender* _sender;
    DeliveryAgent* _agent;
    Ptr<TraceSink> _logSink;
    Ptr<TraceSink> _workerSink;
    Ptr<OvConfig const> _config;
    Ptr<MailhostList const> _mailHosts;
    Ptr<EmailQueue> _queue;
    QueueSettings _settings;
    ConcreteQueueReader _reader;
    Ptr<SmtpPatternList const> _replyRules;
    SMTPDeliveryAgent::Options _options;
    bool _traced;
    bool _logConnections;
    bool _logCommands;
    bool _logResolution;
    bool _logData;
    bool _interruptionPending;
};

// Splits a queue name at its first "/" into domain and virtual MTA.
void parseQueueName(String& domain, String& vmta, const StringDsc& name);

// "show-mx-connection-limits": the MX connection limits and the connections
// in use.
class ShowMxConnectionLimits : public DebugCmd {
public:
    ShowMxConnectionLimits() : DebugCmd("show-mx-connection-limits", 9) {}
    bool Execute(String& output, const ArgList& args) const override;
};
