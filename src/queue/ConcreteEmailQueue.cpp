/*
 * Keeps the recipients of one domain and virtual MTA and decides when they may be delivered, kept
 * back, moved to another virtual MTA's queue or retried. State is guarded by the monitor of the
 * domain, and methods ending in L leave the locking to their caller. Recipients come in through
 * enter, which counts them and then schedules the queue. A round of deliveries runs from the first
 * signalDlvBegin to the last signalDlvEnd; what get, updateRemoved and signalWorkerInterrupted
 * note in between decides the next schedule time. Scheduling, mailing and moving to another queue
 * happen after the monitor is released.
 */
#include "queue/ConcreteEmailQueue.h"

#include "lang/Format.h"
#include "lang/Mutex.h"
#include "queue/Schedule.h"

namespace {

// The leading space lets the word follow a queue name directly, as in "example.com/v1 entered
// backoff mode".
const char* modeWord(bool backoff)
{
    return backoff ? " entered" : " left";
}

}  // namespace

// -------------------------------------------------------- ToNormalTimerTask

String ConcreteEmailQueue::ToNormalTimerTask::reason() const
{
    String text("backoff-to-normal setting (started on ");
    text.append(_started.formatLocal()).append(')');
    return text;
}

void ConcreteEmailQueue::ToNormalTimerTask::run()
{
    // A failure here must not end the timer thread, which serves every queue.
    try {
        ConcreteEmailQueue& q = *_queue;
        {
            Monitor::Synchronizer sync(q._domain);
            // A task that is no longer the current one was cancelled or replaced, and must not end
            // a backoff period that began later.
            if (q._toNormalTask.get() != this)
                return;
            // One step of a longer wait is over. The next task takes the same start and due time,
            // so reason() still names the moment backoff began.
            if (_due.compareTo(BinaryTime::now()) > 0) {
                q.startToNormalTimerL(_started, _due);
                return;
            }
        }
        // The monitor is free again here, so the mode may change before changeMode locks it;
        // passing this task lets changeMode repeat the check for a stale task.
        q.changeMode(false, reason(), this);
    } catch (const Exception& e) {
        String text("Error leaving backoff mode: ");
        text.append(e.toString());
        _queue->log(text);
    }
}

// ------------------------------------------------------- ConcreteEmailQueue

ConcreteEmailQueue::ConcreteEmailQueue(AbstractDomain& domain, const StringDsc& vmta,
                                       const QueueSettings& settings, QueueTotals& totals, WorkerPool* pool,
                                       Schedule& schedule, Ptr<EmailNotifier> notifier, Ptr<TraceSink> trace,
                                       Ptr<Object> timer)
    : _domain(domain), _vmtaName(vmta), _settings(settings), _totals(totals), _pool(pool),
      _schedule(schedule), _notifier(notifier), _trace(trace), _timer(timer),
      _connectRate(RateLimit::Config::unlimited()), _msgRate(RateLimit::Config::unlimited()),
      _backoff(false), _userPaused(false), _paused(0), _dlv(0), _removedDuringDlv(0), _interrupted(0),
      _takenDuringDlv(false), _drainedDuringDlv(false)
{
    // The initializer list leaves both rates unlimited; this applies the configured limits and the
    // size of the event record.
    useNewSettingsL();
}

ConcreteEmailQueue::~ConcreteEmailQueue()
{
}

void ConcreteEmailQueue::log(const StringDsc& text) const
{
    if (_trace)
        _trace->write(text);
}

// Gives "example.com/v1", or just "example.com" when the virtual MTA has an empty name.
String ConcreteEmailQueue::getQueueName() const
{
    String name(_domain.getName());
    if (_vmtaName.length > 0)
        name.append('/').append(_vmtaName);
    return name;
}

QueueSettings ConcreteEmailQueue::getQueueSettings() const
{
    Monitor::Synchronizer sync(_domain);
    return _settings;
}

// The group must not be empty, because the message size is read from its first recipient. The
// domain's count is read before updateCountsL changes it, since the totals need the value from
// before the group arrived.
void ConcreteEmailQueue::countInL(const List<Recipient>& rcpts)
{
    int count = static_cast<int>(rcpts.Count());
    int size = RecipientQueue::messageSize(rcpts.First());
    int before = _domain.getRcptCountL(_totals);
    _domain.updateCountsL(count, size);
    _totals.add(count, size, before);
    _domain.getJobTracker()->add(rcpts);
}

void ConcreteEmailQueue::enter(List<Recipient>& rcpts)
{
    if (rcpts.IsEmpty())
        return;
    int flags;
    {
        Monitor::Synchronizer sync(_domain);
        Ptr<EmailQueue> target = getRerouteTargetL();
        if (target) {
            // The target's enter ends in schedule, which asserts that the domain's monitor is not
            // held, so it has to be released first.
            sync.release();
            target->enter(rcpts);
            return;
        }
        countInL(rcpts);
        _recipients.enter(rcpts);
        // The queue is scheduled in either case; the reschedule flag is added only when nothing
        // holds delivery back now and the settings let new mail bring a retry forward.
        flags = _paused == 0 && _msgRate.belowLimit() && _connectRate.belowLimit()
                        && _settings.retryUponNewMail.value
                    ? QueueFlagReschedule
                    : 0;
    }
    schedule(BinaryTime::zero(), flags);
}

// Returns once another message is allowed, sleeping through short waits and throwing for long
// ones. With a rateLimitMaxWait of 10, a wait of 4 sleeps 4000 ms and looks again, while a wait of
// 11 throws RateLimitException. A limit of 0 gives -1 and throws without waiting. The pause test
// is inside the loop so that a pause during the sleep ends it with QueuePausedException.
void ConcreteEmailQueue::checkMsgRate()
{
    Monitor::Synchronizer sync(_domain);
    for (;;) {
        if (_paused > 0)
            throw QueuePausedException();
        if (_msgRate.belowLimit())
            return;
        int32_t wait = _msgRate.maxPerHour() > 0 ? _msgRate.timeToWait() : -1;
        if (wait == -1 || wait > _settings.rateLimitMaxWait.value) {
            String text("message rate limit reached (based on ");
            if (_backoff)
                text.append("backoff-");
            text.append("max-msg-rate in configuration)");
            throw RateLimitException(text);
        }
        // Still over the limit with no time left: wait a little rather than
        // asking again at once.
        _domain.wait(wait > 0 ? static_cast<long>(wait) * 1000 : static_cast<long>(shortRateWait));
    }
}

// Holding the monitor from the successful check to the count keeps two threads from both using the
// last free place. It relies on the monitor being re-entrant, as checkMsgRate locks it again.
void ConcreteEmailQueue::updateMsgRate()
{
    Monitor::Synchronizer sync(_domain);
    checkMsgRate();
    _msgRate.countOneMore();
}

// Unlike checkMsgRate this does not wait: a connection over the limit is refused at once with an
// exception.
void ConcreteEmailQueue::updateConnectRate()
{
    Monitor::Synchronizer sync(_domain);
    if (_paused > 0)
        throw QueuePausedException();
    if (!_connectRate.belowLimit())
        throw RateLimitException(SSTR("connect rate limit reached"));
    _connectRate.countOneMore();
}

bool ConcreteEmailQueue::get(List<Recipient>& rcpts, bool verpSharing, int maxRecipients)
{
    Monitor::Synchronizer sync(_domain);
    bool taken = _recipients.get(rcpts, verpSharing, maxRecipients);
    // These notes let signalDlvEnd tell a round that found nothing to take from one that took
    // recipients without getting rid of any.
    if (_dlv > 0) {
        if (taken)
            _takenDuringDlv = true;
        else
            _drainedDuringDlv = true;
    }
    return taken;
}

// The recipients are still counted in this queue, so putting them back changes no counts.
// Rerouting is looked up again because the mode or settings may have changed since they were
// taken.
void ConcreteEmailQueue::putBackForRetry(List2<Recipient>& groups)
{
    Ptr<EmailQueue> target;
    {
        Monitor::Synchronizer sync(_domain);
        target = getRerouteTargetL();
        if (!target) {
            _recipients.putBackForRetry(groups);
            return;
        }
    }
    moveToTarget(groups, target);
}

// Hands over one group at a time, deducting it here before the target counts it, so the shared
// domain count does not include it twice. The groups must still be counted in this queue, and the
// caller must not hold the monitor.
void ConcreteEmailQueue::moveToTarget(List2<Recipient>& groups, const Ptr<EmailQueue>& target)
{
    for (;;) {
        List<Recipient> group;
        if (!groups.UnlinkFirst(group))
            return;
        deductRemoved(group);
        try {
            target->enter(group);
        } catch (...) {
            // Keep what did not reach the target: the failed group counts
            // here again, the others were never deducted.
            Monitor::Synchronizer sync(_domain);
            // A group found empty was already taken over by the target before the failure, so
            // counting it here again would be wrong.
            if (!group.IsEmpty()) {
                countInL(group);
                _recipients.enter(group);
            }
            _recipients.putBackForRetry(groups);
            throw;
        }
    }
}

void ConcreteEmailQueue::getAllOld(List2<Recipient>& oldRcpts, const BinaryTime& cutoff)
{
    Monitor::Synchronizer sync(_domain);
    _recipients.getAllOld(oldRcpts, cutoff);
}

// The list must be empty on entry. The domain, total and job counts are not adjusted here; that is
// left to updateRemoved or deductRemoved.
void ConcreteEmailQueue::getAll(List2<Recipient>& rcpts)
{
    OV_ASSERT(!rcpts.Count());
    Monitor::Synchronizer sync(_domain);
    _recipients.getAll(rcpts);
}

void ConcreteEmailQueue::getAllMatching(List2<Recipient>& rcpts, const RecipientFilter& filter)
{
    OV_ASSERT(!rcpts.Count());
    Monitor::Synchronizer sync(_domain);
    _recipients.getAllMatching(rcpts, filter);
}

void ConcreteEmailQueue::updateRemoved(const List<Recipient>& removed)
{
    if (removed.IsEmpty())
        return;
    Monitor::Synchronizer sync(_domain);
    deductRemovedL(removed);
    // Removals during a round count as progress and spare the queue the retry wait in
    // signalDlvEnd. Moves to another queue go through deductRemoved instead and leave this number
    // alone.
    if (_dlv > 0)
        _removedDuringDlv += static_cast<int32_t>(removed.Count());
}

void ConcreteEmailQueue::deductRemoved(const List<Recipient>& removed)
{
    Monitor::Synchronizer sync(_domain);
    deductRemovedL(removed);
}

// The reverse of countInL, with the same order: the domain's count is read before it is lowered,
// and the size of the first recipient stands for the whole group.
void ConcreteEmailQueue::deductRemovedL(const List<Recipient>& removed)
{
    OV_ASSERT(_domain.ownedByCurrentThread());
    if (removed.IsEmpty())
        return;
    int count = static_cast<int>(removed.Count());
    int size = RecipientQueue::messageSize(removed.First());
    int before = _domain.getRcptCountL(_totals);
    _domain.updateCountsL(-count, size);
    _totals.subtract(count, size, before);
    _domain.getJobTracker()->subtract(removed);
    _recipients.updateRemoved(removed);
}

bool ConcreteEmailQueue::isEmpty() const
{
    Monitor::Synchronizer sync(_domain);
    return _recipients.isEmpty();
}

// Must be called without the domain's monitor. getQueuePriority takes it just for its read and has
// let go of it when the schedule is entered.
void ConcreteEmailQueue::schedule(const BinaryTime& time, int flags)
{
    OV_ASSERT(!_domain.ownedByCurrentThread());
    _schedule.enter(Ptr<EmailQueue>(this), time, getQueuePriority(), flags);
}

void ConcreteEmailQueue::signalError(const StringDsc& text)
{
    Monitor::Synchronizer sync(_domain);
    _events.addEntry(text);
}

void ConcreteEmailQueue::signalDlvBegin()
{
    Monitor::Synchronizer sync(_domain);
    // Overlapping deliveries form one round, so its notes are cleared only when the count goes
    // from 0 to 1, not when a further delivery joins.
    if (++_dlv == 1) {
        _removedDuringDlv = 0;
        _takenDuringDlv = false;
        _drainedDuringDlv = false;
    }
}

// Ignored when no delivery is running. Otherwise each interruption either buys one immediate
// reschedule while other deliveries go on, or lifts the retry wait when the last one ends.
void ConcreteEmailQueue::signalWorkerInterrupted()
{
    Monitor::Synchronizer sync(_domain);
    if (_dlv > 0)
        _interrupted++;
}

void ConcreteEmailQueue::signalDlvEnd()
{
    bool again = false;
    BinaryTime when = BinaryTime::zero();
    {
        Monitor::Synchronizer sync(_domain);
        OV_ASSERT_MSG(_dlv > 0, "_dlv=%d queue=%s", _dlv, getQueueName().c_str());
        _dlv--;
        if (_dlv > 0) {
            if (_interrupted > 0) {
                _interrupted--;
                again = true;
            }
        } else {
            if (!_recipients.isEmpty()) {
                // Takes the longer of the two rate waits; a rate of 0 or less adds none. With
                // waits of 20 and 45 seconds and a retry time of 600, the queue comes back after
                // 45 seconds if recipients were removed, and after 600 if the round achieved
                // nothing.
                int32_t rateWait = _connectRate.maxPerHour() > 0 ? _connectRate.timeToWait() : 0;
                if (_msgRate.maxPerHour() > 0) {
                    int32_t w = _msgRate.timeToWait();
                    if (w > rateWait)
                        rateWait = w;
                }
                int32_t delay = rateWait;
                // Idle means that get was called and came back empty each time. Such a round
                // attempted nothing, so it does not earn the retry wait.
                bool idle = !_takenDuringDlv && _drainedDuringDlv;
                if (_removedDuringDlv == 0 && _interrupted == 0 && !idle) {
                    int32_t retry = getMinRetryAfterL();
                    if (retry > delay)
                        delay = retry;
                }
                when = BinaryTime::nowPlusSeconds(delay);
                again = true;
            }
            _interrupted = 0;
            // Wakes waitUntilPaused, which needs the count of deliveries to reach zero.
            if (_paused > 0)
                _domain.notifyAll();
        }
    }
    if (again)
        schedule(when, 0);
}

void ConcreteEmailQueue::signalEmailDelivered()
{
    bool toNormal;
    {
        Monitor::Synchronizer sync(_domain);
        toNormal = _settings.backoffToNormalAfterDelivery.value;
    }
    // Called after the monitor is released because leaving backoff may send mail and move
    // recipients. If the queue is not in backoff, changeMode returns without doing either.
    if (toNormal)
        setBackoff(false, SSTR("a successful email delivery"));
}

int ConcreteEmailQueue::getQueuePriority() const
{
    Monitor::Synchronizer sync(_domain);
    return _settings.queuePriority.value;
}

int ConcreteEmailQueue::getMinRetryAfterL() const
{
    return _backoff ? _settings.backoffRetryAfter.value : _settings.retryAfter.value;
}

// The caller owns the returned object; it is deleted here only when copying the events fails.
QueueStats* ConcreteEmailQueue::getStats() const
{
    Monitor::Synchronizer sync(_domain);
    QueueStats* stats = new QueueStats(true, getQueueName());
    stats->rcpts = _recipients.getRcptCount();
    stats->bytes = _recipients.getByteCount();
    stats->connections = _dlv;
    stats->paused = _paused > 0;
    stats->backoff = _backoff;
    try {
        stats->events = _events.getEntries();
    } catch (...) {
        delete stats;
        throw;
    }
    return stats;
}

void ConcreteEmailQueue::updateVmtaStatsL(VirtualMtaStats& stats) const
{
    stats.update(_vmtaName, _recipients.getRcptCount(), _recipients.getByteCount());
}

// A queue created anew starts unpaused, out of backoff and with fresh rate limits, so one that
// still holds such state has to stay. _userPaused needs no test because userPause raises _paused
// too.
bool ConcreteEmailQueue::safeToDestroyL() const
{
    // safeToDestroy() only reads the window state.
    RateLimit& connect = const_cast<RateLimit&>(_connectRate);
    RateLimit& msg = const_cast<RateLimit&>(_msgRate);
    return _recipients.getRcptCount() == 0 && connect.safeToDestroy() && msg.safeToDestroy() && _paused == 0
           && !_backoff;
}

void ConcreteEmailQueue::listQueue(RecipientQueue::RecipientLister& lister)
{
    Monitor::Synchronizer sync(_domain);
    _recipients.listQueue(lister);
}

String ConcreteEmailQueue::dbgGetSummaryL() const
{
    RateLimit& connect = const_cast<RateLimit&>(_connectRate);
    RateLimit& msg = const_cast<RateLimit&>(_msgRate);
    String out = _recipients.dbgGetSummary();
    Format(out, " dlv=%d refCount=%d maxConnectRate=", _dlv, getRefCount());
    out.append(connect.dbgToString()).append(" maxMsgRate=").append(msg.dbgToString());
    if (_paused != 0)
        Format(out, " paused=%d", _paused);
    if (_userPaused)
        out.append(" userPaused");
    if (_backoff)
        out.append(" backoff");
    if (_toNormalTask)
        out.append(" toNormal=").append(_toNormalTask->getTime().formatLocal());
    return out;
}

String ConcreteEmailQueue::dbgListQueue() const
{
    // Copied under the monitor, formatted after it.
    RecipientQueue::DebugCopy copy;
    String out;
    {
        Monitor::Synchronizer sync(_domain);
        out = dbgGetSummaryL();
        _recipients.dbgCopy(copy);
    }
    out.append('\n').append(copy.format());
    return out;
}

// ------------------------------------------------- backoff, reroute, pause

RateLimit::Config ConcreteEmailQueue::getMaxConnectRateL() const
{
    return RateLimit::Config(_backoff ? _settings.backoffMaxConnectRate.value : _settings.maxConnectRate.value,
                             false);
}

RateLimit::Config ConcreteEmailQueue::getMaxMsgRateL() const
{
    return RateLimit::Config(_backoff ? _settings.backoffMaxMsgRate.value : _settings.maxMsgRate.value, true);
}

// Has to run after _settings is replaced, as the limits are read from there for the current mode.
void ConcreteEmailQueue::useNewSettingsL()
{
    // The setting takes any unsigned count; the record's bound is signed.
    const uint32_t events = _settings.maxEventsRecorded.value;
    // A setting of 3000000000, for example, becomes 2147483647 instead of turning negative in the
    // conversion.
    _events.setMaxEntries(events > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(events));
    _connectRate.configure(getMaxConnectRateL());
    _msgRate.configure(getMaxMsgRateL());
}

void ConcreteEmailQueue::setBackoff(bool backoff, const CString& reason)
{
    changeMode(backoff, reason, nullptr);
}

// Makes the new task the current one, so that an earlier task finds itself replaced and does
// nothing. Without a timer no task is set, and backoff lasts until something else ends it.
void ConcreteEmailQueue::startToNormalTimerL(const BinaryTime& started, const BinaryTime& due)
{
    Timer* timer = static_cast<Timer*>(_timer.get());
    if (!timer)
        return;
    // The timer counts in int milliseconds; a longer wait runs in steps.
    int32_t ms = timeoutMilliseconds(due.compareTo(BinaryTime::now()));
    // The task carries the absolute due time, which lets a long wait be split: an int holds at
    // most 2147483647 ms, about 24.8 days, so 30 days take more than one task.
    Ptr<ToNormalTimerTask> task(new ToNormalTimerTask(this, started, due));
    _toNormalTask = task;
    timer->schedule(Ptr<TimerTask>(task), ms);
}

void ConcreteEmailQueue::changeMode(bool backoff, const CString& reason, const ToNormalTimerTask* task)
{
    List2<Recipient> moving;
    Ptr<EmailQueue> target;
    {
        Monitor::Synchronizer sync(_domain);
        if (task && _toNormalTask.get() != task)
            return;
        // A repeated request for the current mode sends no mail and does not restart the timer, so
        // further errors do not prolong a running backoff.
        if (backoff == _backoff)
            return;
        // The mode has to change first, because the rate limits and the reroute target below are
        // chosen by it.
        _backoff = backoff;
        _connectRate.configure(getMaxConnectRateL());
        _msgRate.configure(getMaxMsgRateL());
        target = getRerouteTargetL();
        // The recipients are taken while the monitor is held but moved after it is released; until
        // then they belong to this local list and remain in this queue's counts.
        if (target)
            _recipients.getAll(moving);
        if (!backoff) {
            if (_toNormalTask) {
                _toNormalTask->cancel();
                _toNormalTask = nullptr;
            }
        } else if (_settings.backoffToNormalAfter.value >= 0) {
            BinaryTime now = BinaryTime::now();
            BinaryTime due = now;
            due += _settings.backoffToNormalAfter.value;
            startToNormalTimerL(now, due);
        }
    }
    try {
        notifyMode(backoff, reason);
    } catch (...) {
        // The recipients have already left the queue and exist only in the local list, so they
        // must reach the target even when the notification fails.
        if (target)
            moveToTarget(moving, target);
        throw;
    }
    if (target)
        moveToTarget(moving, target);
}

// Reads the addresses under the monitor but mails without it, so a slow notifier does not hold up
// the domain. An IOException is just logged, while other exceptions reach changeMode.
void ConcreteEmailQueue::notifyMode(bool backoff, const CString& reason)
{
    try {
        Ptr<LinkedList> addresses;
        {
            Monitor::Synchronizer sync(_domain);
            addresses = _settings.getBackoffNotify();
        }
        if (!addresses || addresses->size() == 0 || !_notifier)
            return;
        String subject = getQueueName();
        subject.append(modeWord(backoff)).append(" backoff mode");
        String body(subject);
        body.append(" due to ").append(reason);
        _notifier->notify(addresses, subject, body);
    } catch (const IOException& e) {
        String text("Unable to email notification: ");
        text.append(e.toString());
        log(text);
    }
}

// Null means that recipients stay in this queue. A rerouting loop is logged and treated the same
// way, so a wrong configuration does not stop mail from being accepted.
Ptr<EmailQueue> ConcreteEmailQueue::getRerouteTargetL()
{
    try {
        return getFinalRerouteTargetL(Ptr<LinkedList>());
    } catch (const RerouteLoopException& e) {
        String text("Unable to reroute messages: ");
        text.append(e.getMessage());
        log(text);
        return Ptr<EmailQueue>();
    }
}

// Follows the reroute settings from queue to queue within the domain, each queue using the setting
// for its own mode. A null list marks the starting queue, which answers null when it has no
// target; a later queue without one answers itself. So a to b to c yields c, while a to b and back
// to a throws with "a -> b -> a". A queue naming its own virtual MTA counts as having no target.
Ptr<EmailQueue> ConcreteEmailQueue::getFinalRerouteTargetL(Ptr<LinkedList> visited)
{
    const String& name = _backoff ? _settings.backoffRerouteToVirtualMta.value : _settings.rerouteToVirtualMta.value;
    if (name.length == 0 || name.equalsIgnoreCase(_vmtaName))
        return visited ? Ptr<EmailQueue>(this) : Ptr<EmailQueue>();
    if (!visited) {
        visited = new LinkedList();
    } else {
        bool seen = false;
        Ptr<ListIterator> it = visited->iterator();
        while (it->hasNext() && !seen)
            seen = it->next().get() == static_cast<Object*>(this);
        if (seen) {
            String text("Queue rerouting loop detected: ");
            it = visited->iterator();
            while (it->hasNext())
                text.append(static_cast<EmailQueue*>(it->next().get())->getQueueName()).append(" -> ");
            text.append(getQueueName());
            throw RerouteLoopException(text);
        }
    }
    visited->addLast(Ptr<Object>(this));
    Ptr<ConcreteEmailQueue> next(_domain.getQueue(name));
    return next->getFinalRerouteTargetL(visited);
}

// Pauses are counted, so two calls need two resumes. The first one wakes threads asleep in
// checkMsgRate, which then throw QueuePausedException.
void ConcreteEmailQueue::pause()
{
    Monitor::Synchronizer sync(_domain);
    if (++_paused == 1)
        _domain.notifyAll();
}

void ConcreteEmailQueue::resume()
{
    {
        Monitor::Synchronizer sync(_domain);
        _paused--;
        if (_paused < 0) {
            // Unbalanced: keep the count usable for the next pause.
            int32_t paused = _paused;
            _paused = 0;
            AssertionError::raise("`_paused >= 0' false", __FILE__, __LINE__, "_paused=%d queue=%s", paused,
                                  getQueueName().c_str());
        }
        if (_paused > 0)
            return;
        // Wakes waitUntilPaused, which then returns false because the queue is no longer paused.
        _domain.notifyAll();
    }
    schedule(BinaryTime::zero(), 0);
}

// However often it is repeated, a user pause adds one to the pause count, so it neither cancels
// nor multiplies pauses made through pause().
void ConcreteEmailQueue::userPause()
{
    Monitor::Synchronizer sync(_domain);
    if (_userPaused)
        return;
    _userPaused = true;
    pause();
}

void ConcreteEmailQueue::userResume()
{
    {
        Monitor::Synchronizer sync(_domain);
        if (!_userPaused)
            return;
        // The flag is cleared under the monitor so that of two concurrent calls only one goes on
        // to resume(), which runs outside it because it ends in schedule.
        _userPaused = false;
    }
    resume();
}

// Does not pause the queue itself: without an earlier pause it returns false at once. True means
// paused with no delivery running; false also covers a deadline that passed while one was still
// going on.
bool ConcreteEmailQueue::waitUntilPaused(const WaitingTime& deadline)
{
    Monitor::Synchronizer sync(_domain);
    while (_paused > 0 && _dlv >= 1) {
        if (deadline.expired())
            break;
        _domain.wait(deadline);
    }
    return _paused > 0 && _dlv == 0;
}

void ConcreteEmailQueue::updateSettings(const QueueSettings& settings)
{
    List2<Recipient> moving;
    Ptr<EmailQueue> target;
    {
        Monitor::Synchronizer sync(_domain);
        // Settings of a different queue type are ignored as a whole.
        if (settings.type.value != _settings.type.value)
            return;
        _settings = settings;
        useNewSettingsL();
        target = getRerouteTargetL();
        if (target)
            _recipients.getAll(moving);
        // A running timer keeps its original due time when the new settings still allow a timed
        // return; it is cancelled only when they turn that off.
        if (_toNormalTask && _settings.backoffToNormalAfter.value < 0) {
            _toNormalTask->cancel();
            _toNormalTask = nullptr;
        }
        // Threads waiting in checkMsgRate look again, now with the new rate and maximum wait.
        _domain.notifyAll();
    }
    if (target)
        moveToTarget(moving, target);
}
