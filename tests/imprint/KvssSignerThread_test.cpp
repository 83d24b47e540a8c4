// One assignment of the signing worker on a real signing queue, with the
// stand-in server: the signed copy re-enters the queues and goes to its
// destination, header problems bounce with 5.3.0, a stall keeps the
// recipient queued, a failed message gets a new session for the next,
// and a server that is down leaves a queue event.
#include "imprint/KvssSignerThread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/MtaInfo.h"
#include "delivery/DeliveryFixture.h"
#include "imprint/ImprintFixture.h"
#include "imprint/WorkerFixture.h"

namespace {

using dlvfix::DeliveryEnv;
using impfix::KvssServer;
using impfix::txt;
using Lines = std::vector<std::string>;

// Runs the signing worker for one assignment on the {kvssSigner} queue and judges it by what it
// leaves behind: the items in the queues, the events of the signing queue and the lines the
// scripted server received. runOnce builds the environment, stores the mail, runs the worker and
// returns plain copies, so the checks can go on after the environment is gone. The server or
// closed port has to exist first, because its port number is written into the configuration. The
// last two tests call the worker's static helpers without a queue.
std::string extra(int port, const std::string& signingQueue, int timeout = 10)
{
    // The signingQueue text goes into the {kvssSigner} block as it stands, so it has to end each
    // setting with a line break, as "bounce-after 0\n" does; "" leaves the block empty. The key
    // and entity are fixed here, which is why the transcripts below open with KVKk3y and KVEent.
    return "<kvss>\nport " + std::to_string(port) + "\ntimeout " + std::to_string(timeout) +
           "\nauth-key k3y\nauth-entity ent\n</kvss>\n"
           "<domain sig.test>\ntype discard\nkvss-sign yes\n</domain>\n"
           "<domain {kvssSigner}>\n" + signingQueue + "</domain>\n";
}

// One item found in a queue after the run, copied into strings so that it does not depend on the
// Recipient it came from.
struct Queued {
    std::string queue;
    std::string address;
    bool isSigned;
    bool report;
    std::string status;  // of a report: its status and diagnostic
};

// Both lists stay empty when the signing queue is not found, so callers check the size before they
// index.
struct Assignment {
    std::vector<Queued> queued;
    std::vector<std::string> events;
};

const Lines kGood = {"From: Sender <S@X.example>", "To: u@sig.test", "Date: Mon, 1 Jan 2024 10:00:00 +0000",
                     "Subject: hi", "X-KVSS-Signature: stale", "", "body"};
const Lines kNoFrom = {"To: u@sig.test", "Date: Mon, 1 Jan 2024 10:00:00 +0000", "", "body"};

// Stores one message per entry of messages to u@sig.test (all of them first),
// then runs one assignment on the signing queue.
Assignment runOnce(int port, const std::string& signingQueue, const std::vector<Lines>& messages, int timeout = 10)
{
    DeliveryEnv env(extra(port, signingQueue, timeout));
    for (const Lines& lines : messages) {
        dlvfix::StoreOptions o;
        o.lines = lines;
        env.store({"u@sig.test"}, o);
    }
    EXPECT_EQ(static_cast<int>(messages.size()), env.queued("{kvssSigner}"));
    Ptr<EmailQueue> queue = env.queue("{kvssSigner}");
    Assignment run;
    // The fatal ASSERT macros return without a value and cannot be used in a function that returns
    // an Assignment. The empty result makes the caller's own size check fail instead.
    if (!queue)
        return run;
    EXPECT_EQ(QueueSettings::TYPE_KVSS_SIGNER, queue->getQueueSettings().type.value);
    KvssSignerThread worker(nullptr);
    // The worker needs its queue before work() is called. The call is made directly from the test,
    // so the queues and events can be read once it returns.
    worker.assignWork(queue, 0, nullptr);
    worker.work();
    EXPECT_EQ("idle", txt(worker.getState()));
    run.events = impfix::queueEvents("{kvssSigner}");
    takeAllQueued([&](ConcreteEmailQueue* q, Recipient* r) {
        Queued item{txt(q->getQueueName()), txt(r->address), r->wasKvssSigned(), r->isReport, ""};
        // Report data is read only from a report; for other recipients the status stays "".
        if (r->isReport)
            item.status = txt(r->reportData().formatStatus()) + " " + txt(r->reportData().diag);
        run.queued.push_back(item);
    });
    return run;
}

TEST(KvssSignerThread, SignedCopyGoesToItsDestinationQueue)
{
    KvssServer server({"--key", "k3y", "--entity", "ent"});
    Assignment run = runOnce(server.port(), "", {kGood});
    ASSERT_EQ(1u, run.queued.size());
    EXPECT_EQ("sig.test", run.queued[0].queue);
    EXPECT_EQ("u@sig.test", run.queued[0].address);
    EXPECT_TRUE(run.queued[0].isSigned);
    EXPECT_EQ((Lines{"CMDLIST", "KVKk3y", "KVEent", "As@x.example", "DMon, 1 Jan 2024 10:00:00 +0000",
                     "RSu@sig.test", "Shi", "C" + txt(KvssSignerThread::clientText()), ".F", "QUIT"}),
              server.transcript());
    EXPECT_TRUE(run.events.empty());
}

// A missing From and a refused A both bounce, the latter although the signer's exception for it is
// not permanent (see KvssSigner_test). A time-out says nothing about the message, so the recipient
// stays in the signing queue, unsigned.
TEST(KvssSignerThread, FailedMessagesByCause)
{
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::vector<Lines> messages;
        int timeout;
        bool staysQueued;
        std::string status;  // of the bounce; "" when it stays queued
        std::string event;   // "<server>" stands for 127.0.0.1:port
    } cases[] = {
        {"no From", {}, {kNoFrom}, 10, false,
         "5.3.0 (KVSS signing error) x-orvn;From header missing, but required for KVSS signing",
         "From header missing, but required for KVSS signing"},
        {"A refused with 605", {"--answer", "A=-ERR 605 no"}, {kGood}, 10, false,
         "5.3.0 (KVSS signing error) x-orvn;KVSS server <server> replied with \"-ERR 605 no\" to \"As@x.example\"",
         "KVSS server <server> replied with \"-ERR 605 no\" to \"As@x.example\""},
        {"time-out waiting for the answer", {"--stall", ".F"}, {kGood}, 1, true, "", "Timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvssServer server(c.options);
        Assignment run = runOnce(server.port(), "", c.messages, c.timeout);
        ASSERT_EQ(1u, run.queued.size());
        const Queued& q = run.queued[0];
        EXPECT_FALSE(q.isSigned);
        if (c.staysQueued) {
            EXPECT_EQ("{kvssSigner}", q.queue);
            EXPECT_FALSE(q.report);
        } else {
            // Only the notification to the sender is left.
            EXPECT_EQ("x.example", q.queue);
            EXPECT_TRUE(q.report);
            EXPECT_EQ(server.withAddress(c.status), q.status);
        }
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(server.withAddress(c.event), run.events[0]);
    }
}

// The faulty message is stored first so that a good one is still waiting when it fails. Results
// are counted rather than indexed, so the order in which the queues are visited does not matter.
TEST(KvssSignerThread, NextMessageAfterAFailureUsesANewSession)
{
    KvssServer server;
    Assignment run = runOnce(server.port(), "", {kNoFrom, kGood});
    int signedCopies = 0, reports = 0;
    for (const Queued& q : run.queued) {
        signedCopies += q.isSigned && q.queue == "sig.test";
        reports += q.report;
    }
    EXPECT_EQ(1, signedCopies);
    EXPECT_EQ(1, reports);
    // The failed message left the first session, which was closed.
    EXPECT_EQ(2u, server.connections());
    // The missing From is noticed before any command for the message is sent, so the first session
    // holds only its opening and QUIT.
    EXPECT_EQ((Lines{"CMDLIST", "KVKk3y", "KVEent", "QUIT"}), server.transcript(1));
    const Lines second = server.transcript(2);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(".F", second[second.size() - 2]);
    EXPECT_EQ("QUIT", second.back());

    // The last message fails: no new session; the old one says QUIT.
    KvssServer last;
    runOnce(last.port(), "", {kNoFrom});
    EXPECT_EQ(1u, last.connections());
    EXPECT_EQ((Lines{"CMDLIST", "KVKk3y", "KVEent", "QUIT"}), last.transcript(1));
}

// Mail is normally held when no connection can be made. With "bounce-after 0" it has expired at
// the first attempt, and the same failure bounces it with 4.3.0, not the 5.3.0 of a message at
// fault.
TEST(KvssSignerThread, ServerDownLeavesAnEventAndBouncesOnlyExpiredMail)
{
    impfix::ClosedPort closed;
    Assignment held = runOnce(closed.port(), "", {kGood});
    ASSERT_EQ(1u, held.queued.size());
    EXPECT_EQ("{kvssSigner}", held.queued[0].queue);
    ASSERT_FALSE(held.events.empty());
    EXPECT_EQ(0u, held.events[0].find("Error connecting to KVSS: ")) << held.events[0];

    Assignment expired = runOnce(closed.port(), "bounce-after 0\n", {kGood});
    ASSERT_EQ(1u, expired.queued.size());
    EXPECT_EQ("x.example", expired.queued[0].queue);
    EXPECT_EQ(0u, expired.queued[0].status.find("4.3.0 (KVSS signing error) ")) << expired.queued[0].status;
}

// Nothing is stored, so the transcript shows the opening followed directly by QUIT.
TEST(KvssSignerThread, EmptyQueueStillOpensAndClosesASession)
{
    KvssServer server;
    DeliveryEnv env(extra(server.port(), ""));
    Ptr<EmailQueue> queue = gQueues.getQueue(SSTR("{kvssSigner}"), StringDsc());
    KvssSignerThread worker(nullptr);
    worker.assignWork(queue, 0, nullptr);
    worker.work();
    EXPECT_EQ((Lines{"CMDLIST", "KVKk3y", "KVEent", "QUIT"}), server.transcript());
}

// The flags are applied to a copy, so the queue's own settings stay as they were, as the last
// check shows. Data logging brings message logging with it, whether it comes from the flag or from
// the settings; the command flag alone turns on neither.
TEST(KvssSignerThread, TraceFlagsTurnOnLoggingForOneAssignment)
{
    QueueSettings quiet;
    QueueSettings data = KvssSignerThread::applyTraceFlags(quiet, QueueFlagLogData);
    EXPECT_TRUE(data.logData.value && data.logMessages.value);
    EXPECT_FALSE(data.logMessages.isDefault);
    QueueSettings commands = KvssSignerThread::applyTraceFlags(quiet, QueueFlagLogCommands);
    EXPECT_FALSE(commands.logData.value || commands.logMessages.value);
    QueueSettings fromSettings = quiet;
    fromSettings.logData.set(true);
    EXPECT_TRUE(KvssSignerThread::applyTraceFlags(fromSettings, 0).logMessages.value);
    EXPECT_FALSE(quiet.logMessages.value);
}

// The transcript test above compares the C line with clientText() itself, so only this test pins
// the actual words.
TEST(KvssSignerThread, ClientTextCarriesTheVersion)
{
    EXPECT_EQ("Oravane v" + std::string(gOvVersionText), txt(KvssSignerThread::clientText()));
}

}  // namespace
