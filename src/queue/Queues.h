// The registry of all delivery queues (gQueues): destination domains, each
// with one queue per virtual MTA, the per-type totals, the one job tracker,
// the record of paused queue names, and the only way in for recipients.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <vector>

#include "config/DomainPattern.h"
#include "lang/Monitor.h"
#include "queue/AbstractDomain.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/JobTracker.h"
#include "queue/QueueName.h"
#include "queue/QueuePauseState.h"
#include "queue/QueueTotals.h"
#include "queue/RecipientRouter.h"
#include "util/Map.h"

class Queues : public Monitor {
public:
    // The number of totals blocks: one per queue type 0..7, then the alias
    // queue's.
    static const int totalsBlocks = 9;
    static const int aliasTotals = 8;

    // A destination domain of the registry.
    class ConcreteDomain : public AbstractDomain {
    public:
        ConcreteDomain(const StringDsc& name, Queues& registry) : AbstractDomain(name), _registry(registry) {}
        Ptr<EmailQueue> newQueue(const StringDsc& vmta) override;
        Ptr<JobTracker> getJobTracker() override { return _registry._jobTracker; }

        // Lookups in progress that found this domain without the registry
        // lock; purge leaves such a domain alone.
        std::atomic<int> _users{0};

    private:
        Queues& _registry;
    };

    // Domain name (case ignored) to domain.
    class DomainMap : public Map<StringDsc, AbstractDomain> {
    public:
        explicit DomainMap(Queues& registry) : _registry(registry) {}
        int32_t Hash(const StringDsc& name) const override;
        int CompareKeyToItem(const StringDsc& name, const AbstractDomain* domain) const override;
        AbstractDomain* NewItem(const StringDsc& name) const override;

    private:
        Queues& _registry;
    };

    class ConcreteRecipientRouter : public RecipientRouter {
    public:
        explicit ConcreteRecipientRouter(Queues* registry) : _registry(registry) {}
        Ptr<EmailQueue> getQueue(const StringDsc& domain, const StringDsc& vmta) override;
        Ptr<Queueable> getAliasQueue() override;

    private:
        Queues* _registry;
    };

    // The domains of a registry at one moment, in map order, each kept from
    // purge until the list is gone. The registry lock is held only while
    // they are counted in, never while a domain's monitor is waited for.
    class DomainList {
    public:
        DomainList() = default;
        DomainList(DomainList&& other) noexcept : _domains(std::move(other._domains)) {}
        DomainList& operator=(DomainList&& other) noexcept;
        ~DomainList() { release(); }
        DomainList(const DomainList&) = delete;
        DomainList& operator=(const DomainList&) = delete;

        size_t size() const { return _domains.size(); }
        AbstractDomain* operator[](size_t i) const { return _domains[i]; }
        std::vector<ConcreteDomain*>::const_iterator begin() const { return _domains.begin(); }
        std::vector<ConcreteDomain*>::const_iterator end() const { return _domains.end(); }

    private:
        friend class Queues;
        void release();

        std::vector<ConcreteDomain*> _domains;
    };

    Queues();
    ~Queues() override;
    Queues(const Queues&) = delete;
    Queues& operator=(const Queues&) = delete;

    // The entry of every producer of recipients, on gQueues. An address
    // error becomes RuntimeException "Error queueing recipient: <message>";
    // the recipients are then all still in the list.
    static void enter(List<Recipient>& recipients, Ptr<const OvConfig> config, int flags);
    // The same, passing address errors unchanged (the spool loader).
    static void tryEnter(List<Recipient>& recipients, Ptr<const OvConfig> config, int flags);
    // tryEnter on this registry.
    void route(List<Recipient>& recipients, Ptr<const OvConfig> config, int flags);

    // The queue of (domain, virtual MTA), made with its domain when absent.
    Ptr<ConcreteEmailQueue> getQueue(const StringDsc& domain, const StringDsc& vmta);
    // The existing queue, or null; creates nothing (listings, status pages).
    Ptr<ConcreteEmailQueue> findQueue(const StringDsc& domain, const StringDsc& vmta);
    // The existing queues whose domain matches and whose virtual-MTA name
    // is vmta ("*": any); each domain is asked without the registry lock.
    Ptr<LinkedList> getQueueList(const DomainPattern& domains, const StringDsc& vmta);
    int getQueueCount();
    // The domains whose names match pattern (every domain for null); with
    // inUseOnly, those in use (AbstractDomain::inUse).
    DomainList getDomains(const DomainPattern* pattern = nullptr, bool inUseOnly = false);
    // Walks over the domains; the caller holds the registry lock.
    AbstractDomain* nextDomainL(AbstractDomain* after) const;
    AbstractDomain* dbgNextDomainL(AbstractDomain* after) const;

    // Removes every domain whose queues could all be dropped.
    void purge();
    void updateSettings(Ptr<const OvConfig> config);
    QueueTotals::Totals getQueueTotals() const;
    QueueTotals& getTotals(int block) { return _totals[block]; }
    // The recipients queued here are the queued part of budget from now on;
    // called once, before anything is queued.
    void countInto(RecipientBudget& budget);
    Ptr<JobTracker> getJobTracker() const { return _jobTracker; }

    Ptr<LinkedList> pauseQueues(const QueueName& name);
    Ptr<LinkedList> resumeQueues(const QueueName& name);
    void getPauseQueueStats(List<QueueStats>& out, const QueueName& name) const;
    String dbgShowQueuePauseState() const;

    // The pool, schedule and totals block of a queue type; false for a type
    // without a queue class.
    static bool typeResources(int type, WorkerPool*& pool, Schedule*& schedule);

private:
    // The domain of name, counted as in use, or null.
    ConcreteDomain* lookupShared(const StringDsc& name);

    QueueTotals _totals[totalsBlocks];
    Ptr<JobTracker> _jobTracker;
    DomainMap* _domains;
    ConcreteRecipientRouter* _router;
    Ptr<QueuePauseState> _pauseState;
    // Guards the map's structure: shared for lookups, exclusive (under the
    // registry lock) for insertions and removals.
    mutable std::shared_mutex _mapLock;
};

extern Queues gQueues;
