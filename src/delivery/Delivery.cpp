/*
 * Tracks one delivery attempt of one message by moving its recipients between lists, so that the
 * list a recipient is on is its outcome so far. begin fills the unsent list; sending moves
 * recipients to the sent list, and each answer moves the oldest sent one to the accepted list or,
 * through failRecipient, to a failure list. Once nothing is unsent or sent, store writes report
 * recipients and copies through the spool reader, accounting reads the lists, and finish empties
 * them into the caller's lists. Accounting comes after store, because a failed store changes
 * outcomes.
 */
#include "delivery/Delivery.h"

#include <vector>

#include "io/BinaryWriter.h"
#include "lang/Exception.h"
#include "spool/MergeOutputStream.h"
#include "spool/SpoolFileReader.h"

ReportData contentFailureReport(const std::exception& e, unsigned status, const StringDsc& text)
{
    // The pointer form of the cast yields null for any other exception type, so those fall through
    // to the caller's status and text.
    if (const auto* tooLarge = dynamic_cast<const MergeCopyTooLargeException*>(&e))
        return tooLarge->getReportData();
    return ReportData::orvnDiag(status, text);
}

namespace {

// Bits of a recipient's notifyWhen, tested one by one: 3 asks for both reports, 0 for neither.
constexpr uint32_t NotifySuccess = 1;
constexpr uint32_t NotifyFailure = 2;

// The binary field of the accepted-recipient count.
constexpr unsigned char FieldSuccCount = 85;

}  // namespace

Delivery::Delivery()
    : _bounceAfter(0), _stored(false), _copiesLost(false), _openStatus(0), _firstRcpt(nullptr)
{
    // Sets the members that the initializer list leaves out, such as _action and _failed.
    reset();
}

Delivery::~Delivery()
{
    _message = nullptr;
}

void Delivery::reset()
{
    // A recipient still listed here would belong to an unfinished attempt, so the lists are
    // asserted empty instead of being dropped.
    OV_ASSERT(!_unsentRcpts.Count());
    OV_ASSERT(!_sentRcpts.Count());
    OV_ASSERT(!_succRcpts.Count());
    OV_ASSERT(!_abortedRcpts.Count());
    OV_ASSERT(!_retryRcpts.Count());
    OV_ASSERT(!_bounceRcpts.Count());
    OV_ASSERT(!_deleteRcpts.Count());
    OV_ASSERT(!_newRcpts.Count());
    OV_ASSERT(!_added.Count());
    _stored = false;
    _copiesLost = false;
    _openError = nullptr;
    _openStatus = 0;
    _storeError = nullptr;
    _message = nullptr;
    _firstRcpt = nullptr;
    _successReport = ReportData(ReportData::StatusSuccess, StringDsc(), StringDsc());
    _action = ReportActionDelivered;
    _generatesDsn = true;
    _reportSuccess = true;
    // This flag, _failed and the two counters below are cleared only here; begin and finish leave
    // them as they are, so the counters add up until the next reset.
    _acctWritten = false;
    _failed = false;
    _keptForLater = 0;
    _heldUnrecorded = 0;
}

// The list must not be empty. The message is taken from the first recipient alone, hence all of
// them must belong to the same one.
Recipient* Delivery::begin(List<Recipient>& rcpts, int bounceAfter, bool generatesDsn)
{
    Recipient* first = rcpts.First();
    OV_ASSERT(first != nullptr);
    _unsentRcpts.AppendFrom(rcpts);
    _firstRcpt = first;
    _message = first->message;
    _bounceAfter = bounceAfter;
    _generatesDsn = generatesDsn;
    return first;
}

Recipient* Delivery::nextUnsentRecipient()
{
    Recipient* r = _unsentRcpts.First();
    if (!r)
        return nullptr;
    // Taken from the head and appended to the sent list, which keeps sending order;
    // acknowledgements and failures rely on it.
    _unsentRcpts.Unlink(r);
    _sentRcpts.Append(r);
    return r;
}

// Answers are matched to recipients by order alone. With A, B and C sent, an ack followed by a
// failure accepts A, fails B and leaves C waiting.
void Delivery::ackNextRecipient()
{
    Recipient* r = _sentRcpts.First();
    if (!r)
        return;
    _sentRcpts.Unlink(r);
    _succRcpts.Append(r);
}

unsigned Delivery::failNextRecipient(const ReportData& report)
{
    if (Recipient* r = _sentRcpts.First()) {
        _sentRcpts.Unlink(r);
        try {
            failRecipient(r, report);
        } catch (...) {
            // failRecipient allocates and may throw while the recipient is on no list; putting it
            // back at the head keeps it owned and next in line for an answer.
            _sentRcpts.Prepend(r);
            throw;
        }
    }
    // With one recipient sent and two unsent this returns 3. Only when it reaches 0 with nobody
    // accepted does the whole delivery count as failed.
    unsigned outstanding = _sentRcpts.Count() + _unsentRcpts.Count();
    if (outstanding == 0 && _succRcpts.Count() == 0)
        _failed = true;
    return outstanding;
}

void Delivery::failDelivery(const ReportData& report)
{
    // Accepted recipients fail too: an acceptance counts for nothing once the delivery as a whole
    // has failed.
    for (List<Recipient>* list : {&_succRcpts, &_sentRcpts, &_unsentRcpts}) {
        while (Recipient* r = list->First()) {
            list->Unlink(r);
            try {
                failRecipient(r, report);
            } catch (...) {
                list->Prepend(r);
                throw;
            }
        }
    }
    _failed = true;
}

// Unlike failDelivery, this gives no recipient a report or an expiry check; finish returns them
// all for retry. The new recipients are dropped, as they stand for a delivery that did not happen.
void Delivery::abortDelivery()
{
    _abortedRcpts.AppendFrom(_succRcpts);
    _abortedRcpts.AppendFrom(_sentRcpts);
    _abortedRcpts.AppendFrom(_unsentRcpts);
    _newRcpts.Drop();
    _failed = true;
}

// Accepted recipients stay accepted and _failed is untouched, so the attempt can still be stored
// and accounted for the part that was answered.
void Delivery::keepUnanswered()
{
    _abortedRcpts.AppendFrom(_sentRcpts);
    _abortedRcpts.AppendFrom(_unsentRcpts);
}

void Delivery::setDeliveryType(ReportActions action, const ReportData& report, bool reportSuccess)
{
    OV_ASSERT_MSG(action == ReportActionRelayed || action == ReportActionDelivered || action == ReportActionExpanded,
                  "action=%d", static_cast<int>(action));
    OV_ASSERT_MSG(report.statusType() == RepStatusSuccess, "report.status = 0x%08X", report.status);
    // Records already written carry the old action and report, so a later change would contradict
    // them.
    if (_acctWritten)
        throw IllegalStateException(SSTR("setDeliveryType invoked after writing accounting data"));
    _action = action;
    _successReport = report;
    _reportSuccess = reportSuccess;
}

// Must come before store, which moves the new recipients on to be written.
void Delivery::addRecipient(Recipient* r)
{
    OV_ASSERT(!_failed);
    _newRcpts.Append(r);
}

// True when no recipient has an outcome and none is being added, in which case store and finish
// leave the spool file alone.
bool Delivery::allUnsentOrAborted() const
{
    return _sentRcpts.IsEmpty() && _succRcpts.IsEmpty() && _retryRcpts.IsEmpty() && _bounceRcpts.IsEmpty()
        && _deleteRcpts.IsEmpty() && _newRcpts.IsEmpty();
}

// Recipients that entered at or before this time have expired. With _bounceAfter at 3600, one that
// entered 600 seconds ago may be retried, one from 4000 seconds ago may not.
BinaryTime Delivery::queueExpirationTime() const
{
    return BinaryTime::nowPlusSeconds(-_bounceAfter);
}

// The caller must have unlinked rcpt first. A transient failure is retried only until the
// recipient expires, after which it ends like a permanent one; the notify bit then decides between
// a bounce with a report and a silent removal.
void Delivery::failRecipient(Recipient* rcpt, const ReportData& report)
{
    OV_ASSERT_MSG(report.statusType() == RepStatusTransFailure || report.statusType() == RepStatusPermFailure,
                  "repStatus=0x%08X", report.status);
    if (report.statusType() == RepStatusTransFailure && rcpt->entryTime.compareTo(queueExpirationTime()) > 0) {
        _retryRcpts.Append(new FailedRecipient(rcpt, report));
        return;
    }
    if (rcpt->notifyWhen & NotifyFailure)
        _bounceRcpts.Append(new FailedRecipient(rcpt, report));
    else
        _deleteRcpts.Append(new FailedRecipient(rcpt, report));
}

void Delivery::moveRecipients(List<FailedRecipient>& from, List<Recipient>& out)
{
    while (FailedRecipient* f = from.First()) {
        from.Unlink(f);
        out.Append(f->recipient);
        // The item's destructor deletes its recipient, so the pointer is cleared before the item
        // goes.
        f->recipient = nullptr;
        delete f;
    }
}

void Delivery::store(SpoolFileReader& reader)
{
    if (_stored)
        return;
    // Set before any work, so that the call from finish cannot write the reports a second time.
    _stored = true;
    if (allUnsentOrAborted())
        return;
    OV_ASSERT(!_unsentRcpts.Count());
    OV_ASSERT(!_sentRcpts.Count());
    if (!reader.isOpen()) {
        try {
            reader.open(_message);
            reader.reloadVariables(_firstRcpt);
        } catch (const SpoolFileIOException& e) {
            // Kept for finish to raise, since the recipients must first reach the caller's lists.
            _openStatus = e.getStatus();
            _openError = std::current_exception();
            return;
        }
    }
    // Read before the success reports join the same list, because afterwards copies and reports
    // could not be told apart.
    bool copies = !_newRcpts.IsEmpty();
    if (_generatesDsn && _reportSuccess) {
        for (Recipient* r = _succRcpts.First(); r; r = _succRcpts.Next(r))
            if (r->notifyWhen & NotifySuccess)
                _newRcpts.Append(r->newReport(_action, _successReport));
    }
    // Failure reports go in first and in the order of _bounceRcpts; keepUnrecorded pairs the two
    // lists by position.
    if (_generatesDsn) {
        for (FailedRecipient* f = _bounceRcpts.First(); f; f = _bounceRcpts.Next(f))
            _added.Append(f->recipient->newReport(ReportActionFailed, f->report));
    }
    unsigned failureReports = _added.Count();
    _added.AppendFrom(_newRcpts);
    if (_added.IsEmpty())
        return;
    // The new records replace those of every finished recipient.
    std::vector<uint32_t> replaced;
    SpoolFileReader::recordsOf(_succRcpts, replaced);
    for (List<FailedRecipient>* list : {&_bounceRcpts, &_deleteRcpts})
        for (FailedRecipient* f = list->First(); f; f = list->Next(f))
            if (f->recipient->offset != 0)
                replaced.push_back(static_cast<uint32_t>(f->recipient->offset));
    try {
        reader.addRecipients(_added, replaced);
    } catch (const IOException&) {
        _storeError = std::current_exception();
        keepUnrecorded(reader, failureReports, copies);
    }
}

void Delivery::finish(SpoolFileReader& reader, List<Recipient>& retry, List<Recipient>& deleted,
                      List<Recipient>& added)
{
    OV_ASSERT(retry.Count() == 0);
    OV_ASSERT(deleted.Count() == 0);
    OV_ASSERT(added.Count() == 0);
    // Does nothing if the caller has already stored.
    store(reader);
    // The attempt ends here: the next begin stores again.
    std::exception_ptr openError = _openError;
    // Copied to locals and cleared first, since the rethrows below leave the function early.
    std::exception_ptr storeError = _storeError;
    bool copiesLost = _copiesLost;
    _stored = _copiesLost = false;
    _openError = _storeError = nullptr;
    if (allUnsentOrAborted()) {
        retry.AppendFrom(_unsentRcpts);
        retry.AppendFrom(_abortedRcpts);
        return;
    }
    if (openError) {
        // Status 2 ends all recipients; any other status sends them all to retry, accepted ones
        // included. No records are freed here, as the reader did not open.
        List<Recipient>& target = _openStatus == 2 ? deleted : retry;
        target.AppendFrom(_abortedRcpts);
        target.AppendFrom(_succRcpts);
        moveRecipients(_retryRcpts, target);
        moveRecipients(_bounceRcpts, target);
        moveRecipients(_deleteRcpts, target);
        _newRcpts.Drop();
        std::rethrow_exception(openError);
    }
    retry.AppendFrom(_abortedRcpts);
    moveRecipients(_retryRcpts, retry);
    (copiesLost ? retry : deleted).AppendFrom(_succRcpts);
    moveRecipients(_bounceRcpts, deleted);
    moveRecipients(_deleteRcpts, deleted);
    // All three lists are complete before records are freed or an error is raised, so the caller
    // must take them over even when finish throws.
    added.AppendFrom(_added);
    // Freeing needs no room: the finished recipients go whatever happened
    // to the reports.
    if (!deleted.IsEmpty())
        reader.delRecipients(deleted);
    if (storeError)
        std::rethrow_exception(storeError);
}

void Delivery::keepUnrecorded(SpoolFileReader& reader, unsigned failureReports, bool copies)
{
    // The recipients the lost records stand for keep their records and go
    // back to the queue: the next attempt makes them again. Those are the
    // failed ones whose reports were lost and the accepted ones that copies
    // replace (copies are made only for a single accepted recipient).
    for (unsigned i = 0; i < failureReports; ++i) {
        // With two bounces and one success report, _added holds F1, F2, S1: the loop moves both
        // bounces to retry, deletes F1 and F2, and leaves S1 for the code below.
        FailedRecipient* f = _bounceRcpts.First();
        _bounceRcpts.Unlink(f);
        _retryRcpts.Append(f);
        ++_keptForLater;
        Recipient* r = _added.First();
        _added.Unlink(r);
        delete r;
    }
    if (copies) {
        // The copies go, and with them the success reports of the recipient
        // they replace, which is tried again.
        _copiesLost = true;
        _keptForLater += static_cast<int>(_succRcpts.Count());
        _added.Drop();
        return;
    }
    // A delivered recipient is never tried again: its success report lives
    // on in memory only, and the file keeps the content it needs.
    reader.holdUnrecorded(_added);
    // The reports stay in _added, so finish still hands them out as new recipients.
    _heldUnrecorded += static_cast<int>(_added.Count());
}

// The binary record covers accepted recipients only, so it needs at least one and no answer
// outstanding.
void Delivery::checkAccountable() const
{
    OV_ASSERT(!_unsentRcpts.Count());
    OV_ASSERT(!_sentRcpts.Count());
    OV_ASSERT(_succRcpts.Count() != 0);
    OV_ASSERT(!_failed);
}

// Must stay in step with writeAcct: a field written there has to be counted here.
int Delivery::getAcctLength() const
{
    checkAccountable();
    _acctWritten = true;
    int length = static_cast<int>(BinaryWriter::fieldLength(FieldSuccCount, 4));
    for (Recipient* r = _succRcpts.First(); r; r = _succRcpts.Next(r))
        length += r->getAcctLength();
    return length;
}

void Delivery::writeAcct(BinaryWriter& w) const
{
    checkAccountable();
    _acctWritten = true;
    w.writeHeader(FieldSuccCount, 4);
    w.writeUint32(_succRcpts.Count());
    for (Recipient* r = _succRcpts.First(); r; r = _succRcpts.Next(r))
        r->writeAcct(w);
}

// Unlike the binary form, this also covers failed attempts, with one record per recipient that has
// an outcome; aborted recipients get none.
void Delivery::writeNewAcct(AccountingProcessor& p) const
{
    OV_ASSERT(!_unsentRcpts.Count());
    OV_ASSERT(!_sentRcpts.Count());
    _acctWritten = true;
    for (Recipient* r = _succRcpts.First(); r; r = _succRcpts.Next(r)) {
        p.beginStruct(SSTR("perRcptStat"));
        r->writeNewAcct(p);
        p.procString(SSTR("action"), StringDsc(reportActionName(_action)));
        _successReport.writeNewAcct(p);
        if (_reportSuccess && (r->notifyWhen & NotifySuccess))
            p.procUint32(SSTR("report"), 1);
        p.endStruct(SSTR("perRcptStat"));
        // One record stands for all recipients when they are reports.
        if (r->isReport)
            break;
    }
    writeFailedAcct(p, _retryRcpts, SSTR("delayed"), false);
    writeFailedAcct(p, _bounceRcpts, SSTR("failed"), true);
    writeFailedAcct(p, _deleteRcpts, SSTR("failed"), false);
}

void Delivery::writeFailedAcct(AccountingProcessor& p, const List<FailedRecipient>& list, const StringDsc& action,
                               bool reported)
{
    for (FailedRecipient* f = list.First(); f; f = list.Next(f)) {
        p.beginStruct(SSTR("perRcptStat"));
        f->recipient->writeNewAcct(p);
        p.procString(SSTR("action"), action);
        f->report.writeNewAcct(p);
        if (reported)
            p.procUint32(SSTR("report"), 1);
        p.endStruct(SSTR("perRcptStat"));
        // No report is made about a report, so a report recipient must not be on the bounce list.
        OV_ASSERT(!reported || !f->recipient->isReport);
        if (f->recipient->isReport)
            break;
    }
}
