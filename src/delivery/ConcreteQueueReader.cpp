/*
 * Draws recipients from one open queue, hands them out as outbound messages and puts the outcome
 * back into the spool and the queues. A single message object serves every attempt, so only one
 * message can be out at a time: getEmail or getEmailForBouncing starts it, commit ends it, and
 * _emailCommitted guards that order. Recipients to be tried again collect in _retryList, and
 * retryTransientFailures moves them to _deliverList, which is drawn from once the queue gives no
 * more. close commits a message still out and returns both lists to the queue. Bouncing takes the
 * same path with a failure in place of a delivery.
 */
#include "delivery/ConcreteQueueReader.h"

#include "io/LogFile.h"
#include "lang/Exception.h"
#include "lang/Thread.h"
#include "queue/Queues.h"
#include "queue/RecipientQueue.h"
#include "spool/SpoolFileReader.h"

namespace {

constexpr int kNoLimit = 268435455;
constexpr int kBounceBatch = 9999999;
constexpr unsigned kVmtaMissing = 0x05030502u;

// An address no virtual MTA uses as a source: asks for its own host name.
const IpAddress kNoSource(0xFFFFFFFFu);

// Null when there is no log, so callers test the result before writing to it.
Ptr<TraceSink> logSink()
{
    return gLog ? Ptr<TraceSink>(gLog->getTraceSink()) : Ptr<TraceSink>();
}

// Turns an unset header list into an empty one, which lets the message content use the set without
// a null test.
Ptr<StringSet const> orEmpty(const Ptr<StringSet>& set)
{
    return set ? Ptr<StringSet const>(set.get()) : Ptr<StringSet const>(new StringSet());
}

}  // namespace

// ---- settings of the outbound messages

ConcreteQueueReader::EmailConfig::EmailConfig(const Ptr<OvConfig const>& config, const QueueSettings& settings)
    : _config(config), _acctHeaders(orEmpty(config->getDeliveryHeaders())),
      _binaryHeaders(orEmpty(config->getBinaryFileHeaders())), _dkimSign(settings.dkimSign.value),
      _dkimIdentity(settings.dkimIdentity.value), _dkimIdentityFallback(settings.dkimIdentityFallback.value),
      _dkimOptions(settings.dkimOptions), _dkSign(settings.dkSign.value),
      _removeSenderHeader(settings.removeSenderHeader.value)
{
}

bool ConcreteQueueReader::EmailConfig::syncMsgUpdate() const
{
    return _config->getSyncMsgUpdate();
}

bool ConcreteQueueReader::EmailConfig::identifySoftware() const
{
    // The setting is the reverse of this answer: when it is on, the Received header leaves the
    // software's name out.
    return !_config->getDontSeek();
}

unsigned ConcreteQueueReader::EmailConfig::getHostId() const
{
    return static_cast<unsigned>(_config->getHostId());
}

String ConcreteQueueReader::EmailConfig::getHostname() const
{
    return _config->getHostName();
}

Ptr<TraceSink> ConcreteQueueReader::EmailConfig::getTraceSink() const
{
    return logSink();
}

bool ConcreteQueueReader::EmailConfig::hasDomainKeys() const
{
    return _config->hasDomainKeys();
}

Ptr<DomainKey const> ConcreteQueueReader::EmailConfig::getDomainKey(const StringDsc& domain) const
{
    return Ptr<DomainKey const>(_config->getDomainKey(domain).get());
}

String ConcreteQueueReader::ReportConfig::getHostname() const
{
    if (_vmta)
        return _vmta->getHostname(kNoSource);
    return _config->getHostName();
}

Ptr<BounceCategoryPatterns const> ConcreteQueueReader::ReportConfig::getBounceCategoryPatterns() const
{
    return Ptr<BounceCategoryPatterns const>(_config->getBounceCategoryPatterns().get());
}

// ---- the reader

ConcreteQueueReader::ConcreteQueueReader()
    : _email(new ConcreteOutboundEmail(new SpoolFileReader(logSink()))), _emailCommitted(true),
      _readFromQueue(false), _dlvSignalled(false), _bounceAfter(0), _plainTextDsn(false)
{
}

ConcreteQueueReader::~ConcreteQueueReader()
{
    try {
        close();
    } catch (const std::exception& e) {
        // An exception must not leave a destructor, so a failed close ends in die.
        die(e);
    }
}

// Opens without telling the queue that a delivery begins; open adds that signal. The settings are
// read once here, so they hold until the reader is opened again.
void ConcreteQueueReader::quietOpen(const Ptr<EmailQueue>& queue, const Ptr<OvConfig const>& config)
{
    OV_ASSERT(!_queue);
    close();
    _queue = queue;
    _config = config;
    QueueSettings settings = queue->getQueueSettings();
    _emailConfig = new EmailConfig(config, settings);
    _bounceAfter = settings.bounceAfter.value;
    _plainTextDsn = settings.dsnFormatPlainText.value;
    _vmtaName = queue->getVirtualMta();
    // Null both when the queue has no virtual MTA and when the named one does not exist; getEmail
    // tells the cases apart by _vmtaName.
    _vmta = Ptr<VirtualMta const>(config->getVirtualMta(_vmtaName).get());
    _readFromQueue = true;
    _dlvSignalled = false;
}

void ConcreteQueueReader::open(const Ptr<EmailQueue>& queue, const Ptr<OvConfig const>& config)
{
    quietOpen(queue, config);
    queue->signalDlvBegin();
    _dlvSignalled = true;
}

void ConcreteQueueReader::release()
{
    _readFromQueue = false;
    _vmta = nullptr;
    // Only a reader that signalled the begin owes the queue an end. The signal needs _queue, so
    // the pointer is dropped afterwards.
    if (_dlvSignalled) {
        _dlvSignalled = false;
        _queue->signalDlvEnd();
    }
    _queue = nullptr;
    _emailConfig = nullptr;
}

void ConcreteQueueReader::close()
{
    // A reader that is not open has nothing to give back, so the destructor may follow an explicit
    // close.
    if (!_queue)
        return;
    try {
        if (!_emailCommitted) {
            // A message still out when the delivery ended: what was not
            // answered is kept for a later attempt.
            _email->abortDelivery();
            commit(Ptr<OutboundEmail>(_email.get()), false);
        }
        _retryList.AppendFrom(_deliverList);
        if (_retryList.Count())
            _queue->putBackForRetry(_retryList);
        OV_ASSERT(!_deliverList.Count());
        OV_ASSERT(!_retryList.Count());
    } catch (...) {
        // The reader lets go of the queue even when giving back fails, so the end signal is still
        // sent.
        release();
        throw;
    }
    release();
}

void ConcreteQueueReader::retryTransientFailures()
{
    _deliverList.AppendFrom(_retryList);
}

bool ConcreteQueueReader::hasMoreMessages() const
{
    // Recipients in _retryList do not count: they wait until retryTransientFailures moves them
    // over.
    if (_deliverList.Count())
        return true;
    return _readFromQueue && !_queue->isEmpty();
}

void ConcreteQueueReader::updateMsgRate()
{
    _queue->updateMsgRate();
}

bool ConcreteQueueReader::getRecipients(List<Recipient>& rcpts, int maxRecipients)
{
    OV_ASSERT(!rcpts.Count());
    // The queue comes first. Once it has nothing to give, reading from it stops until the next
    // open, and the recipients set aside for another try are drawn instead.
    while (_readFromQueue) {
        if (_queue->get(rcpts, false, maxRecipients))
            return true;
        _readFromQueue = false;
    }
    return RecipientQueue::getRecipients(rcpts, _deliverList, false, maxRecipients);
}

bool ConcreteQueueReader::deliverLocalDsn(const Recipient* first) const
{
    return _config->getQueueSettings(first->getSourceDomain(), _vmtaName).deliverLocalDsn.value;
}

// Returns the next message, or null when none is left, the thread is interrupted, the queue is
// paused or the configuration has been replaced. The caller must commit a returned message before
// asking for another.
Ptr<OutboundEmail> ConcreteQueueReader::getEmail(int maxRecipients, int flags)
{
    OV_ASSERT(_queue != 0);
    OV_ASSERT(_emailCommitted);
    OV_ASSERT(maxRecipients != 0);
    if (maxRecipients < 0)
        maxRecipients = kNoLimit;
    if (!OvConfig::isCurrent(_config.get())) {
        // A reload: the run ends before the next message, and the queue,
        // told that it was cut short, runs again at once under the
        // configuration in force (its keys, its settings).
        if (_readFromQueue || _deliverList.Count() || _retryList.Count()) {
            _queue->signalWorkerInterrupted();
            stopReading();
        }
        return nullptr;
    }
    Ptr<OutboundEmail> asOutbound(_email.get());
    for (;;) {
        List<Recipient> rcpts;
        if (!getRecipients(rcpts, maxRecipients))
            return nullptr;
        bool dsn = deliverLocalDsn(rcpts.First());
        _email->begin(Ptr<ConcreteOutboundEmail::Config const>(_emailConfig.get()), _vmta, _bounceAfter, rcpts,
                      dsn);
        // A report goes out even if the virtual MTA is missing, under the global host name. For
        // other messages the group is bounced and the loop draws the next one.
        if (_vmtaName.isEmpty() || _vmta || _email->isReport())
            break;
        String text(SSTR("Virtual MTA \""));
        text.append(_vmtaName).append(SSTR("\" does not exist"));
        _emailCommitted = false;
        _email->failDelivery(ReportData::orvnDiag(kVmtaMissing, text));
        commit(asOutbound, true);
    }
    // Set before the rate is looked at, because the recipients are already drawn. If sending is
    // held up, commit finds them unanswered and keeps them for a later attempt.
    _emailCommitted = false;
    try {
        if (flags & 1)
            _queue->checkMsgRate();
        else
            _queue->updateMsgRate();
    } catch (const InterruptedException&) {
        commit(asOutbound, true);
        // The caller sees only null, so the interrupt is set again for it to notice.
        Thread::currentThread()->interrupt();
        return nullptr;
    } catch (const QueuePausedException&) {
        commit(asOutbound, true);
        return nullptr;
    } catch (const RateLimitException&) {
        commit(asOutbound, true);
        throw;
    }
    if (_email->isReport()) {
        // The report wraps the same message object, so commit still finds the state of the attempt
        // in _email.
        Ptr<ReportOutboundEmail::Config> config(new ReportConfig(_config, _vmta, _plainTextDsn));
        return Ptr<OutboundEmail>(
            new ReportOutboundEmail(config, Ptr<OriginalOutboundEmail>(_email.get())));
    }
    return asOutbound;
}

void ConcreteQueueReader::commit(const Ptr<OutboundEmail>& email, bool writeAccounting)
{
    // Only an accepted recipient is done with; one the attempt never got an
    // answer for (a connection that failed, a notification not sent) stays.
    _email->keepUnanswered();
    // The reports are stored first: the accounting tells what they hold.
    _email->store();
    if (writeAccounting)
        this->writeAccounting();
    // email may be the report wrapper, so the count is asked of it and not of _email, and before
    // finish empties the attempt.
    int accepted = email->getSuccRcptsCount();
    List<Recipient> retry;
    List<Recipient> deleted;
    List<Recipient> added;
    _email->finish(retry, deleted, added);
    // Set only after finish: if an earlier step throws, the message still counts as out and close
    // ends it.
    _emailCommitted = true;
    _retryList.LinkAfter(_retryList.Last(), retry);
    // The queue has to see the finished recipients before they are dropped, as it updates its
    // books from them.
    _queue->updateRemoved(deleted);
    if (accepted > 0)
        _queue->signalEmailDelivered();
    deleted.Drop();
    Queues::enter(added, _config, 0);
    OV_ASSERT(!added.Count());
}

// ---- bouncing

void ConcreteQueueReader::stopReading()
{
    // Gives back what the reader holds, so that the queue has it all again; the bounceAll that
    // follows then finds these recipients through getAll.
    _retryList.AppendFrom(_deliverList);
    if (_retryList.Count())
        _queue->putBackForRetry(_retryList);
    _readFromQueue = false;
}

void ConcreteQueueReader::bounceAll(const ReportData& report, Ptr<ExtraAcctInfo> extra)
{
    OV_ASSERT(_queue != 0);
    OV_ASSERT(_emailCommitted);
    stopReading();
    List2<Recipient> items;
    _queue->getAll(items);
    try {
        bounceAll(items, report, extra, true, true);
    } catch (const Exception&) {
        // Whatever was not yet drawn from items goes back to the queue, so a failed bounce loses
        // no recipient.
        _queue->putBackForRetry(items);
        throw;
    }
}

void ConcreteQueueReader::bounceExpired(const ReportData& report, Ptr<ExtraAcctInfo> extra)
{
    OV_ASSERT(_queue != 0);
    OV_ASSERT(_emailCommitted);
    // With a bounce-after time of 432000 seconds the cutoff lies five days back. The reader's own
    // two lists are searched first, then the queue, and after a failure each remainder returns to
    // where it came from.
    BinaryTime cutoff = BinaryTime::nowPlusSeconds(-_bounceAfter);
    for (List2<Recipient>* own : {&_retryList, &_deliverList}) {
        List2<Recipient> expired;
        RecipientQueue::getAllOldRecipients(expired, *own, cutoff, nullptr);
        try {
            bounceAll(expired, report, extra, true, true);
        } catch (const Exception&) {
            own->AppendFrom(expired);
            throw;
        }
        OV_ASSERT_MSG(expired.Count() == 0, "count=%d", expired.Count());
    }
    List2<Recipient> expired;
    _queue->getAllOld(expired, cutoff);
    try {
        bounceAll(expired, report, extra, true, true);
    } catch (const Exception&) {
        _queue->putBackForRetry(expired);
        throw;
    }
    OV_ASSERT_MSG(expired.Count() == 0, "count=%d", expired.Count());
}

void ConcreteQueueReader::bounceAll(List2<Recipient>& items, const ReportData& report, Ptr<ExtraAcctInfo> extra,
                                    bool writeAccounting, bool generateReports)
{
    if (writeAccounting || generateReports) {
        while (Ptr<OutboundEmail> email = getEmailForBouncing(items, generateReports)) {
            email->setSinkAcctInfo(extra);
            email->failDelivery(report);
            commit(email, writeAccounting);
            // Checked after the commit, so that no message is out when the exception leaves.
            if (Thread::interrupted())
                throw InterruptedException();
        }
        return;
    }
    // Removal without a trace.
    SpoolFileReader reader(logSink());
    while (items.Count()) {
        if (Thread::interrupted())
            throw InterruptedException();
        List<Recipient> group;
        items.UnlinkFirst(group);
        try {
            reader.open(group.First()->message);
            reader.delRecipients(group);
            reader.close();
        } catch (const SpoolFileIOException& e) {
            reader.close();
            if (Ptr<TraceSink> trace = logSink())
                trace->write(e.getMessage());
            // A spool error affects only this group: it waits for another try and the loop goes on
            // with the next one.
            _retryList.LinkAfter(_retryList.Last(), group);
            continue;
        }
        _queue->updateRemoved(group);
        group.Drop();
    }
}

Ptr<OutboundEmail> ConcreteQueueReader::getEmailForBouncing(List2<Recipient>& items, bool generateReports)
{
    OV_ASSERT(_queue != 0);
    OV_ASSERT(_emailCommitted);
    List<Recipient> rcpts;
    // With reports each recipient gets an attempt of its own; without them up to 9999999 are taken
    // at once.
    if (!RecipientQueue::getRecipients(rcpts, items, false, generateReports ? 1 : kBounceBatch))
        return nullptr;
    bool dsn = generateReports && deliverLocalDsn(rcpts.First());
    _email->begin(Ptr<ConcreteOutboundEmail::Config const>(_emailConfig.get()), _vmta, _bounceAfter, rcpts, dsn);
    _emailCommitted = false;
    return Ptr<OutboundEmail>(_email.get());
}

// Moves the old recipients out of both lists and the queue into out; from then on the caller holds
// them.
void ConcreteQueueReader::getAllOld(List2<Recipient>& out, const BinaryTime& time)
{
    RecipientQueue::getAllOldRecipients(out, _retryList, time, nullptr);
    RecipientQueue::getAllOldRecipients(out, _deliverList, time, nullptr);
    List2<Recipient> fromQueue;
    _queue->getAllOld(fromQueue, time);
    out.AppendFrom(fromQueue);
}

void ConcreteQueueReader::enterInQueues(List<Recipient>& rcpts, int flags)
{
    // The recipients leave this queue's books before they are entered anew, while the list still
    // holds them.
    _queue->updateRemoved(rcpts);
    Queues::enter(rcpts, _config, flags);
}
