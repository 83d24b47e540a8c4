// The outbound message over a stored message: one delivery attempt of the
// recipients a queue reader drew, its envelope and recipient views, the
// bookkeeping of their outcomes, the content as it is sent (headers added at
// delivery, mail merge, signatures) and the accounting of the attempt.
#pragma once

#include <string>

#include "config/DKIMOptions.h"
#include "config/DomainKey.h"
#include "config/VirtualMta.h"
#include "delivery/Delivery.h"
#include "delivery/OutboundEmail.h"
#include "io/TraceSink.h"
#include "spool/SpoolFile.h"
#include "util/StringMap.h"
#include "xml/XmlTree.h"

class AcctHeaderFilter;
class Imprinter;
class MessageSigners;
class SpoolFileReader;

class ConcreteOutboundEmail : public OriginalOutboundEmail, public AccountingInfo {
public:
    // The settings an attempt reads.
    class Config : public Object {
    public:
        // Sync the spool file when it is closed after an update.
        virtual bool syncMsgUpdate() const = 0;
        // The Received header names the software.
        virtual bool identifySoftware() const = 0;
        virtual unsigned getHostId() const = 0;
        virtual String getHostname() const = 0;
        virtual Ptr<TraceSink> getTraceSink() const = 0;
        // Never null.
        virtual Ptr<StringSet const> getAcctHeaders() const = 0;
        virtual Ptr<StringSet const> getBinaryFileAcctHeaders() const = 0;
        virtual bool hasDomainKeys() const = 0;
        virtual Ptr<DomainKey const> getDomainKey(const StringDsc& domain) const = 0;
        virtual bool shouldDkimSign() const = 0;
        virtual String dkimIdentity() const = 0;
        virtual String dkimIdentityFallback() const = 0;
        virtual DKIMOptions dkimOptions() const = 0;
        virtual bool shouldDkSign() const = 0;
        virtual bool removeSenderHeader() const = 0;
    };

    // Owns reader.
    explicit ConcreteOutboundEmail(SpoolFileReader* reader);
    ~ConcreteOutboundEmail() override;
    ConcreteOutboundEmail(const ConcreteOutboundEmail&) = delete;
    ConcreteOutboundEmail& operator=(const ConcreteOutboundEmail&) = delete;

    // Starts an attempt with every recipient of rcpts (one message); n is
    // the queue's bounce-after time in seconds.
    void begin(Ptr<Config const> config, const Ptr<VirtualMta const>& vmta, int n, List<Recipient>& rcpts,
               bool generatesDsn);
    bool isReport() const { return _rcpt && _rcpt->isReport; }
    bool generatesDsn() const { return _delivery.generatesDsn(); }
    void markFiltered(Recipient::FilterType type, bool forward, Ptr<XmlTree> result);
    // The report marks' name of the single recipient's report.
    std::string reportMarkKey() const;
    void imprint(Imprinter& imprinter, Ptr<TraceSink> trace);
    // The recipients no deliverer answered wait for a later attempt.
    void keepUnanswered() { _delivery.keepUnanswered(); }
    // Writes the attempt's reports and copies to the spool file, in one step
    // that replaces the finished recipients, before the accounting; with
    // sync-msg-update the step is on disk before any record is freed.
    void store();
    // Commits the attempt to the spool file; the lists come in empty.
    void finish(List<Recipient>& retry, List<Recipient>& deleted, List<Recipient>& added);
    // Drops the attempt; the object is idle again.
    void reset();

    // EmailContentSender and OutboundEmail.
    void sendContent(OutputStream& out) override;
    String getOriginator() override;
    String getPRA() override;
    int getBodyType() override;
    int getReturnType() override;
    String getEnvelopeId() override;
    void sendRecipients(RcptSender& sender) override;
    void ackNextRecipient() override;
    void nakNextRecipient(const ReportData& status) override;
    void failDelivery(const ReportData& status) override;
    void abortDelivery() override;
    void setDeliveryType(ReportActions action, const ReportData& status, bool reportSuccess) override;
    bool failed() override;
    void setSinkAcctInfo(Ptr<ExtraAcctInfo> info) override;
    int getSuccRcptsCount() override;
    String getReceivedFromMta() override;
    String getArrivalDate() override;

    // AccountingInfo.
    int getAcctLength() const override;
    void writeAcct(BinaryWriter& w) const override;
    void writeNewAcct(AccountingProcessor& p) const override;

    // Content assembly.
    Ptr<DomainKey const> getDomainKey(const StringDsc& domain) const;
    void openFile();
    void writeBaseContent(OutputStream& target);
    String receivedHeader();
    void sendParts(OutputStream& out);
    void sendPart(OutputStream& out, const SpoolFile::MergePart& part);

    const Delivery& delivery() const { return _delivery; }

private:
    // The binary record: nothing when no recipient of a delivery was accepted.
    bool hasBinaryRecord() const;
    int binaryFieldsLength() const;
    unsigned char binaryRecordType() const;
    // The host named in added headers: the virtual MTA's, else the global one.
    String headerHostname() const;
    // The date text of the Date header, formatted once per attempt.
    String dateText();
    // The signing pass: the base content into the signers asked for, then
    // their signature fields to out; a signature that cannot be made is
    // logged with its reason.
    void writeSignatures(MessageSigners& signers, bool dkimSign, bool dkSign, OutputStream& out);

    Recipient* _rcpt;
    bool _singleRecipient;
    Message* _message;
    Ptr<VirtualMta const> _vmta;
    Delivery _delivery;
    SpoolFileReader* _reader;
    Ptr<StringObject> _originator;
    Ptr<StringObject> _envid;
    Ptr<Config const> _config;
    Ptr<TraceSink> _traceSink;
    AcctHeaderFilter* _acctHeaderFilter;
    String _receivedHeader;
    Ptr<StringSet const> _headersToRemove;
    Ptr<StringObject> _headersToAdd;
    Ptr<ExtraAcctInfo> _sinkAcctInfo;
    bool _noDeliveryRecord;
    // The delivery-time date of this attempt; empty until first needed.
    String _deliveryDate;
    // A missing signature of this attempt was logged.
    bool _unsignedLogged;
};
