// Writes a new message into its spool file: per-message options in a fixed
// call order, the envelope sender, recipients and the content through the
// reception header filters; close() completes the file and hands back the
// stored recipients, abort() gives the message up.
#pragma once

#include "acct/ReportData.h"
#include "config/PatternList.h"
#include "config/RewriteList.h"
#include "config/SourceSettings.h"
#include "io/BufferedFile.h"
#include "io/LineWriterToOutputStream.h"
#include "net/IpAddress.h"
#include "spool/AcctHeaderFilter.h"
#include "spool/ExtraAcctInfo.h"
#include "spool/FinalHeaderFilter.h"
#include "spool/Message.h"
#include "spool/Recipient.h"
#include "spool/RecipientBudget.h"
#include "spool/RecipientVisitor.h"
#include "spool/SpoolHeaderFilter.h"

class SpoolFileWriter : public LineWriter {
public:
    // The recipients of a completed message; deletes those still in the list
    // with the last reference, and gives back what they took of the
    // recipient budget (the queues count them once entered).
    class RecipientList : public Object {
    public:
        RecipientList() : reservation(RecipientBudget::shared()) {}
        List<Recipient> list;
        RecipientBudget::Reservation reservation;
    };

    class FailedRecipient : public Item {
    public:
        FailedRecipient(Recipient* r, const ReportData& data) : recipient(r), report(data) {}
        Recipient* recipient;  // the copy in the recipient list; not owned
        ReportData report;
    };

    // Takes ownership of file; makes its own when none is given.
    explicit SpoolFileWriter(BufferedFile* file = nullptr);
    ~SpoolFileWriter() override;
    SpoolFileWriter(const SpoolFileWriter&) = delete;
    SpoolFileWriter& operator=(const SpoolFileWriter&) = delete;

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    virtual void open(const Ptr<Message>& message);
    virtual void setMailmerge(bool merge);
    virtual bool isMailmerge() const { return _mailmerge; }
    virtual void setMailmergeVersion(int version);
    virtual void setReceiptAcctHeaders(Ptr<StringSet const> names);
    virtual void setDeliveryAcctHeaders(Ptr<StringSet const> names);
    virtual void setAcctExtraInfo(Ptr<ExtraAcctInfo> info) { _acctExtraInfo = info; }
    virtual void setVerp(bool verp);
    virtual void setBodyType(int type);
    virtual void setReturnType(int type);
    // The bound a merged copy of the message keeps: that of the source
    // (0: none), at most SpoolFormat::maxMessageSize.
    void setSizeLimit(uint32_t configured);
    virtual void setDefaultEnvelopeId(const StringDsc& id);
    virtual void setJobIdPrefix(const StringDsc& prefix);
    virtual void setHideMessageSource(bool hide);
    virtual void setMessageSource(unsigned char type, const StringDsc& name);
    virtual void setHeaderToRemove(const StringDsc& name);
    virtual void setBcc(const StringDsc& address);
    virtual void setOriginator(const StringDsc& address);
    virtual void setSourceIp(const IpAddress& address);
    // A new recipient of the open message; the caller owns it.
    virtual Recipient* newRecipient();
    // Stores a copy of r; the caller keeps r. Both refuse a recipient past
    // the recipient budget (SpoolFileIOException with
    // StatusSpoolAtMaxRcpts), or one whose record and the room for a report
    // on it would take the records past SpoolFormat::maxFileOffset
    // (MessageTooLargeForSpoolException); the message keeps the recipients
    // it has.
    virtual void addRecipient(Recipient* r);
    // The copy of a failed recipient, and its report, hold the address, the
    // remote MTA and the diagnostic with every control byte but the tab,
    // and DEL, written \xHH, as a reply shows them: a refused address may
    // hold any byte, and reaches notifications and records only so.
    virtual void addFailedRecipient(Recipient* r, const ReportData& report);
    virtual int getRecipientCount() const;
    // A file's recipients past the budget are counted, not stored, and close
    // refuses the message with the first refusal: so it is known whether
    // the file's own recipients could ever fit.
    void setCountPastBudget(bool count) { _countPastBudget = count; }
    bool recipientsFitAlone() const;
    virtual void beginPart(int number);
    // Completes the message; either argument may be null. A job id that
    // fails JobId::checkSyntax, or an envelope id (also from X-EnvId) that is
    // not xtext, fails it with IllegalEmailArgumentException ("illegal ENVID
    // syntax: " and the xtext check's text for the envelope id).
    virtual Ptr<RecipientList> close(Ptr<AccountingProcessor> acct, Ptr<RecipientVisitor> visitor);
    // Gives the open message up (its file emptied); harmless with none open.
    virtual void abort();
    virtual void setDefaultVirtualMta(const StringDsc& name);
    virtual uint64_t timeNow();

    void setSyncOnClose(bool sync) { _syncOnClose = sync; }
    void setPatternList(const Ptr<PatternList const>& list);
    void setRewriteList(const Ptr<RewriteList const>& list);
    void enableXVirtualMta(bool process, bool retain);
    void enableXEnvid(bool process);
    // The X-header, date, message-id, Received and removal settings of a source.
    void applyHeaderSettings(const SourceSettings& settings);
    void enableXJob(bool process, bool retain);
    void setJobIdHeader(const CString& name);
    void enableAddDate(SourceSettings::DateHeaderAction action, SourceSettings::DateHeaderTime time);
    void enableRemoveReceived(bool remove);
    void enableAddMessageId(bool add);
    void enableAddReceivedHeader(bool add);
    void addPrependData(const StringDsc& data);

    BufferedFile& file() { return *_file; }

private:
    void checkOpen(const char* text) const;
    void checkNoContent(const char* text) const;
    void checkContentNotEnded() const;
    // The content begins at the file position unless it has begun already.
    void markContentBegin();
    // MessageTooLargeForSpoolException once the content written passes
    // SpoolFormat::maxMessageSize.
    void checkContentSize() const;
    void prepare(Recipient* r);
    // Counts r against the bounds before it is stored; false when it is
    // only counted, past the budget.
    bool admit(const Recipient& r);
    [[noreturn]] void writeError(const IOException& e) const;
    void finishContent();
    void finishAndStoreRecipients(AccountingProcessor* acct, RecipientVisitor* visitor);
    void mergeHeaderPass();
    void writeRcptReceipt(AccountingProcessor& acct, Recipient* r);
    void writeRcptFailure(AccountingProcessor& acct, FailedRecipient* f);
    void captureHeaders(AccountingProcessor& acct, Recipient* r, const Ptr<StringSet const>& names);
    void writePrependData();
    void truncateClosedFile();

    Ptr<Message> _message;
    Ptr<RecipientList> _recipients;
    List<FailedRecipient> _failedRecipients;
    // What the stored recipients take of the file's range (receptionRoom).
    int64_t _recipientRoom;
    bool _countPastBudget;
    int64_t _pastBudgetCount;
    int64_t _pastBudgetBytes;
    String _budgetRefusal;
    SpoolFile* _spoolFile;
    bool _mailmerge;
    bool _originatorSet;
    String _jobIdPrefix;
    String _prependData;
    String _headerToRemove;
    Ptr<PatternList const> _patternList;
    bool _processXVirtualMta;
    bool _retainXVirtualMta;
    bool _processXJob;
    bool _retainXJob;
    String _jobIdHeader;
    bool _processXEnvid;
    Ptr<StringSet const> _receiptAcctHeaders;
    Ptr<StringSet const> _deliveryAcctHeaders;
    Ptr<ExtraAcctInfo> _acctExtraInfo;
    String _bcc;
    BufferedFile* _file;
    DotFinder* _dotFinder;
    SpoolHeaderFilter* _spoolHeaderFilter;
    AcctHeaderFilter* _acctHeaderFilter;
    LineWriterToOutputStream* _rawWriter;
    BolLineWriter* _out;
    bool _syncOnClose;
    Ptr<RewriteList const> _rewriteList;
};
