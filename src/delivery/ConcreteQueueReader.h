// The queue reader over an EmailQueue and a configuration snapshot. It draws
// the recipients of one message at a time into its own outbound message,
// commits each attempt to the spool file and the queues, bounces whole sets
// of recipients the same way, and gives back whatever it still holds when it
// closes.
#pragma once

#include "config/OvConfig.h"
#include "delivery/ConcreteOutboundEmail.h"
#include "delivery/QueueReader.h"
#include "delivery/ReportOutboundEmail.h"
#include "queue/RecipientFilter.h"
#include "runtime/EmailQueue.h"

class ConcreteQueueReader : public QueueReader {
public:
    // The settings of the outbound messages, from the configuration and
    // the queue's settings.
    class EmailConfig : public ConcreteOutboundEmail::Config {
    public:
        EmailConfig(const Ptr<OvConfig const>& config, const QueueSettings& settings);

        bool syncMsgUpdate() const override;
        bool identifySoftware() const override;
        unsigned getHostId() const override;
        String getHostname() const override;
        Ptr<TraceSink> getTraceSink() const override;
        Ptr<StringSet const> getAcctHeaders() const override { return _acctHeaders; }
        Ptr<StringSet const> getBinaryFileAcctHeaders() const override { return _binaryHeaders; }
        bool hasDomainKeys() const override;
        Ptr<DomainKey const> getDomainKey(const StringDsc& domain) const override;
        bool shouldDkimSign() const override { return _dkimSign; }
        String dkimIdentity() const override { return _dkimIdentity; }
        String dkimIdentityFallback() const override { return _dkimIdentityFallback; }
        DKIMOptions dkimOptions() const override { return _dkimOptions; }
        bool shouldDkSign() const override { return _dkSign; }
        bool removeSenderHeader() const override { return _removeSenderHeader; }

    private:
        Ptr<OvConfig const> _config;
        Ptr<StringSet const> _acctHeaders;
        Ptr<StringSet const> _binaryHeaders;
        bool _dkimSign;
        String _dkimIdentity;
        String _dkimIdentityFallback;
        DKIMOptions _dkimOptions;
        bool _dkSign;
        bool _removeSenderHeader;
    };

    // The settings of one notification.
    class ReportConfig : public ReportOutboundEmail::Config {
    public:
        ReportConfig(const Ptr<OvConfig const>& config, const Ptr<VirtualMta const>& vmta, bool plainText)
            : _config(config), _vmta(vmta), _plainText(plainText) {}
        String getHostname() const override;
        Ptr<VirtualMta const> getVirtualMta() const override { return _vmta; }
        bool plainTextDsn() const override { return _plainText; }
        Ptr<BounceCategoryPatterns const> getBounceCategoryPatterns() const override;

    private:
        Ptr<OvConfig const> _config;
        Ptr<VirtualMta const> _vmta;
        bool _plainText;
    };

    ConcreteQueueReader();
    ~ConcreteQueueReader() override;
    ConcreteQueueReader(const ConcreteQueueReader&) = delete;
    ConcreteQueueReader& operator=(const ConcreteQueueReader&) = delete;

    // Binds without counting as a delivery of the queue.
    void quietOpen(const Ptr<EmailQueue>& queue, const Ptr<OvConfig const>& config);
    // Binds and counts as a running delivery of the queue until close.
    void open(const Ptr<EmailQueue>& queue, const Ptr<OvConfig const>& config);
    // Gives back what the reader holds and unbinds; nothing when closed.
    void close();

    Ptr<VirtualMta const> getVirtualMta() const override { return _vmta; }
    void retryTransientFailures() override;
    bool hasMoreMessages() const override;
    // Null also once the reader's configuration is no longer the current
    // one: the reader then draws no more, and the queue runs again at once.
    Ptr<OutboundEmail> getEmail(int maxRecipients, int flags) override;
    void updateMsgRate() override;
    void commit(const Ptr<OutboundEmail>& email) override { commit(email, true); }
    void commit(const Ptr<OutboundEmail>& email, bool writeAccounting);
    void bounceAll(const ReportData& report, Ptr<ExtraAcctInfo> extra) override;
    void bounceExpired(const ReportData& report, Ptr<ExtraAcctInfo> extra) override;

    // The recipients of one message into the empty rcpts: the queue first,
    // then this reader's transient failures.
    bool getRecipients(List<Recipient>& rcpts, int maxRecipients);
    // The accounting records of the message last handed out.
    void writeAccounting();
    // Fails (with accounting and reports) every group of items.
    void bounceAll(List2<Recipient>& items, const ReportData& report, Ptr<ExtraAcctInfo> extra,
                   bool writeAccounting, bool generateReports);
    Ptr<OutboundEmail> getEmailForBouncing(List2<Recipient>& items, bool generateReports);
    // The recipients of the retry list, the deliver list and the queue that
    // entered at or before time.
    void getAllOld(List2<Recipient>& out, const BinaryTime& time);
    // The recipients left the queue and are routed anew.
    void enterInQueues(List<Recipient>& rcpts, int flags);
    // Fails (or, with neither flag, silently removes) the queued recipients
    // that match filter; how many were taken.
    int bounceMatching(const RecipientFilter& filter, const ReportData& report, bool writeAccounting,
                       bool generateReports);

private:
    // Unbinds from the queue, ending its running delivery if it counted as one.
    void release();
    // Puts what was drawn back into the queue and draws no more.
    void stopReading();
    // The sending domain's deliver-local-dsn for the first recipient.
    bool deliverLocalDsn(const Recipient* first) const;

    Ptr<EmailQueue> _queue;
    String _vmtaName;
    Ptr<VirtualMta const> _vmta;
    Ptr<OvConfig const> _config;
    Ptr<ConcreteOutboundEmail> _email;
    bool _emailCommitted;
    Ptr<EmailConfig> _emailConfig;
    bool _readFromQueue;
    bool _dlvSignalled;
    int _bounceAfter;
    bool _plainTextDsn;
    List2<Recipient> _deliverList;
    List2<Recipient> _retryList;
};
