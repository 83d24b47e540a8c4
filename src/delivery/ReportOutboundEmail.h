// A delivery status notification (RFC 3464) about the report recipients of
// one attempt, sent with an empty originator to the address that must get
// the report; its own outcome is applied to those report recipients.
#pragma once

#include "config/BounceCategoryPatterns.h"
#include "config/VirtualMta.h"
#include "delivery/OutboundEmail.h"
#include "io/LineWriterToOutputStream.h"

class ReportOutboundEmail : public OutboundEmail {
public:
    class Config : public Object {
    public:
        // The reporting host.
        virtual String getHostname() const = 0;
        virtual Ptr<VirtualMta const> getVirtualMta() const = 0;
        virtual bool plainTextDsn() const = 0;
        // Possibly null.
        virtual Ptr<BounceCategoryPatterns const> getBounceCategoryPatterns() const = 0;
    };

    // Collects the report lines of the report recipients.
    class RcptSender : public OutboundEmail::RcptSender {
    public:
        explicit RcptSender(Ptr<BounceCategoryPatterns const> patterns)
            : _patterns(patterns), _count(0), _anyFailed(false) {}
        void sendRecipient(const OutboundEmail::Rcpt& r) override;

        Ptr<BounceCategoryPatterns const> _patterns;
        int _count;
        bool _anyFailed;
        String _reportRecipient;
        String _humanLines;
        String _dsnFields;
    };

    // Passes the header section of a message, up to and including the empty
    // line that ends it, and nothing after.
    class JustHeadersLineWriter : public LineWriterToOutputStream {
    public:
        JustHeadersLineWriter(OutputStream& out, const StringDsc& eol)
            : LineWriterToOutputStream(out, eol), _active(true), _bol(true) {}
        void write(const StringDsc& text) override;
        void writeln(const StringDsc& text) override;

    private:
        bool _active;
        bool _bol;
    };

    ReportOutboundEmail(Ptr<Config> config, Ptr<OriginalOutboundEmail> reportAttempt);

    void sendContent(OutputStream& out) override;
    String getOriginator() override { return String(); }
    String getPRA() override;
    int getBodyType() override { return _reportAttempt->getBodyType(); }
    int getReturnType() override { return 0; }
    String getEnvelopeId() override { return String(); }
    void sendRecipients(OutboundEmail::RcptSender& sender) override;
    // The notification's one recipient was accepted: so are the report
    // recipients it reports on.
    void ackNextRecipient() override;
    void nakNextRecipient(const ReportData& status) override { _reportAttempt->failDelivery(status); }
    void failDelivery(const ReportData& status) override { _reportAttempt->failDelivery(status); }
    void abortDelivery() override { _reportAttempt->abortDelivery(); }
    void setDeliveryType(ReportActions action, const ReportData& status, bool reportSuccess) override
    {
        _reportAttempt->setDeliveryType(action, status, reportSuccess);
    }
    bool failed() override { return _reportAttempt->failed(); }
    void setSinkAcctInfo(Ptr<ExtraAcctInfo> info) override { _reportAttempt->setSinkAcctInfo(info); }
    int getSuccRcptsCount() override { return _reportAttempt->getSuccRcptsCount() > 0 ? 1 : 0; }

    // The MIME boundary: only characters RFC 2046 allows, at most 70.
    static String makeBoundary(const BinaryTime& time, const StringDsc& host);

private:
    Ptr<Config> _config;
    Ptr<OriginalOutboundEmail> _reportAttempt;
    RcptSender _rcptSender;
    // Formatted once, so that every content pass writes the same bytes.
    String _date;
    String _boundary;
};
