// The accounting fields of one SMTP transmission, and the fields of the
// transient-queue ("tq") record.
#pragma once

#include "acct/ReportData.h"
#include "config/SMTPHost.h"
#include "net/IpAddress.h"
#include "spool/ExtraAcctInfo.h"

class SmtpSinkAcctInfo : public ExtraAcctInfo {
public:
    // messageSize: content bytes transmitted, -1 when the content was not
    // sent whole.
    SmtpSinkAcctInfo(int messageSize, IpAddress source, IpAddress destination, unsigned int esmtpOffered,
                     unsigned int esmtpUsed);

    // Binary form: size (0 when unknown), source, destination, offered set,
    // delivery kind smtp. The used set is not part of it.
    int getAcctLength() const override;
    void writeAcct(BinaryWriter& w) const override;
    // "size" (only when known), "dlvFrom", "dlvTo", "esmtp", "esmtpUsed",
    // "dlvThrough".
    void writeNewAcct(AccountingProcessor& p) const override;

    int getMessageSize() const { return _messageSize; }
    unsigned getEsmtpOffered() const { return _esmtpOffered; }
    unsigned getEsmtpUsed() const { return _esmtpUsed; }

private:
    const int _messageSize;
    const IpAddress _source;
    const IpAddress _destination;
    const unsigned _esmtpOffered;
    const unsigned _esmtpUsed;
};

// The "acct" tree of a transient failure of a whole queue: "tq" with the
// time, queue, virtual MTA, the status fields and, when both hosts are
// given, the source and remote addresses.
void writeTransientQueueAcct(AccountingProcessor& p, const StringDsc& queueName, const StringDsc& vmta,
                             const ReportData& status, const SMTPHost* source = nullptr,
                             const SMTPHost* remote = nullptr);
