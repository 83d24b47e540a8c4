/*
 * Holds recipient groups until their aliases are expanded, and runs the thread that expands them.
 * Producers append a group to the pending list; the thread takes one group at a time, builds its
 * replacements, waits for room in the recipient budget, writes the replacements to the spool file
 * and then hands them to the queues. A failure up to that write puts the group on the retry list,
 * still counted in the totals; after it the group is not retried, since its replacements are
 * already recorded. The queue's monitor guards both lists and the retry time, and is not held
 * during an expansion.
 */
#include "queue/AliasQueue.h"

#include <memory>
#include <vector>

#include "io/FileHandle.h"
#include "io/LogFile.h"
#include "io/PrefixingTraceSink.h"
#include "lang/Exception.h"
#include "lang/Thread.h"
#include "queue/Queues.h"

namespace {

// How often an expansion waiting for room in the recipient budget looks
// again, ms.
const uint32_t budgetWaitMs = 100;

// Status words of the failures an expansion gives a recipient.
const unsigned kStatusBadDestination = 0x05010200u;  // 5.1.2
// Each part of the status takes one byte from the top, and the last byte stays 0: 5.3.0 gives 05
// 03 00 00.
const unsigned kStatusPermanentError = 0x05030000u;  // 5.3.0

// The list is taken to share one message, so its first recipient speaks for all; an empty list or
// a missing message gives 0. enter adds this figure to the totals and deductRemoved subtracts it.
int contentLength(const List<Recipient>& rcpts)
{
    Recipient* first = rcpts.First();
    return first && first->message ? first->message->spoolFile.getContentLength() : 0;
}

// Closes a reader a failure left open; a failure to close adds nothing.
void closeQuietly(SpoolFileReader& reader)
{
    try {
        if (reader.isOpen())
            reader.close();
    } catch (const Exception&) {
    }
}

}  // namespace

// ----------------------------------------------------------------- AliasQueue

Ptr<AliasQueue> AliasQueue::_instance;
Monitor AliasQueue::_instanceAccess;

Ptr<AliasQueue> AliasQueue::getInstance()
{
    // Without the lock two threads could both find no instance and make two queues, and a group
    // entered into the wrong one would never be expanded.
    Monitor::Synchronizer sync(_instanceAccess);
    if (!_instance)
        _instance = new AliasQueue(gQueues.getTotals(Queues::aliasTotals));
    return _instance;
}

// An infinite retry time means that nothing is put aside; enterForRetry sets a real one.
AliasQueue::AliasQueue(QueueTotals& totals) : _totals(totals), _retryTime(BinaryTime::infinite()) {}

AliasQueue::~AliasQueue()
{
    _pending.Drop();
    _retry.Drop();
}

void AliasQueue::enter(List<Recipient>& rcpts)
{
    if (rcpts.IsEmpty())
        return;
    Synchronizer sync(*this);
    // A waiting group does without its variables; expandGroup reloads them from the spool file
    // when its turn comes.
    for (Recipient* r = rcpts.First(); r; r = rcpts.Next(r))
        r->purgeVariables();
    _totals.add(static_cast<int>(rcpts.Count()), contentLength(rcpts), _totals.getRcptCount());
    _pending.LinkAfter(_pending.Last(), rcpts);
    notify();
}

// The totals stay untouched: enter counted the group and only deductRemoved takes it off, so
// counting it here would leave a surplus behind.
void AliasQueue::enterForRetry(List<Recipient>& rcpts)
{
    if (rcpts.IsEmpty())
        return;
    Synchronizer sync(*this);
    for (Recipient* r = rcpts.First(); r; r = rcpts.Next(r))
        r->purgeVariables();
    _retry.LinkAfter(_retry.Last(), rcpts);
    // One time serves the whole list: with a delay of 300 s, groups put aside at 0 s and at 200 s
    // both come due at 500 s.
    _retryTime = BinaryTime::nowPlusSeconds(retryDelay);
}

void AliasQueue::deductRemoved(const List<Recipient>& rcpts)
{
    if (rcpts.IsEmpty())
        return;
    Synchronizer sync(*this);
    _totals.subtract(static_cast<int>(rcpts.Count()), contentLength(rcpts), _totals.getRcptCount());
}

int AliasQueue::heldRecipients() const { return _totals.getRcptCount(); }

bool AliasQueue::isRetryTime() const
{
    Synchronizer sync(*this);
    return _retryTime.compareTo(BinaryTime::now()) <= 0;
}

// Pending groups go first; the retry time is looked at only after a wait. With nothing pending, a
// retry due at 300 s is thus taken by about 360 s at the latest, as one wait lasts at most 60 s.
void AliasQueue::getRecipients(List<Recipient>& rcpts)
{
    OV_ASSERT(rcpts.IsEmpty());
    Synchronizer sync(*this);
    // While groups are pending the loop returns without waiting, so a stop request would go
    // unnoticed under load if it were not looked for here.
    Thread::checkForInterruption();
    for (;;) {
        if (!_pending.IsEmpty()) {
            _pending.UnlinkFirst(rcpts);
            return;
        }
        wait(maxWaitMs);
        if (isRetryTime()) {
            // All groups put aside become pending together, so no retry time is left until the
            // next failure.
            _pending.AppendFrom(_retry);
            _retryTime = BinaryTime::infinite();
        }
    }
}

int AliasQueue::pendingGroups() const
{
    Synchronizer sync(*this);
    return _pending.Count();
}

int AliasQueue::retryGroups() const
{
    Synchronizer sync(*this);
    return _retry.Count();
}

BinaryTime AliasQueue::getRetryTime() const
{
    Synchronizer sync(*this);
    return _retryTime;
}

// ---------------------------------------------------------------- AliasThread

AliasThread::AliasThread(const Ptr<AliasQueue>& queue)
    : OvThread(String("Alias")), _queue(queue)
{
    if (gLog)
        _log = gLog->getTraceSink();
}

Resources AliasThread::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r += FileHandle::getMaxResources();
    return r;
}

// config may be null, as run passes on whatever is current; nothing is traced then.
void AliasThread::trace(const Ptr<const OvConfig>& config, const StringDsc& text)
{
    if (!config || !config->getTraceAliasExpansion() || !_log)
        return;
    PrefixingTraceSink sink(SSTR("alias: "), _log);
    sink.write(text);
}

void AliasThread::logError(const Exception& e)
{
    if (!_log)
        return;
    String line("Error expanding alias: ");
    line.append(e.toString());
    _log->write(line);
}

void AliasThread::run()
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    for (;;) {
        List<Recipient> group;
        trace(config, SSTR("waiting..."));
        try {
            _queue->getRecipients(group);
            // Fetched again after the wait, which may have outlasted a change of configuration.
            config = OvConfig::getCurrent();
            expandGroup(group, config);
        } catch (const InterruptedException&) {
            // Comes from the wait for a group or from expandGroup, which has by then put its group
            // on the retry list.
            return;
        }
    }
}

void AliasThread::reserveRoom(const List<Recipient>& expansion, RecipientBudget::Reservation& room)
{
    int64_t count = static_cast<int64_t>(expansion.Count());
    int64_t bytes = 0;
    for (Recipient* r = expansion.First(); r; r = expansion.Next(r))
        bytes += RecipientBudget::weigh(*r);
    for (;;) {
        // Read anew in each round, since groups may arrive during the wait. Held recipients weigh
        // a flat assumedBytes each, so 40 of them count as 40 * assumedBytes, while the expansion
        // is weighed one recipient at a time.
        int64_t aside = _queue->heldRecipients();
        if (room.tryAddBeside(count, bytes, aside, aside * RecipientBudget::assumedBytes))
            return;
        Thread::sleep(budgetWaitMs);
    }
}

void AliasThread::expandGroup(List<Recipient>& group, const Ptr<const OvConfig>& config)
{
    if (group.IsEmpty())
        return;
    // Given back once the expansion is queued, which counts it from then on.
    RecipientBudget::Reservation room(RecipientBudget::shared());
    SpoolFileReader reader(_log);
    Ptr<Message> message = group.First()->message;
    List<Recipient> expansion;
    Recipient::Index index;
    try {
        // Thrown inside the try, so that a missing configuration sends the group to the retry list
        // like other failures.
        if (!config)
            throw IllegalStateException(SSTR("no configuration in force"));
        trace(config, SSTR("processing..."));
        reader.open(message);
        for (Recipient* r = group.First(); r; r = group.Next(r)) {
            reader.reloadVariables(r);
            if (r->aliasExpanded()) {
                // Expanded before (a list mixed by its producer): passed on
                // as it is.
                Recipient* copy = r->clone();
                // A clone goes on, because the group still owns r and frees it at the end.
                expansion.Append(copy);
                index.add(copy);
                continue;
            }
            EmailAddress destination = r->getDestination();
            Ptr<LinkedList> targets(config->getAlias(destination));
            if (config->getTraceAliasExpansion()) {
                String line("  ");
                line.append(destination.toString()).append(SSTR(" -> "));
                if (targets) {
                    bool first = true;
                    for (Ptr<ListIterator> it = targets->iterator(); it->hasNext(); first = false) {
                        if (!first)
                            line.append(SSTR(", "));
                        line.append(Ptr<StringObject>(it->next())->getString());
                    }
                } else {
                    line.append(SSTR("(no alias)"));
                }
                trace(config, line);
            }
            try {
                r->expandAlias(expansion, targets, index);
            } catch (const IOException&) {
                // Spool failures and interruptions concern the whole group and go on to the outer
                // handlers. Both must be caught ahead of the general case, which would charge them
                // to this one recipient.
                throw;
            } catch (const InterruptedException&) {
                throw;
            } catch (const Exception& e) {
                // A fault of this recipient that no retry can mend: it fails
                // with 5.3.0 instead of holding up the group for ever.
                logError(e);
                // A recipient that wants no failure notice gets no replacement at all; its record
                // goes when the group's records are deleted.
                if (r->notifyFailure()) {
                    Recipient* report =
                        r->newReport(ReportActionFailed, ReportData(kStatusPermanentError, "", e.getMessage()));
                    expansion.Append(report);
                    index.add(report);
                }
            }
        }
        if (config->getTraceAliasExpansion() && _log) {
            trace(config, SSTR("expanded:"));
            Ptr<TraceSink> inner(new PrefixingTraceSink(SSTR("alias:   "), _log));
            for (Recipient* r = group.First(); r; r = group.Next(r))
                inner->writeLines(r->dbgToString());
            trace(config, SSTR("into:"));
            for (Recipient* r = expansion.First(); r; r = expansion.Next(r))
                inner->writeLines(r->dbgToString());
        }
        // Room is sought before the file is changed, so an interruption here can still put the
        // group back as it was.
        reserveRoom(expansion, room);
        // The expansion replaces the group in one step.
        std::vector<uint32_t> replaced;
        SpoolFileReader::recordsOf(group, replaced);
        reader.addRecipients(expansion, replaced);
    } catch (const InterruptedException&) {
        // Stopped while waiting for room: the group keeps its records.
        closeQuietly(reader);
        expansion.Drop();
        _queue->enterForRetry(group);
        throw;
    } catch (const Exception& e) {
        logError(e);
        try {
            reader.close();
        } catch (const Exception&) {
        }
        expansion.Drop();
        _queue->enterForRetry(group);
        return;
    }

    // The replacements are on record by now, so a failure is only logged: a retry of the group
    // would expand it a second time.
    try {
        reader.delRecipients(group);
        reader.close();
    } catch (const Exception& e) {
        logError(e);
        closeQuietly(reader);
    }
    // The group leaves the held count before its replacements are queued; the reservation covers
    // those until this method returns.
    _queue->deductRemoved(group);

    try {
        Queues::enter(expansion, config, 0);
    } catch (const Exception& e) {
        logError(e);
        // The router left the whole list here: the routable replacements go
        // on one by one, the others fail instead of waiting for a restart.
        enterOneByOne(expansion, config);
    }
    group.Drop();
}

void AliasThread::enterOneByOne(List<Recipient>& expansion, const Ptr<const OvConfig>& config)
{
    while (Recipient* r = expansion.First()) {
        List<Recipient> one;
        // Unlinked before it is tried, so each round shortens the list and the loop ends even when
        // every recipient is refused.
        expansion.Unlink(r);
        one.Append(r);
        try {
            Queues::enter(one, config, 0);
        } catch (const Exception& e) {
            logError(e);
            // Only a recipient the router gave back is still ours.
            if (one.First() != r)
                continue;
            one.Unlink(r);
            failRecipient(r, kStatusBadDestination, e.getMessage(), config);
        }
    }
}

void AliasThread::failRecipient(Recipient* r, unsigned status, const StringDsc& diagnostic,
                                const Ptr<const OvConfig>& config)
{
    // The list owns r from here on, so the Drop at the end frees it on the paths where no report
    // was queued.
    List<Recipient> one;
    one.Append(r);
    Ptr<Message> message = r->message;
    SpoolFileReader reader(_log);
    try {
        reader.open(message);
        if (r->notifyFailure()) {
            r->convertToReport(ReportActionFailed, ReportData(status, "", diagnostic));
            r->entryTime = BinaryTime::now();
            reader.updRecipient(r);
            // The changed record is written and the file closed before the router gets the report.
            // Only a refusal opens the file again, to delete the record.
            reader.close();
            try {
                Queues::enter(one, config, 0);
                return;
            } catch (const Exception& e) {
                logError(e);
                reader.open(message);
            }
        }
        reader.delRecipients(one);
        reader.close();
    } catch (const Exception& e) {
        // The record stays; the spool loader finds it at the next start.
        logError(e);
        closeQuietly(reader);
    }
    one.Drop();
}
