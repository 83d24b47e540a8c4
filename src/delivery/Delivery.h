// What happens to each recipient of one delivery attempt of one message:
// the recipients move between the unsent, sent, accepted, aborted, retry,
// bounce, delete and new lists, and finish applies the attempt to the spool
// file with the report recipients it creates.
#pragma once

#include <exception>

#include "acct/AccountingProcessor.h"
#include "acct/ReportData.h"
#include "spool/Recipient.h"
#include "util/BinaryTime.h"
#include "util/Item.h"

class SpoolFileReader;

// The report for an error that ended the making of a message's content: a
// merged copy past its bound fails for good (5.3.4); any other error gives
// status with text.
ReportData contentFailureReport(const std::exception& e, unsigned status, const StringDsc& text);

class Delivery : public AccountingInfo {
public:
    // A failed recipient with the report of its failure; owns the recipient.
    class FailedRecipient : public Item {
    public:
        FailedRecipient(Recipient* r, const ReportData& data) : recipient(r), report(data) {}
        ~FailedRecipient() override { delete recipient; }
        FailedRecipient(const FailedRecipient&) = delete;
        FailedRecipient& operator=(const FailedRecipient&) = delete;

        Recipient* recipient;
        ReportData report;
    };

    Delivery();
    ~Delivery() override;
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // All recipient lists must be empty; back to the defaults.
    void reset();
    // Takes every recipient of rcpts (one message) as unsent; returns the
    // first.
    Recipient* begin(List<Recipient>& rcpts, int bounceAfter, bool generatesDsn);

    Recipient* nextUnsentRecipient();
    void ackNextRecipient();
    // The number of recipients still sent or unsent.
    unsigned failNextRecipient(const ReportData& r);
    void failDelivery(const ReportData& r);
    void abortDelivery();
    // The recipients still unsent, or sent and never answered, wait for a
    // later attempt.
    void keepUnanswered();
    void setDeliveryType(ReportActions action, const ReportData& r, bool reportSuccess);
    void addRecipient(Recipient* r);
    void failRecipient(Recipient* rcpt, const ReportData& r);

    bool allUnsentOrAborted() const;
    bool failed() const { return _failed; }
    bool generatesDsn() const { return _generatesDsn; }
    BinaryTime queueExpirationTime() const;
    int unsentCount() const { return static_cast<int>(_unsentRcpts.Count()); }
    int succCount() const { return static_cast<int>(_succRcpts.Count()); }
    Recipient* firstRecipient() const { return _firstRcpt; }
    const Ptr<Message>& message() const { return _message; }

    // Writes the report recipients and copies to the spool file in one step
    // that replaces the finished recipients, before the attempt's accounting
    // is written. When they cannot be added, a failed recipient whose report
    // is lost moves to the retry list (its accounting tells it is delayed),
    // and so do the accepted recipient that lost copies replace; the
    // failure is raised by finish. Only the first call after begin works.
    void store(SpoolFileReader& reader);
    // Stores (unless store was called), then frees the finished recipients'
    // records; the three lists come in empty and take the recipients to try
    // again, those finished and the new recipients to enter.
    void finish(SpoolFileReader& reader, List<Recipient>& retry, List<Recipient>& deleted, List<Recipient>& added);
    // Of the last finish whose reports could not be added: the recipients
    // kept for a later attempt, and the success reports held in memory only.
    int keptForLater() const { return _keptForLater; }
    int heldUnrecorded() const { return _heldUnrecorded; }

    int getAcctLength() const override;
    void writeAcct(BinaryWriter& w) const override;
    void writeNewAcct(AccountingProcessor& p) const override;

private:
    // One perRcptStat record per recipient of a failure list; a report
    // recipient ends the list.
    static void writeFailedAcct(AccountingProcessor& p, const List<FailedRecipient>& list, const StringDsc& action,
                                bool reported);
    // Moves the recipients of failed items to the end of out.
    static void moveRecipients(List<FailedRecipient>& from, List<Recipient>& out);
    // After a failed add of _added, which failureReports failure reports
    // lead: see store.
    void keepUnrecorded(SpoolFileReader& reader, unsigned failureReports, bool copies);
    void checkAccountable() const;

    int _bounceAfter;
    List<Recipient> _unsentRcpts;
    List<Recipient> _sentRcpts;
    List<Recipient> _succRcpts;
    List<Recipient> _abortedRcpts;
    List<FailedRecipient> _retryRcpts;
    List<FailedRecipient> _bounceRcpts;
    List<FailedRecipient> _deleteRcpts;
    List<Recipient> _newRcpts;
    // What store wrote, or could not write, for finish to hand on.
    List<Recipient> _added;
    bool _stored;
    bool _copiesLost;
    std::exception_ptr _openError;
    uint32_t _openStatus;
    std::exception_ptr _storeError;
    Recipient* _firstRcpt;
    Ptr<Message> _message;
    bool _generatesDsn;
    ReportActions _action;
    ReportData _successReport;
    bool _reportSuccess;
    mutable bool _acctWritten;
    bool _failed;
    int _keptForLater;
    int _heldUnrecorded;
};
