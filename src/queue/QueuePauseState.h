// The record of the operators' pause and resume commands by queue name, kept
// apart from the queues so that a queue made later starts in the state the
// commands left for its name. Each operation runs under the record's own
// monitor and takes no other lock.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"
#include "queue/QueueName.h"
#include "queue/QueueStats.h"
#include "util/StringMap.h"

class QueuePauseState : public Object {
public:
    // A rule for all domains with a set of exception domains.
    class Strategy : public Object {
    public:
        Strategy() : _domains(new StringSet()) {}
        virtual void pause(const StringDsc& domain) = 0;
        virtual void resume(const StringDsc& domain) = 0;
        virtual bool isPaused(const StringDsc& domain) const = 0;
        virtual Ptr<Strategy> clone() const = 0;
        const Ptr<StringSet>& exceptions() const { return _domains; }

    protected:
        void removeDomain(const StringDsc& domain);
        Ptr<StringSet> _domains;
    };

    // Everything resumed except the domains of the set.
    class AllResumedStrategy : public Strategy {
    public:
        void pause(const StringDsc& domain) override { _domains->add(domain); }
        void resume(const StringDsc& domain) override { removeDomain(domain); }
        bool isPaused(const StringDsc& domain) const override { return _domains->contains(domain); }
        Ptr<Strategy> clone() const override;
    };

    // Everything paused except the domains of the set.
    class AllPausedStrategy : public Strategy {
    public:
        void pause(const StringDsc& domain) override { removeDomain(domain); }
        void resume(const StringDsc& domain) override { _domains->add(domain); }
        bool isPaused(const StringDsc& domain) const override { return !_domains->contains(domain); }
        Ptr<Strategy> clone() const override;
    };

    class DomainStates : public Object {
    public:
        explicit DomainStates(const Ptr<Strategy>& strategy) : _strategy(strategy) {}
        Ptr<Strategy> _strategy;
    };

    QueuePauseState();

    void pause(const QueueName& name);
    void resume(const QueueName& name);
    bool isPaused(const QueueName& name) const;
    // Appends one record (recipients -1) per name that name selects.
    void getQueueStats(List<QueueStats>& stats, const QueueName& name) const;
    void getQueueStatsForVmta(List<QueueStats>& stats, const QueueName& name, const CString& vmta) const;
    QueueStats* newStats(const CString& domain, const CString& vmta) const;
    String dbgToString() const;

private:
    void record(const QueueName& name, bool pause);
    Ptr<DomainStates> statesOf(const StringDsc& vmta) const;

    Ptr<StringMap> _vmtas;
};
