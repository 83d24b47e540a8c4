/*
 * Records which domains are paused for which virtual MTA and answers questions about it; no queue
 * is touched here. Each entry of the map holds a strategy, which is a default of paused or resumed
 * plus a set of excepted domains, and the "*" entry serves the virtual MTAs that have none of
 * their own. pause() and resume() both go through record(), and the statistics methods turn the
 * entries into rows. The object's monitor guards the map and the strategies.
 */
#include "queue/QueuePauseState.h"

namespace {

bool isStar(const StringDsc& s)
{
    return s.length == 1 && s.pointer[0] == '*';
}

Ptr<QueuePauseState::Strategy> newStrategy(bool paused)
{
    if (paused)
        return Ptr<QueuePauseState::Strategy>(new QueuePauseState::AllPausedStrategy());
    return Ptr<QueuePauseState::Strategy>(new QueuePauseState::AllResumedStrategy());
}

void copySet(const StringSet& from, StringSet& to)
{
    Ptr<Iterator<String>> it = from.iterator();
    while (it->hasNext())
        to.add(it->next());
}

}  // namespace

void QueuePauseState::Strategy::removeDomain(const StringDsc& domain)
{
    // The set has no removal of its own: rebuild it without the domain.
    if (!_domains->contains(domain))
        return;
    Ptr<StringSet> rest(new StringSet());
    Ptr<Iterator<String>> it = _domains->iterator();
    while (it->hasNext()) {
        String d = it->next();
        if (!d.equalsIgnoreCase(domain))
            rest->add(d);
    }
    _domains = rest;
}

// The copy fills a set of its own, so later changes to either strategy leave the other alone.
Ptr<QueuePauseState::Strategy> QueuePauseState::AllResumedStrategy::clone() const
{
    Ptr<Strategy> s(new AllResumedStrategy());
    copySet(*_domains, *s->exceptions());
    return s;
}

Ptr<QueuePauseState::Strategy> QueuePauseState::AllPausedStrategy::clone() const
{
    Ptr<Strategy> s(new AllPausedStrategy());
    copySet(*_domains, *s->exceptions());
    return s;
}

QueuePauseState::QueuePauseState() : _vmtas(new StringMap())
{
    // statesOf() falls back on this entry and its callers use the result without a null check, so
    // "*" must exist from the start.
    _vmtas->put(SSTR("*"), Ptr<Object>(new DomainStates(newStrategy(false))));
}

Ptr<QueuePauseState::DomainStates> QueuePauseState::statesOf(const StringDsc& vmta) const
{
    Ptr<Object> s = _vmtas->get(vmta);
    if (!s)
        s = _vmtas->get(SSTR("*"));
    return Ptr<DomainStates>(static_cast<DomainStates*>(s.get()));
}

void QueuePauseState::record(const QueueName& name, bool pause)
{
    Monitor::Synchronizer sync(*this);
    String d = name.domain();
    String v = name.vmta();
    // Dropping the entries of single virtual MTAs makes them all follow the new default; "*" is
    // put back under the same lock, before a reader can miss it.
    if (isStar(v) && isStar(d)) {
        _vmtas->clear();
        _vmtas->put(SSTR("*"), Ptr<Object>(new DomainStates(newStrategy(pause))));
        return;
    }
    // A virtual MTA with its own entry does not consult "*", so the change must go into every
    // entry, the default included.
    if (isStar(v)) {
        Ptr<Iterator<Ptr<Object>>> it = _vmtas->iterator();
        while (it->hasNext()) {
            Strategy* s = static_cast<DomainStates*>(it->next().get())->_strategy.get();
            if (pause)
                s->pause(d);
            else
                s->resume(d);
        }
        return;
    }
    Ptr<Object> found = _vmtas->get(v);
    if (!found) {
        found = new DomainStates(statesOf(SSTR("*"))->_strategy->clone());
        _vmtas->put(v, found);
    }
    DomainStates* states = static_cast<DomainStates*>(found.get());
    // A change for all domains replaces the strategy, so earlier exceptions of this virtual MTA
    // are forgotten.
    if (isStar(d))
        states->_strategy = newStrategy(pause);
    else if (pause)
        states->_strategy->pause(d);
    else
        states->_strategy->resume(d);
}

void QueuePauseState::pause(const QueueName& name)
{
    record(name, true);
}

void QueuePauseState::resume(const QueueName& name)
{
    record(name, false);
}

bool QueuePauseState::isPaused(const QueueName& name) const
{
    Monitor::Synchronizer sync(*this);
    return statesOf(name.vmta())->_strategy->isPaused(name.domain());
}

// Call with the monitor held. A rcpts of -1 sets the row apart from a real count, and the new
// object is the caller's to place in a list.
QueueStats* QueuePauseState::newStats(const CString& domain, const CString& vmta) const
{
    QueueName name(domain, vmta);
    QueueStats* stats = new QueueStats(true, name.asString());
    stats->rcpts = -1;
    stats->paused = statesOf(vmta)->_strategy->isPaused(domain);
    return stats;
}

void QueuePauseState::getQueueStatsForVmta(List<QueueStats>& stats, const QueueName& name,
                                           const CString& vmta) const
{
    // getQueueStats() already holds this monitor, so the code relies on it being re-entrant.
    Monitor::Synchronizer sync(*this);
    String d = name.domain();
    Ptr<DomainStates> s = statesOf(vmta);
    Ptr<DomainStates> t = statesOf(SSTR("*"));
    bool covered = isStar(name.vmta()) && !isStar(vmta)
                   && s->_strategy->isPaused(d) == t->_strategy->isPaused(d);
    if (!covered)
        stats.Append(newStats(d, vmta));
    // The exceptions are listed even when the row for "*" was left out above.
    if (isStar(d)) {
        Ptr<Iterator<String>> it = s->_strategy->exceptions()->iterator();
        while (it->hasNext())
            stats.Append(newStats(it->next(), vmta));
    }
}

void QueuePauseState::getQueueStats(List<QueueStats>& stats, const QueueName& name) const
{
    Monitor::Synchronizer sync(*this);
    const DomainPattern& pattern = name.getDomainPattern();
    // A pattern that covers only some domains gives no rows; a single domain or "*" is answered.
    if (pattern.isWildcard() && pattern.getType() != DomainPattern::MatchAny)
        return;
    String v = name.vmta();
    if (!isStar(v)) {
        // A virtual MTA without an entry still gets a row, filled from the default.
        getQueueStatsForVmta(stats, name, v);
        return;
    }
    Ptr<Iterator<String>> it = _vmtas->keys();
    while (it->hasNext())
        getQueueStatsForVmta(stats, name, it->next());
}

String QueuePauseState::dbgToString() const
{
    Monitor::Synchronizer sync(*this);
    String out;
    Ptr<Iterator<String>> it = _vmtas->keys();
    while (it->hasNext()) {
        String key = it->next();
        Strategy* s = static_cast<DomainStates*>(_vmtas->get(key).get())->_strategy.get();
        out.append("vmta ").append(key).append(":\n");
        // record() never passes "*" to a strategy as a domain, so this asks for the strategy's
        // default.
        out.append("    * ").append(s->isPaused(SSTR("*")) ? "paused" : "resumed").append('\n');
        Ptr<Iterator<String>> d = s->exceptions()->iterator();
        while (d->hasNext()) {
            String domain = d->next();
            out.append("    ").append(domain).append(s->isPaused(domain) ? " paused" : " resumed").append('\n');
        }
    }
    return out;
}
