// Shared helpers of the queue tests: messages of a given size with a given
// number of stored recipients, recipients added to lists and queues, and the
// addresses of a list or chain as text.
#pragma once

#include <string>
#include <vector>

#include "config/DomainPattern.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/EmailQueueFactory.h"
#include "queue/Queues.h"
#include "spool/Message.h"
#include "spool/Recipient.h"
#include "util/BinaryTime.h"

inline Ptr<Message> makeMessage(int size, int fileRecipients, const char* originator = "sender@origin.test",
                                const char* file = "00000001")
{
    Ptr<Message> m(new Message());
    m->spoolFile.contentBegin = 100;
    m->spoolFile.contentEnd = 100 + size;
    m->spoolFile.fileRecipients = fileRecipients;
    m->spoolFile.fileName = file;
    m->originator = originator;
    m->entryTime = BinaryTime(1700000000);
    return m;
}

struct RcptSpec {
    const char* address;
    int64_t entry = 1700000000;
    bool report = false;
    bool headers = false;
    const char* jobId = nullptr;
};

inline Recipient* makeRecipient(const Ptr<Message>& m, const RcptSpec& spec)
{
    Recipient* r = new Recipient(m);
    r->address = spec.address;
    r->entryTime = BinaryTime(spec.entry);
    r->isReport = spec.report;
    r->_headersCustomized = spec.headers;
    if (spec.jobId)
        r->defineVariable(StringDsc("*jobId"), StringDsc(spec.jobId));
    return r;
}

// Enters n recipients (x@y.example, with the job id when given) of one
// message of size bytes without a spool file into the queue domain/vmta of
// gQueues; the queue.
inline Ptr<ConcreteEmailQueue> fillQueue(const char* domain, const char* vmta, int n, int size = 1024,
                                         const char* jobId = nullptr)
{
    Ptr<ConcreteEmailQueue> q = gQueues.getQueue(StringDsc(domain), StringDsc(vmta));
    List<Recipient> rcpts;
    Ptr<Message> m = makeMessage(size, n);
    for (int i = 0; i < n; ++i) {
        RcptSpec spec{"x@y.example"};
        spec.jobId = jobId;
        rcpts.Append(makeRecipient(m, spec));
    }
    q->enter(rcpts);
    return q;
}

// Appends recipients of m with the given addresses and defaults.
inline void addRecipients(List<Recipient>& list, const Ptr<Message>& m, std::initializer_list<const char*> addresses,
                          int64_t entry = 1700000000, bool report = false)
{
    for (const char* a : addresses) {
        RcptSpec s{a};
        s.entry = entry;
        s.report = report;
        list.Append(makeRecipient(m, s));
    }
}

inline std::string addressesOf(const List<Recipient>& list)
{
    std::string out;
    for (Recipient* r = list.First(); r; r = list.Next(r)) {
        if (!out.empty())
            out += ",";
        out += r->address.c_str();
    }
    return out;
}

// Groups as "a,b|c" in chain order.
inline std::string groupsOf(const List2<Recipient>& chain)
{
    std::string out;
    for (Recipient* g = chain.First(); g; g = chain.NextGroup(g)) {
        if (!out.empty())
            out += "|";
        Recipient* r = g;
        for (int i = 0; i < List2<Recipient>::GroupCount(g); ++i) {
            if (i)
                out += ",";
            out += r->address.c_str();
            r = static_cast<Recipient*>(static_cast<Item*>(r)->_linkNext);
        }
    }
    return out;
}

// Takes every recipient out of q group by group, counted out of its totals;
// each(r) sees every recipient before its group is dropped.
template <class Each>
void takeAllOf(ConcreteEmailQueue* q, Each&& each)
{
    List2<Recipient> all;
    q->getAll(all);
    for (;;) {
        List<Recipient> group;
        if (!all.UnlinkFirst(group))
            break;
        for (Recipient* r = group.First(); r; r = group.Next(r))
            each(r);
        q->deductRemoved(group);
        group.Drop();
    }
}

inline void takeAllOf(ConcreteEmailQueue* q)
{
    takeAllOf(q, [](Recipient*) {});
}

// Enters rcpts into q and takes its first group back out, as a delivery
// that ends at once: recipients entering and leaving beside other work.
inline void enterAndTakeOne(ConcreteEmailQueue* q, List<Recipient>& rcpts)
{
    q->enter(rcpts);
    List<Recipient> taken;
    if (q->get(taken, false, 1)) {
        q->deductRemoved(taken);
        taken.Drop();
    }
}

// takeAllOf over every queue of gQueues; each(q, r).
template <class Each>
void takeAllQueued(Each&& each)
{
    Ptr<LinkedList> queues = gQueues.getQueueList(DomainPattern(SSTR("*")), SSTR("*"));
    for (int i = 0; i < queues->size(); ++i) {
        ConcreteEmailQueue* q = static_cast<ConcreteEmailQueue*>(static_cast<EmailQueue*>(queues->get(i).get()));
        takeAllOf(q, [&](Recipient* r) { each(q, r); });
    }
}

// While it lives, making the queue of one domain raises an AssertionError:
// an Error in the middle of Queues::enter. Other queues are made as before.
class FaultyQueueFactory : public EmailQueueFactory {
public:
    explicit FaultyQueueFactory(const char* domain) : _domain(domain), _previous(EmailQueueFactory::get())
    {
        install(this);
    }
    ~FaultyQueueFactory() override { install(_previous); }
    FaultyQueueFactory(const FaultyQueueFactory&) = delete;
    FaultyQueueFactory& operator=(const FaultyQueueFactory&) = delete;

    Ptr<ConcreteEmailQueue> newQueue(AbstractDomain& domain, const StringDsc& vmta, const QueueSettings& settings,
                                     QueueTotals& totals, WorkerPool* pool, Schedule& schedule,
                                     Ptr<EmailNotifier> notifier, Ptr<TraceSink> trace, Ptr<Object> timer) override
    {
        OV_ASSERT_MSG(!domain.getName().equals(StringDsc(_domain)), "queue of %s", _domain);
        if (!_previous)
            return nullptr;
        return _previous->newQueue(domain, vmta, settings, totals, pool, schedule, notifier, trace, timer);
    }

private:
    const char* _domain;
    EmailQueueFactory* _previous;
};
