// What every deliverer sees of one delivery attempt: the content writer, the
// envelope, the recipients handed out one by one and the calls that report
// each recipient's outcome and that of the whole attempt.
#pragma once

#include "acct/ReportData.h"
#include "io/OutputStream.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "spool/ExtraAcctInfo.h"

class EmailContentSender : public Object {
public:
    // The complete message, header section and body, with CR LF line ends.
    virtual void sendContent(OutputStream& out) = 0;
};

class OutboundEmail : public EmailContentSender {
public:
    // Bits of getNotifyWhen.
    static constexpr int NotifySuccess = 1;
    static constexpr int NotifyFailure = 2;
    static constexpr int NotifyDelay = 4;
    static constexpr int NotifyGiven = 0x80;

    class Rcpt {
    public:
        virtual ~Rcpt() = default;
        virtual const StringDsc& getAddress() const = 0;
        // ORCPT; empty when none.
        virtual const StringDsc& getOriginalRecipient() const = 0;
        virtual int getNotifyWhen() const = 0;
    };

    class RcptSender {
    public:
        virtual ~RcptSender() = default;
        virtual void sendRecipient(const Rcpt& rcpt) = 0;
    };

    virtual String getOriginator() = 0;
    virtual String getPRA() = 0;
    // 0 7bit, 1 8bit, 2 binary.
    virtual int getBodyType() = 0;
    // 0 full, 1 headers; 0x80 when the client gave RET.
    virtual int getReturnType() = 0;
    virtual String getEnvelopeId() = 0;
    // Hands every unsent recipient, in order, to sender.
    virtual void sendRecipients(RcptSender& sender) = 0;
    // The oldest recipient handed out and not yet answered succeeded / failed.
    virtual void ackNextRecipient() = 0;
    virtual void nakNextRecipient(const ReportData& status) = 0;
    virtual void failDelivery(const ReportData& status) = 0;
    virtual void abortDelivery() = 0;
    virtual void setDeliveryType(ReportActions action, const ReportData& status, bool reportSuccess) = 0;
    virtual bool failed() = 0;
    virtual void setSinkAcctInfo(Ptr<ExtraAcctInfo> info) = 0;
    virtual int getSuccRcptsCount() = 0;
};

// A stored message as it was received (not a notification made from it).
class OriginalOutboundEmail : public OutboundEmail {
public:
    class Rcpt : public OutboundEmail::Rcpt {
    public:
        // IllegalStateException for a recipient that is not a report.
        virtual ReportActions getReportAction() const = 0;
        virtual const ReportData& getReportData() const = 0;
        virtual String getReportRecipient() const = 0;
    };

    virtual String getReceivedFromMta() = 0;
    virtual String getArrivalDate() = 0;
};
