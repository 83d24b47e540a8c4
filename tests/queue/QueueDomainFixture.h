// A domain for queue tests: it makes ConcreteEmailQueues with per-vmta
// settings, a recording notifier and trace sink, and its own job tracker;
// the fixture of one such domain.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lang/StringObject.h"
#include "queue/AbstractDomain.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/Schedule.h"

// Keeps each notice as one line of text, "to,to|subject|body", instead of sending it. The mutex
// lets notify and taken run on different threads; read notices directly only when no other thread
// can be notifying.
class RecordingNotifier : public EmailNotifier {
public:
    void notify(Ptr<LinkedList> addresses, const StringDsc& subject, const StringDsc& body) override
    {
        // Runs before the lock is taken and before anything is recorded, so a failWith that throws
        // leaves no notice behind, while one that returns lets the notice through.
        if (failWith)
            failWith();
        std::lock_guard<std::mutex> g(_lock);
        std::string to;
        Ptr<ListIterator> it = addresses->iterator();
        while (it->hasNext()) {
            if (!to.empty())
                to += ",";
            to += static_cast<StringObject*>(it->next().get())->c_str();
        }
        notices.push_back(to + "|" + std::string(subject.pointer, subject.length) + "|"
                          + std::string(body.pointer, body.length));
    }
    // Returns a copy and clears nothing, so a second call gives the earlier notices again.
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> g(_lock);
        return notices;
    }
    std::function<void()> failWith;
    std::vector<std::string> notices;

private:
    std::mutex _lock;
};

class RecordingTrace : public TraceSink {
public:
    void writeLines(const StringDsc& text) override
    {
        std::lock_guard<std::mutex> g(_lock);
        lines.push_back(std::string(text.pointer, text.length));
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> g(_lock);
        return lines;
    }
    std::vector<std::string> lines;

private:
    std::mutex _lock;
};

// newQueue looks up the settings of the vmta, then hands them to maker if one is set, otherwise to
// make. The schedule and totals are kept by reference and must outlive the domain.
class TestDomain : public AbstractDomain {
public:
    // Makes the queue of a vmta; the default makes a ConcreteEmailQueue.
    using Maker = std::function<Ptr<EmailQueue>(TestDomain&, const StringDsc&, const QueueSettings&)>;

    TestDomain(const char* name, Schedule& schedule, QueueTotals& totals, WorkerPool* pool = nullptr,
               Ptr<Object> timer = Ptr<Object>())
        : AbstractDomain(StringDsc(name)), schedule_(schedule), totals_(totals), pool_(pool), timer_(timer),
          jobs(new JobTracker()), notifier(new RecordingNotifier()), trace(new RecordingTrace())
    {
    }

    Ptr<EmailQueue> newQueue(const StringDsc& vmta) override
    {
        QueueSettings s = settingsFor(vmta);
        if (maker)
            return maker(*this, vmta, s);
        return Ptr<EmailQueue>(make(vmta, s));
    }
    // Returns a bare pointer that nothing owns yet; newQueue puts it in a Ptr, and a maker that
    // calls make has to do the same.
    ConcreteEmailQueue* make(const StringDsc& vmta, const QueueSettings& s)
    {
        return new ConcreteEmailQueue(*this, vmta, s, totals_, pool_, schedule_, Ptr<EmailNotifier>(notifier),
                                      Ptr<TraceSink>(trace), timer_);
    }
    Ptr<JobTracker> getJobTracker() override { return jobs; }

    QueueSettings settingsFor(const StringDsc& vmta)
    {
        std::string key(vmta.pointer, vmta.length);
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF. A vmta "MTA-1" thus finds the settings stored under "mta-1", and one
        // without an entry gets base.
        for (char& c : key)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        auto it = settings.find(key);
        return it == settings.end() ? base : it->second;
    }
    Ptr<ConcreteEmailQueue> queue(const char* vmta)
    {
        return Ptr<ConcreteEmailQueue>(getQueue(StringDsc(vmta)));
    }

    Schedule& schedule_;
    QueueTotals& totals_;
    WorkerPool* pool_;
    Ptr<Object> timer_;
    Ptr<JobTracker> jobs;
    Ptr<RecordingNotifier> notifier;
    Ptr<RecordingTrace> trace;
    QueueSettings base;
    std::map<std::string, QueueSettings> settings;   // by lower-case vmta
    Maker maker;
};

// One domain with its schedule and totals.
class QueueTest : public ::testing::Test {
protected:
    QueueTest() : schedule(SSTR("Test")), domain("dest.test", schedule, totals) {}
    // The body runs before any member is destroyed, so the schedule is emptied while the domain
    // and totals still exist.
    ~QueueTest() override { schedule.clear(); }

    Schedule schedule;
    QueueTotals totals;
    // Declared last, so it is destroyed before the schedule and totals it refers to.
    TestDomain domain;
};
