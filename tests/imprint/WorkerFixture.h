// Helpers of the worker tests: several workers of one kind on one queue at
// once, the check of the recipients they handed back, and the events of a
// queue.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/DeliveryFixture.h"
#include "imprint/ImprintFixture.h"
#include "io/LogFile.h"
#include "queue/QueueStats.h"

namespace impfix {

template <class W>
void runWorkersAtOnce(Ptr<EmailQueue> queue, int count)
{
    std::vector<Ptr<W>> workers;
    for (int i = 0; i < count; ++i)
        workers.push_back(Ptr<W>(new W(nullptr)));
    std::vector<std::thread> threads;
    for (auto& w : workers) {
        w->assignWork(queue, 0, nullptr);
        threads.emplace_back([w] { w->work(); });
    }
    for (auto& t : threads)
        t.join();
}

// Takes every queued recipient and checks that each of the messages'
// recipients is back in the queue of domain exactly once, passing test, and
// that nothing is anywhere else.
inline void expectEachCopiedOnce(const std::string& domain, const std::function<bool(Recipient*)>& test,
                                 int messages)
{
    std::map<std::string, int> copies;
    int elsewhere = 0;
    takeAllQueued([&](ConcreteEmailQueue* q, Recipient* r) {
        if (txt(q->getQueueName()) == domain && test(r))
            ++copies[txt(r->address)];
        else
            ++elsewhere;
    });
    EXPECT_EQ(0, elsewhere);
    EXPECT_EQ(static_cast<size_t>(messages), copies.size());
    for (const auto& entry : copies)
        EXPECT_EQ(1, entry.second) << entry.first;
}

// The events of the queue of domain, newest first.
inline std::vector<std::string> queueEvents(const char* domain)
{
    std::vector<std::string> events;
    Ptr<ConcreteEmailQueue> queue = gQueues.findQueue(StringDsc(domain), StringDsc());
    std::unique_ptr<QueueStats> stats(queue->getStats());
    if (stats->events)
        for (int i = 0; i < stats->events->size(); ++i)
            events.push_back(txt(static_cast<MemLog::Entry*>(stats->events->get(i).get())->_text));
    return events;
}

}  // namespace impfix
