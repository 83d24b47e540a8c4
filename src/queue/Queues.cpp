/*
 * Keeps the destination domains and their queues, makes both on first use, routes recipients into
 * them and drops them again when idle. Recipients pass from tryEnter to the router, which obtains
 * queues through getQueue; a missing one is built by newQueue from the configuration in force and
 * the pause record. A lookup takes just the shared map lock and raises the domain's user count,
 * which purge respects. Where both are needed, the registry monitor is taken before the map lock.
 * Work over many domains first collects a counted DomainList and then asks each domain with the
 * registry unlocked.
 */
#include "queue/Queues.h"

#include <strings.h>

#include <mutex>

#include "io/LogFile.h"
#include "lang/Format.h"
#include "queue/AliasQueue.h"
#include "queue/EmailQueueFactory.h"
#include "queue/NotificationEmail.h"
#include "queue/Schedule.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov.h"
#include "runtime/ov_thread.h"
#include "spool/ov_spool.h"
#include "util/DebugCmd.h"

Queues gQueues;

namespace {

// The schedules that can hold queues, for "show-schedule".
Schedule* const allSchedules[] = {&gSmtpSchedule,        &gPipeSchedule,
                                  &gDiscardSchedule,     &gFileSchedule,
                                  &gVuRevirirerSchedule, &gBounceProcessorSchedule,
                                  &gFblProcessorSchedule};

// The downcast is unchecked and holds because newQueue makes nothing but ConcreteEmailQueue
// objects. A null queue stays null, which findQueue relies on.
Ptr<ConcreteEmailQueue> asConcrete(const Ptr<EmailQueue>& queue)
{
    return Ptr<ConcreteEmailQueue>(static_cast<ConcreteEmailQueue*>(queue.get()));
}

// Holds a domain found without the registry lock against purge.
class DomainUse {
public:
    // Takes over the count that lookupShared has already raised and does not raise it again; the
    // destructor gives it back. Wrapping a domain that was not counted would drive _users below
    // its true value.
    explicit DomainUse(Queues::ConcreteDomain* domain) : _domain(domain) {}
    ~DomainUse();
    DomainUse(const DomainUse&) = delete;
    DomainUse& operator=(const DomainUse&) = delete;

private:
    Queues::ConcreteDomain* _domain;
};

// The spool's view of the registry: the recipient count and the loader's
// hand-off.
class SpoolHandOff : public SpoolQueues {
public:
    int getQueuedRecipients() const override { return gQueues.getQueueTotals().rcpts; }
    void tryEnter(List<Recipient>& rcpts, Ptr<OvConfig const> config, int flags) override
    {
        Queues::tryEnter(rcpts, config, flags);
    }
};

}  // namespace

SpoolQueues* defaultSpoolQueues()
{
    // Constructed on the first call, so a caller running during static initialization still gets a
    // finished object.
    static SpoolHandOff handOff;
    return &handOff;
}

// ------------------------------------------------------------------ DomainMap

int32_t Queues::DomainMap::Hash(const StringDsc& name) const
{
    // Upper-case ASCII letters are folded first because names that compare equal must hash
    // equally. Both "Ab" and "ab" give 97, then 97 * 5 + 98 = 583. The arithmetic is unsigned so
    // that long names wrap around with a defined result.
    uint32_t h = 0;
    for (int i = 0; i < name.length; ++i) {
        unsigned char c = static_cast<unsigned char>(name.pointer[i]);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c + ('a' - 'A'));
        h = h * 5 + c;
    }
    return static_cast<int32_t>(h);
}

int Queues::DomainMap::CompareKeyToItem(const StringDsc& name, const AbstractDomain* domain) const
{
    const String& other = domain->getName();
    // Compares the common prefix without regard to case and lets the length decide a tie: "a.co"
    // against "a.com" agrees over 4 characters and yields 4 - 5 = -1. With an empty name the
    // comparison call is skipped, so its pointer is not read.
    int n = name.length < other.length ? name.length : other.length;
    int c = n > 0 ? strncasecmp(name.pointer, other.pointer, static_cast<size_t>(n)) : 0;
    if (c != 0)
        return c;
    return name.length - other.length;
}

AbstractDomain* Queues::DomainMap::NewItem(const StringDsc& name) const
{
    // The map calls this from FindOrInsert for an absent name. The domain keeps a reference to the
    // registry, through which newQueue later reaches the totals and the pause record.
    return new ConcreteDomain(name, _registry);
}

// ------------------------------------------------------------- ConcreteDomain

bool Queues::typeResources(int type, WorkerPool*& pool, Schedule*& schedule)
{
    // The pool pointer is read at the time of the call, so a queue gets the pool that exists when
    // it is made. For a type not listed, both outputs are left as they were and the caller must go
    // by the result.
    switch (type) {
    case QueueSettings::TYPE_SMTP:
        pool = gSmtpOutThreadPool;
        schedule = &gSmtpSchedule;
        return true;
    case QueueSettings::TYPE_PIPE:
        pool = gPipeThreadPool;
        schedule = &gPipeSchedule;
        return true;
    case QueueSettings::TYPE_DISCARD:
        pool = gDiscardThreadPool;
        schedule = &gDiscardSchedule;
        return true;
    case QueueSettings::TYPE_FILE:
        pool = gFileThreadPool;
        schedule = &gFileSchedule;
        return true;
    case QueueSettings::TYPE_GM_IMPRINTER:
        pool = gVuRevirirerThreadPool;
        schedule = &gVuRevirirerSchedule;
        return true;
    case QueueSettings::TYPE_KVSS_SIGNER:
        pool = gKvssSignerThreadPool;
        schedule = &gKvssSignerSchedule;
        return true;
    case QueueSettings::TYPE_BOUNCE_PROCESSOR:
        pool = gBounceProcessorThreadPool;
        schedule = &gBounceProcessorSchedule;
        return true;
    case QueueSettings::TYPE_FBL_PROCESSOR:
        pool = gFblProcessorThreadPool;
        schedule = &gFblProcessorSchedule;
        return true;
    default:
        return false;
    }
}

Ptr<EmailQueue> Queues::ConcreteDomain::newQueue(const StringDsc& vmta)
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    // Type, pool and schedule all derive from the settings, so without a configuration the call
    // ends before any part of a queue exists.
    if (!config)
        throw IllegalStateException(SSTR("no configuration in force"));
    QueueSettings settings = config->getQueueSettings(getName(), vmta);
    const int type = settings.type.value;
    WorkerPool* pool = nullptr;
    Schedule* schedule = nullptr;
    // The type is tested before it serves as the index into the totals blocks below.
    if (!typeResources(type, pool, schedule))
        AssertionError::raise("`newQueue != 0' false", __FILE__, __LINE__, "Unknown domain type");
    Ptr<EmailNotifier> notifier(ConcreteEmailNotifier::New());
    Ptr<TraceSink> trace;
    if (gLog)
        trace = gLog->getTraceSink();
    Ptr<Object> timer(gTimer);
    QueueTotals& totals = _registry._totals[type];
    Ptr<ConcreteEmailQueue> queue;
    if (EmailQueueFactory* factory = EmailQueueFactory::get())
        queue = factory->newQueue(*this, vmta, settings, totals, pool, *schedule, notifier, trace, timer);
    // A registered factory may decline by returning null; the standard queue class then takes over
    // with the same arguments.
    if (!queue)
        queue = new ConcreteEmailQueue(*this, vmta, settings, totals, pool, *schedule, notifier, trace, timer);

    // The pause record is consulted before the queue is handed out, so a pause given before the
    // queue existed takes effect from its start. The registry lock may not be held here, as
    // getQueue can arrive through its shared path; the record's own monitor protects the read. A
    // name that does not parse is logged and the queue is still returned, without a pause from the
    // record.
    try {
        QueueName name(getName(), vmta);
        if (_registry._pauseState->isPaused(name))
            queue->userPause();
    } catch (const ParseException& e) {
        if (gLog) {
            String text(getName());
            text.append('/').append(vmta).append(SSTR(": ")).append(e.getMessage());
            gLog->Write("Error parsing queue name %s", text.c_str());
        }
    }
    return Ptr<EmailQueue>(queue);
}

// ---------------------------------------------------- ConcreteRecipientRouter

Ptr<EmailQueue> Queues::ConcreteRecipientRouter::getQueue(const StringDsc& domain, const StringDsc& vmta)
{
    return Ptr<EmailQueue>(_registry->getQueue(domain, vmta));
}

Ptr<Queueable> Queues::ConcreteRecipientRouter::getAliasQueue()
{
    return Ptr<Queueable>(AliasQueue::getInstance());
}

// --------------------------------------------------------------------- Queues

DomainUse::~DomainUse()
{
    // The release half of this decrement pairs with the acquire load in purge: a purge that sees
    // the lowered count also sees what the lookup did to the domain.
    _domain->_users.fetch_sub(1, std::memory_order_acq_rel);
}

Queues::Queues()
    : _jobTracker(new JobTracker()), _domains(new DomainMap(*this)), _router(new ConcreteRecipientRouter(this)),
      _pauseState(new QueuePauseState())
{
}

void Queues::countInto(RecipientBudget& budget)
{
    // The alias queue's block is included, so its recipients count against the budget as well.
    for (int block = 0; block < totalsBlocks; ++block)
        _totals[block].countInto(&budget);
}

Queues::~Queues()
{
    delete _router;
    // The domains of the process-wide registry stay: queues held by
    // schedules and workers refer to them until the process ends.
    if (this != &gQueues)
        delete _domains;
}

void Queues::enter(List<Recipient>& recipients, Ptr<const OvConfig> config, int flags)
{
    // Just the address error is translated; other exceptions reach the caller unchanged.
    try {
        tryEnter(recipients, config, flags);
    } catch (const EmailAddressException& e) {
        String text("Error queueing recipient: ");
        text.append(e.getMessage());
        throw RuntimeException(text);
    }
}

void Queues::tryEnter(List<Recipient>& recipients, Ptr<const OvConfig> config, int flags)
{
    // The static entries work on the process-wide registry, whereas route serves whichever
    // registry it is called on.
    gQueues.route(recipients, config, flags);
}

void Queues::route(List<Recipient>& recipients, Ptr<const OvConfig> config, int flags)
{
    _router->tryEnter(recipients, config, flags);
}

Queues::ConcreteDomain* Queues::lookupShared(const StringDsc& name)
{
    // The user count is raised before the shared lock is released. Purge tests the count under the
    // exclusive lock, so it either sees this user or has already taken the domain out of the map;
    // there is no gap between finding and counting.
    std::shared_lock<std::shared_mutex> lock(_mapLock);
    ConcreteDomain* domain = static_cast<ConcreteDomain*>(_domains->Find(name));
    if (domain)
        domain->_users.fetch_add(1, std::memory_order_acq_rel);
    return domain;
}

Ptr<ConcreteEmailQueue> Queues::getQueue(const StringDsc& domainName, const StringDsc& vmta)
{
    // The usual case, a known domain, avoids the registry monitor, so lookups for different
    // domains do not wait for each other there.
    if (ConcreteDomain* domain = lookupShared(domainName)) {
        DomainUse use(domain);
        return asConcrete(domain->getQueue(vmta));
    }
    Synchronizer sync(*this);
    AbstractDomain* domain;
    {
        // Between the failed lookup and this point another thread may have added the domain, which
        // is why FindOrInsert searches again instead of inserting blindly. The map lock covers the
        // insertion alone: making a queue can take time and would otherwise hold up the lookups of
        // all domains.
        std::unique_lock<std::shared_mutex> lock(_mapLock);
        domain = _domains->FindOrInsert(domainName);
    }
    // Purge needs the registry lock, which is held: the domain stays.
    return asConcrete(domain->getQueue(vmta));
}

Ptr<ConcreteEmailQueue> Queues::findQueue(const StringDsc& domainName, const StringDsc& vmta)
{
    ConcreteDomain* domain = lookupShared(domainName);
    if (!domain)
        return Ptr<ConcreteEmailQueue>();
    // The count lasts until the result has been built, because the return expression is evaluated
    // before local objects are destroyed.
    DomainUse use(domain);
    return asConcrete(domain->findQueue(vmta));
}

Queues::DomainList& Queues::DomainList::operator=(DomainList&& other) noexcept
{
    if (this != &other) {
        // The counts already held are given back before the new ones are taken over. The source is
        // then cleared so that its destructor does not give back the same counts a second time.
        release();
        _domains = std::move(other._domains);
        other._domains.clear();
    }
    return *this;
}

void Queues::DomainList::release()
{
    // Each entry stands for exactly one raised count. Code that takes a domain out of a list must
    // therefore either lower its count or pass the entry to another list.
    for (ConcreteDomain* d : _domains)
        d->_users.fetch_sub(1, std::memory_order_acq_rel);
    _domains.clear();
}

Queues::DomainList Queues::getDomains(const DomainPattern* pattern, bool inUseOnly)
{
    DomainList all;
    {
        // The map changes only under the registry lock, which is held while
        // the domains are counted in and never while one of them is asked.
        Synchronizer sync(*this);
        // Reserving room for the whole map beforehand keeps push_back from allocating, and so from
        // failing, after a count has been raised but before the list holds the entry that would
        // lower it.
        all._domains.reserve(static_cast<size_t>(_domains->Count()));
        for (AbstractDomain* d = _domains->Next(nullptr); d; d = _domains->Next(d)) {
            if (pattern && !pattern->matches(d->getName()))
                continue;
            ConcreteDomain* domain = static_cast<ConcreteDomain*>(d);
            domain->_users.fetch_add(1, std::memory_order_acq_rel);
            all._domains.push_back(domain);
        }
    }
    if (inUseOnly) {
        // Compacts the list in place with the registry unlocked. From A, B, C with B idle, B's
        // count is lowered and C moves forward, giving A, C, C. The leftover tail must be erased,
        // or the destructor would lower C's count twice.
        auto kept = all._domains.begin();
        for (ConcreteDomain* d : all._domains) {
            if (d->inUse())
                *kept++ = d;
            else
                d->_users.fetch_sub(1, std::memory_order_acq_rel);
        }
        all._domains.erase(kept, all._domains.end());
    }
    return all;
}

Ptr<LinkedList> Queues::getQueueList(const DomainPattern& domains, const StringDsc& vmta)
{
    Ptr<LinkedList> list(new LinkedList());
    // The list keeps the matching domains from purge while they are asked one after the other.
    DomainList matching = getDomains(&domains);
    for (ConcreteDomain* d : matching)
        d->getQueues(list, vmta);
    return list;
}

int Queues::getQueueCount()
{
    int count = 0;
    // Domains are counted in turn, so the sum can mix slightly different moments while queues come
    // and go.
    DomainList all = getDomains();
    for (ConcreteDomain* d : all)
        count += d->getQueueCount();
    return count;
}

AbstractDomain* Queues::nextDomainL(AbstractDomain* after) const
{
    // A null argument starts at the first domain, and a null result ends the walk. Idle domains
    // are passed over here, whereas dbgNextDomainL returns them too.
    AbstractDomain* d = _domains->Next(after);
    while (d && !d->inUse())
        d = _domains->Next(d);
    return d;
}

AbstractDomain* Queues::dbgNextDomainL(AbstractDomain* after) const
{
    return _domains->Next(after);
}

void Queues::purge()
{
    // Each domain drops its idle queues under its own monitor alone.
    DomainList emptied;
    {
        DomainList all = getDomains();
        // Each entry, with its count, ends up in exactly one of the two lists: emptied domains
        // move over, the others are closed up and released at the end of this scope. The counts of
        // the emptied ones persist until the second phase has decided on them.
        auto kept = all._domains.begin();
        for (ConcreteDomain* d : all._domains) {
            if (d->purge())
                emptied._domains.push_back(d);
            else
                *kept++ = d;
        }
        all._domains.erase(kept, all._domains.end());
    }
    if (emptied.size() == 0)
        return;
    // The registry is locked only to take out the emptied domains. A domain
    // in use elsewhere, or whose monitor is held, is left for the next purge:
    // nothing waits here for a domain while reception waits for the map.
    Synchronizer sync(*this);
    std::unique_lock<std::shared_mutex> lock(_mapLock);
    auto kept = emptied._domains.begin();
    for (ConcreteDomain* d : emptied._domains) {
        bool drop = false;
        // A count of 1 is the one held by emptied itself; with a lookup in progress it would be 2
        // and the domain would stay. The exclusive map lock keeps the count from being raised by a
        // new lookup meanwhile. The queue count is read again because a queue may have been made
        // since the domain reported itself empty.
        if (d->_users.load(std::memory_order_acquire) == 1 && d->getMutex().tryLock()) {
            drop = d->getQueueCount() == 0;
            d->getMutex().unlock();
        }
        // A dropped domain is not copied back into emptied, so the list's destructor does not
        // touch it after its removal from the map. Its count is lowered while the domain is still
        // in the map.
        if (drop) {
            d->_users.fetch_sub(1, std::memory_order_acq_rel);
            _domains->Remove(d);
        } else {
            *kept++ = d;
        }
    }
    emptied._domains.erase(kept, emptied._domains.end());
}

void Queues::updateSettings(Ptr<const OvConfig> config)
{
    // Each domain is asked without the registry lock; one made meanwhile
    // takes its settings from the configuration in force.
    DomainList all = getDomains();
    for (ConcreteDomain* d : all)
        d->updateSettings(config);
}

QueueTotals::Totals Queues::getQueueTotals() const
{
    QueueTotals::Totals sum{0, 0, 0.0};
    // Each block is locked separately, so the sum is not a picture of one instant. A domain with
    // recipients in two blocks, say SMTP and pipe, adds 2 to the domain figure.
    for (const QueueTotals& block : _totals) {
        QueueTotals::Totals t = block.getTotals();
        sum.rcpts += t.rcpts;
        sum.domains += t.domains;
        sum.kb += t.kb;
    }
    return sum;
}

Ptr<LinkedList> Queues::pauseQueues(const QueueName& name)
{
    Ptr<LinkedList> list;
    {
        Synchronizer sync(*this);
        _pauseState->pause(name);
    }
    // A queue made from here on starts paused; one made before is found.
    list = getQueueList(name.getDomainPattern(), name.vmta());
    // A queue made after the command was recorded but before the list was taken is paused by
    // newQueue and again here, so userPause has to bear repetition. The registry is unlocked
    // during this loop.
    Ptr<ListIterator> it = list->iterator();
    while (it->hasNext())
        static_cast<ConcreteEmailQueue*>(static_cast<EmailQueue*>(it->next().get()))->userPause();
    return list;
}

Ptr<LinkedList> Queues::resumeQueues(const QueueName& name)
{
    Ptr<LinkedList> list;
    {
        Synchronizer sync(*this);
        _pauseState->resume(name);
    }
    // Recorded first and applied second, as in pauseQueues: in the opposite order, a queue made
    // between the two steps would start paused and be missed by the loop.
    list = getQueueList(name.getDomainPattern(), name.vmta());
    Ptr<ListIterator> it = list->iterator();
    while (it->hasNext())
        static_cast<ConcreteEmailQueue*>(static_cast<EmailQueue*>(it->next().get()))->userResume();
    return list;
}

void Queues::getPauseQueueStats(List<QueueStats>& out, const QueueName& name) const
{
    // The registry monitor is the outer lock and the record's own monitor the inner one, the same
    // order as in pauseQueues and resumeQueues.
    Synchronizer sync(*this);
    _pauseState->getQueueStats(out, name);
}

String Queues::dbgShowQueuePauseState() const
{
    Synchronizer sync(*this);
    return _pauseState->dbgToString();
}

// ----------------------------------------------------------- Debug commands

namespace {

// Names are compared without regard to case. If an argument is given twice the first one counts,
// and null means it is absent.
const ArgList::Arg* findArg(const ArgList& args, const char* name)
{
    for (const ArgList::Arg* arg = args.first(); arg; arg = args.next(arg)) {
        if (arg->name.equalsIgnoreCase(StringDsc(name)))
            return arg;
    }
    return nullptr;
}

class PurgeCmd : public DebugCmd {
public:
    PurgeCmd() : DebugCmd("purge-queues", 12) {}
    bool Execute(String&, const ArgList&) const override
    {
        gQueues.purge();
        return true;
    }
};

class DbgShowDomainCmd : public DebugCmd {
public:
    DbgShowDomainCmd() : DebugCmd("show-domain", 13) {}
    bool Execute(String& output, const ArgList& args) const override
    {
        const ArgList::Arg* arg = findArg(args, "domain");
        if (!arg) {
            output = String("Please specify domain name");
            return false;
        }
        try {
            // A malformed pattern throws here, before any domain is counted in, and is turned into
            // the message below.
            DomainPattern pattern(arg->value);
            String text;
            Queues::DomainList domains = gQueues.getDomains(&pattern);
            bool first = true;
            for (AbstractDomain* d : domains) {
                if (!first)
                    text.append('\n');
                first = false;
                text.append(d->dbgGetSummary());
            }
            output = text;
            return true;
        } catch (const EmailDomainException& e) {
            output = String("Invalid domain name pattern: ");
            output.append(e.getMessage());
            return false;
        }
    }
};

class ShowScheduleCmd : public DebugCmd {
public:
    ShowScheduleCmd() : DebugCmd("show-schedule", 14) {}
    bool Execute(String& output, const ArgList& args) const override
    {
        const ArgList::Arg* arg = findArg(args, "type");
        // Without a type argument the command shows the SMTP schedule.
        String type(arg ? StringDsc(arg->value) : SSTR("smtp"));
        for (Schedule* s : allSchedules) {
            if (type.equalsIgnoreCase(s->getName())) {
                output = s->dbgShowSchedule();
                return true;
            }
        }
        // Reached when no schedule bears the given name: a question mark lists the valid names and
        // succeeds, while anything else is reported as a failure.
        if (type.equals(SSTR("?"))) {
            String text("Schedule types: ");
            bool first = true;
            for (Schedule* s : allSchedules) {
                if (!first)
                    text.append(SSTR(", "));
                first = false;
                text.append(s->getName());
            }
            text.append('\n');
            output = text;
            return true;
        }
        output = String("Unknown schedule type.");
        return false;
    }
};

class ShowQueuePauseStateCmd : public DebugCmd {
public:
    ShowQueuePauseStateCmd() : DebugCmd("show-queue-pause-state", 15) {}
    bool Execute(String& output, const ArgList&) const override
    {
        output = gQueues.dbgShowQueuePauseState();
        return true;
    }
};

PurgeCmd gPurgeQueuesCmd;
DbgShowDomainCmd gDbgShowDomainCmd;
ShowScheduleCmd gShowScheduleCmd;
ShowQueuePauseStateCmd gShowQueuePauseStateCmd;

}  // namespace
