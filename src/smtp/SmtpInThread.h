// The SMTP-in worker: serves one accepted inbound connection at a time with
// the session engine, on the settings of the configuration current when the
// connection began; the engine's hooks reach the spool, the queues, the
// traffic counters, the accounting writers and the connection slots.
#pragma once

#include "config/OvConfig.h"
#include "delivery/SMTPSocket.h"
#include "lang/String.h"
#include "net/TcpSocket.h"
#include "runtime/WorkerPool.h"
#include "smtp/SmtpProcessor.h"
#include "spool/SpoolFileWriter.h"
#include "util/DebugCmd.h"

class SmtpInThread : public TcpWorker {
public:
    // The settings of one connection, answered from one configuration.
    class SmtpConfig : public SmtpProcessor::Config {
    public:
        SmtpConfig(const SourceSettings& settings, Ptr<const OvConfig> snapshot)
            : SmtpProcessor::Config(settings), _snapshot(snapshot)
        {
        }
        // The settings of source for client on the current configuration.
        static Ptr<SmtpConfig> make(Ptr<const OvConfig> snapshot, const StringDsc& source, IpAddress client);

        Ptr<PatternList const> getPatternList() const override;
        Ptr<RewriteList const> getRewriteList() const override;
        bool isLocalDomain(const StringDsc& domain) const override { return _snapshot->isLocalDomain(domain); }
        bool isRelayDomain(const StringDsc& domain) const override { return _snapshot->isRelayDomain(domain); }
        bool isValidLocal(const EmailAddress& address) const override { return _snapshot->isValidLocal(address); }
        bool relayDebugging() const override { return _snapshot->getRelayDebug(); }
        String getGlobalHostname(const IpAddress& local) const override
        {
            return _snapshot->getHostnameByAddress(local);
        }
        String getDomainSuffix() const override { return _snapshot->getDomainSuffix(); }
        bool getSmtpReplyWithSpoolId() const override { return _snapshot->getSmtpReplyWithSpoolId(); }
        int getHostId() const override { return _snapshot->getHostId(); }
        Ptr<VirtualMta> getVmtaByAddress(const IpAddress& local) const override
        {
            return _snapshot->getVirtualMtaByAddress(local);
        }
        Ptr<VirtualMta> getSpecificVmta(const StringDsc& name) const override
        {
            return _snapshot->getSpecificVirtualMta(name);
        }
        Ptr<SmtpUser> getSmtpUser(const StringDsc& name) const override { return _snapshot->getSmtpUser(name); }
        Ptr<SmtpProcessor::Config const> getAuthConfig(const StringDsc& source, IpAddress client) const override;
        // The sender check and the content verifiers run over the process's
        // resolver; without one, a check switched on is logged once per
        // process and gives nothing.
        Ptr<Object> checkMfrom(const StringDsc& identity, IpAddress client) const override;
        AuthVerifier* newDomainKeysVerifier() const override;
        AuthVerifier* newDkimVerifier() const override;
        AuthVerifier* newPraVerifier(IpAddress client) const override;
        bool logSpoolErrors() const override { return _snapshot->getSpoolLogErrors(); }
        Ptr<StringSet const> getReceiptAcctHeaders() const override { return _snapshot->getReceiptHeaders(); }
        Ptr<StringSet const> getDeliveryAcctHeaders() const override { return _snapshot->getDeliveryHeaders(); }

        const Ptr<const OvConfig>& getSnapshot() const { return _snapshot; }

    private:
        Ptr<const OvConfig> _snapshot;
    };

    // The engine with the worker's hooks.
    class Processor : public SmtpProcessor {
    public:
        Processor(SmtpInThread& worker, SMTPSocket& socket, SpoolFileWriter& writer, Ptr<TraceSink> trace)
            : SmtpProcessor(socket, writer, trace), _worker(worker)
        {
        }

    protected:
        void allowInterruption(bool allowed) override { _worker.allowInterruption(allowed); }
        Ptr<::Message> newSpoolFile() const override;
        void addToStats(const MessageTraffic& traffic) override;
        Ptr<RecipientVisitor> newRecipientVisitor() override;
        void writeAccounting(Ptr<XmlTree> tree) override;
        void enterInQueues(List<Recipient>& recipients) override;
        Ptr<Object> getLease(const StringDsc& group) override;
        void returnLease(Ptr<Object> lease) override;

    private:
        SmtpInThread& _worker;
    };

    explicit SmtpInThread(WorkerPool* pool);
    ~SmtpInThread() override;

    // The pool's factory.
    static Ptr<Worker> New(WorkerPool* pool);

    // Logs "Unable to handle incoming SMTP connection to <local address>:
    // <port>: out of connection slots" and writes "421 <host> out of
    // connection slots" on the connection; the host name follows the source
    // settings of the source name and the client's address.
    static void handleOutOfWorkers(TcpSocket& connection, const StringDsc& sourceName);

    Resources getMaxResources() const override;
    void interrupt() override;
    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::SmtpIn); }
    String getState() const override;
    // An address or CIDR range holding the client's address interrupts this
    // worker; false for an unparsable text and for an idle worker.
    bool interruptIfMatching(const StringDsc& range) override;
    void work() override;

    // While not allowed, an interruption is kept and delivered when allowed
    // again.
    void allowInterruption(bool allowed);

private:
    void serve();

    bool _interruptPending;
    bool _interruptionAllowed;
    Ptr<TraceSink> _logTrace;
    Ptr<TraceSink> _connectionTrace;
    Ptr<const OvConfig> _snapshot;
    Ptr<Socket> _socket;
    SMTPSocket* _smtpSocket;
    uint32_t _clientAddress;  // all ones while idle
    SpoolFileWriter _writer;
    Processor* _processor;
};

// "show-smtp-in-limits": the dump of the inbound connection lender.
class ShowSmtpInConnectionLimits : public DebugCmd {
public:
    ShowSmtpInConnectionLimits() : DebugCmd("show-smtp-in-limits", 10) {}
    bool Execute(String& result, const ArgList& args) const override;
};
