// What a delivery worker holds while it works on one queue: it hands out one
// message at a time and records the outcome of each.
#pragma once

#include "config/VirtualMta.h"
#include "delivery/OutboundEmail.h"

class QueueReader {
public:
    virtual ~QueueReader() = default;

    // Null for the default virtual MTA.
    virtual Ptr<VirtualMta const> getVirtualMta() const = 0;
    // The transient failures of this reader become deliverable again.
    virtual void retryTransientFailures() = 0;
    virtual bool hasMoreMessages() const = 0;
    // The next message, null when none; maxRecipients negative: no limit.
    // flags bit 0: wait for the message rate without counting the message.
    virtual Ptr<OutboundEmail> getEmail(int maxRecipients, int flags) = 0;
    virtual void updateMsgRate() = 0;
    virtual void commit(const Ptr<OutboundEmail>& email) = 0;
    // Fail every recipient of the queue / every one older than the
    // queue's bounce-after time.
    virtual void bounceAll(const ReportData& report, Ptr<ExtraAcctInfo> extra) = 0;
    virtual void bounceExpired(const ReportData& report, Ptr<ExtraAcctInfo> extra) = 0;
};
