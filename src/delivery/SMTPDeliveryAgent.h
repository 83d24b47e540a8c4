// The SMTP delivery of one queue for one run of a worker: walks the mail
// hosts in order, connects to their addresses from a source host, sends one
// message after the other through the SMTP client and commits each, and
// turns DNS, connection and session failures into the queue's outcome.
// What depends on the surroundings (source hosts, permits, rates, logging,
// error bookkeeping, "tq" records) is left to the hooks of a subclass.
#pragma once

#include "acct/ReportData.h"
#include "config/SMTPHost.h"
#include "config/SmtpOutPermits.h"
#include "config/VirtualMta.h"
#include "delivery/OutboundEmail.h"
#include "delivery/QueueReader.h"
#include "dns/MailhostResolver.h"
#include "lang/Exception.h"
#include "net/SocketException.h"
#include "runtime/EmailQueue.h"
#include "spool/ExtraAcctInfo.h"
#include "util/BinaryTime.h"

class SMTPEmailSender;

class SMTPDeliveryAgent {
public:
    // The queue's settings as the agent uses them.
    struct Options {
        int32_t connectTimeout = 120;  // seconds
        bool dnsErrorsPermanent = true;
        bool bounceUpon5xxGreeting = true;
        int32_t maxRcptPerMessage = 1000;
        int32_t maxMsgPerConnection = -1;  // -1: unlimited
        bool tracedConnection = false;
        int32_t defaultPort = 25;
        int32_t connectionAttempts = 1;
        bool bounceUponNoMx = false;
        int32_t expiryCheckInterval = 600;  // seconds; negative: never
    };

    // The local and remote address of the last failed connection.
    class ConnectExtraInfo : public ExtraAcctInfo {
    public:
        ConnectExtraInfo(IpAddress from, IpAddress to) : _from(from), _to(to) {}

        int getAcctLength() const override;
        // Fields 96 (from) and 89 (to).
        void writeAcct(BinaryWriter& w) const override;
        // "dlvFrom" and "dlvTo".
        void writeNewAcct(AccountingProcessor& p) const override;

        IpAddress getFrom() const { return _from; }
        IpAddress getTo() const { return _to; }

    private:
        const IpAddress _from;
        const IpAddress _to;
    };

    explicit SMTPDeliveryAgent(SMTPEmailSender& smtp);
    virtual ~SMTPDeliveryAgent();
    SMTPDeliveryAgent(const SMTPDeliveryAgent&) = delete;
    SMTPDeliveryAgent& operator=(const SMTPDeliveryAgent&) = delete;

    // One run over one queue; returns normally after an interruption.
    void deliverEmail(QueueReader& reader, const Ptr<MailhostList const>& mailHosts, const Options& options);

    // The outcome of a DNS status of the mail hosts.
    static ReportData dnsStatusToReport(unsigned int status, const Options& options);

    // The SMTPHost of address index of host; IllegalArgumentException "TCP
    // port out of range" above 65535.
    static SMTPHost getRemoteHost(const Mailhost* host, int index, const Options& options);

    // For tests: the status expired recipients get.
    const ReportData& getLastError() const { return _lastError; }

protected:
    // Hooks, called on the running thread inside deliverEmail.
    virtual SMTPHost nextLocalHost() = 0;
    // PermitUnavailableException when no connection is allowed.
    virtual Ptr<Object> acquirePermit(const IpAddress& source, const StringDsc& mxName) = 0;
    virtual void releasePermit(Ptr<Object> permit) = 0;
    // May throw RateLimitException or QueuePausedException.
    virtual void updateConnectRate() = 0;
    // True: the message has its outcome and is not sent from source.
    virtual bool failDueToBadSource(const Ptr<OutboundEmail>& email, const SMTPHost& source) = 0;
    virtual void signalResolutionError(const StringDsc& text) = 0;
    virtual void signalConnectError(const IOException& failure, const SMTPHost& from, const SMTPHost& to) = 0;
    virtual void signalNonIOConnectError(const StringDsc& text, const SMTPHost& from, const SMTPHost& to) = 0;
    virtual void signalError(const Exception& failure, const SMTPHost& from, const SMTPHost& to) = 0;
    virtual void signalRateLimitException(const RateLimitException& failure) = 0;
    // An error of one message (its text), which failed it for this attempt.
    virtual void signalMessageError(const StringDsc& text, const SMTPHost& from, const SMTPHost& to);
    virtual void logDeliveryAttempt(const Ptr<OutboundEmail>& email);
    virtual void writeTransientQueueAcct(const ReportData& status) = 0;
    virtual void writeTransientQueueAcct(const ReportData& status, const SMTPHost& from, const SMTPHost& to) = 0;

private:
    void connectAndDeliver(QueueReader& reader, const Ptr<MailhostList const>& mailHosts, const Options& options);
    void deliverToHost(const Mailhost* host, QueueReader& reader, const Options& options);
    bool connectToHost(const SMTPHost& source, const Mailhost* host, int& addressIndex, const Options& options);
    void deliver(const Ptr<OutboundEmail>& email);
    SMTPHost pickLocalHost(const Ptr<VirtualMta const>& vmta);
    void releasePermit();
    void resetLastError();
    // Sets the last error and the failure information.
    void recordFailure(const ReportData& status, const SMTPHost& from, const SMTPHost& to);
    // A failed connection attempt, or a failure of the connection to a host:
    // recorded, told to the hooks and written as a "tq" record.
    void connectFailed(const IOException& failure, const SMTPHost& from, const SMTPHost& to);
    void hostFailed(const ReportData& status, const Exception& failure, const SMTPHost& from, const SMTPHost& to);
    void closeIfConnected();
    // Before a message on an open connection: a reply that no command asked
    // for shows the session out of step, and the connection is closed so
    // that the message goes on a new one.
    void closeIfOutOfStep();

    SMTPEmailSender& _smtp;
    ReportData _lastError;
    Ptr<ConnectExtraInfo> _connectInfo;
    bool _connectedOnce;
    Ptr<Object> _permit;
    BinaryTime _nextExpiryCheck;
};
