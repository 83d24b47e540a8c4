// One assignment of the imprinting worker on a real imprinting queue, with
// the stand-in multiplexer: the imprinted copy re-enters the queues, failures
// stay queued or bounce by imprinting-errors-permanent, a multiplexer that is
// down leaves a queue event, and old mail is passed on unimprinted.
#include "imprint/VuRevirirerThread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/DeliveryFixture.h"
#include "imprint/ImprintFixture.h"
#include "imprint/WorkerFixture.h"

namespace {

using dlvfix::DeliveryEnv;
using impfix::Multiplexer;
using impfix::txt;

// The text in imprintingQueue is pasted into the imprinting queue's own block as it stands, so
// each setting passed in must end with its own newline, as in "skip-imprinting-after 0\n". An
// empty string leaves that block without settings.
std::string extra(int port, const std::string& imprintingQueue)
{
    return "<gm-imprinter>\naccount-id 11\nimprinter-id 22\nimprinter-password secret\nmultiplexer-port " +
           std::to_string(port) + "\nmultiplexer-timeout 10\n</gm-imprinter>\n"
           "<domain imp.test>\ntype discard\nadd-gm-token yes\n</domain>\n"
           "<domain {vuRevirirer}>\n" + imprintingQueue + "</domain>\n";
}

// Holds plain copies rather than the recipient itself, so a test can still look at them after
// runOnce has returned and its DeliveryEnv is gone.
struct Queued {
    std::string queue;
    std::string address;
    bool imprinted;
};

// Runs one assignment on the imprinting queue after storing a message to
// u@imp.test; what is queued afterwards and the imprinting queue's events.
struct Assignment {
    std::vector<Queued> queued;
    std::vector<std::string> events;
};

// Builds a fresh DeliveryEnv for each call. The message must first sit in the imprinting queue;
// the worker then handles it, and the events and the queued recipients are collected before the
// environment goes away.
Assignment runOnce(int port, const std::string& imprintingQueue, const std::vector<std::string>& lines, int flags = 0)
{
    DeliveryEnv env(extra(port, imprintingQueue));
    dlvfix::StoreOptions o;
    o.lines = lines;
    env.store({"u@imp.test"}, o);
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // Assignment can't do. A missing queue therefore gives an empty result, and the callers' own
    // checks on size or events fail.
    EXPECT_EQ(1, env.queued("{vuRevirirer}"));
    Ptr<EmailQueue> queue = env.queue("{vuRevirirer}");
    Assignment run;
    if (!queue)
        return run;
    VuRevirirerThread worker(nullptr);
    worker.assignWork(queue, flags, nullptr);
    // Runs on the calling thread, so the assignment is over once this returns and the queues can
    // be read without a join.
    worker.work();
    EXPECT_EQ("idle", txt(worker.getState()));
    run.events = impfix::queueEvents("{vuRevirirer}");
    // Takes from every queue and not just the imprinting one, so a copy in the wrong place or a
    // second copy shows up in run.queued.
    takeAllQueued([&](ConcreteEmailQueue* q, Recipient* r) {
        run.queued.push_back({txt(q->getQueueName()), txt(r->address), r->wasGmImprinted()});
    });
    return run;
}

const std::vector<std::string> kPlain = {"Subject: hi", "", "body"};

TEST(VuRevirirerThread, ImprintedCopyGoesToItsDestinationQueue)
{
    Multiplexer mux;
    Assignment run = runOnce(mux.port(), "", kPlain);
    ASSERT_EQ(1u, run.queued.size());
    EXPECT_EQ("imp.test", run.queued[0].queue);
    EXPECT_EQ("u@imp.test", run.queued[0].address);
    EXPECT_TRUE(run.queued[0].imprinted);
    // One event for the recipient rules out a copy that was marked as imprinted without a request,
    // and also a repeated request.
    EXPECT_EQ(1u, mux.events("\"rcpt\": \"u@imp.test\"").size());
}

TEST(VuRevirirerThread, FailuresByPermanence)
{
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string queueSettings;
        std::vector<std::string> lines;
        // True where the failure is transient, so that the message has to remain in the imprinting
        // queue instead of bouncing.
        bool staysQueued;
        const char* event;
    } cases[] = {
        {"kit error, permanent by default", {"--refuse-token", "no"}, "", kPlain, false,
         "Error processing Goodmail token response: token refused: no"},
        {"kit error, transient", {"--refuse-token", "no"}, "imprinting-errors-permanent no\n", kPlain, true,
         "Error processing Goodmail token response: token refused: no"},
        {"Sender header, always permanent", {}, "imprinting-errors-permanent no\n",
         {"Sender: s@x.example", "", "body"}, false,
         "Error: the Sender and X-Sender headers may not be used with Goodmail imprinting"},
        {"oversized packet length, transient", {"--bad-length", "99999999"}, "imprinting-errors-permanent no\n",
         kPlain, true, "Error parsing Goodmail packet header: invalid body length 99999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Multiplexer mux(c.options);
        Assignment run = runOnce(mux.port(), c.queueSettings, c.lines);
        int imprinting = 0, imprinted = 0;
        // Recipients in other queues are no error here, because a bounce can queue a notification
        // to the sender, as the expired case below shows. None of them may be marked as imprinted,
        // though.
        for (const Queued& q : run.queued) {
            imprinting += q.queue == "{vuRevirirer}";
            imprinted += q.imprinted;
        }
        EXPECT_EQ(c.staysQueued ? 1 : 0, imprinting);
        EXPECT_EQ(0, imprinted);
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(c.event, run.events[0]);
    }
}

TEST(VuRevirirerThread, MultiplexerDownLeavesAnEventAndOldMailGoesOn)
{
    impfix::ClosedPort closed;
    const int port = closed.port();
    Assignment held = runOnce(port, "", kPlain);
    ASSERT_EQ(1u, held.queued.size());
    EXPECT_EQ("{vuRevirirer}", held.queued[0].queue);
    // Events of earlier assignments may follow: the newest is first.
    ASSERT_FALSE(held.events.empty());
    // A result of 0 from find means that the event starts with this text; whatever follows it is
    // left open.
    EXPECT_EQ(0u, held.events[0].find("Error connecting to Goodmail multiplexer: ")) << held.events[0];

    // The port is still closed, but an age limit of 0 already makes the new message too old, so it
    // moves on without needing a connection.
    Assignment skipped = runOnce(port, "skip-imprinting-after 0\n", kPlain);
    ASSERT_EQ(1u, skipped.queued.size());
    EXPECT_EQ("imp.test", skipped.queued[0].queue);
    EXPECT_FALSE(skipped.queued[0].imprinted);

    // Expired mail bounces: only the sender's notification is left queued.
    Assignment expired = runOnce(port, "bounce-after 0\n", kPlain);
    ASSERT_EQ(1u, expired.queued.size());
    // The notification about u@imp.test, queued for the sender's domain.
    EXPECT_EQ("x.example", expired.queued[0].queue);
    EXPECT_EQ("u@imp.test", expired.queued[0].address);
}

TEST(VuRevirirerThread, TraceFlagsTurnOnLoggingForOneAssignment)
{
    QueueSettings quiet;
    // Logging data brings connections and messages with it, while the commands flag turns on just
    // those two and the resolution flag none of the three.
    QueueSettings data = VuRevirirerThread::applyTraceFlags(quiet, QueueFlagLogData);
    EXPECT_TRUE(data.logData.value && data.logConnections.value && data.logMessages.value);
    EXPECT_FALSE(data.logMessages.isDefault);
    QueueSettings commands = VuRevirirerThread::applyTraceFlags(quiet, QueueFlagLogCommands);
    EXPECT_TRUE(commands.logConnections.value && commands.logMessages.value);
    EXPECT_FALSE(commands.logData.value);
    QueueSettings other = VuRevirirerThread::applyTraceFlags(quiet, QueueFlagLogResolution);
    EXPECT_FALSE(other.logConnections.value || other.logMessages.value || other.logData.value);
    // applyTraceFlags returns changed settings and leaves its argument alone, so the flags don't
    // stick to the settings they were applied to.
    EXPECT_FALSE(quiet.logConnections.value);
}

}  // namespace
