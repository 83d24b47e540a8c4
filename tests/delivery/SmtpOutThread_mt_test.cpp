// Interrupting an SMTP-out worker while message content is on the wire: the
// interruption waits for the message boundary unless the queue allows
// cancelling the transfer; once the end of the data has gone out it always
// waits for the reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "delivery/DeliveryFixture.h"
#include "delivery/SmtpClientPeers.h"
#include "delivery/SmtpOutThread.h"
#include "runtime/WorkerPool.h"
#include "runtime/WorkerTestSupport.h"

namespace {

const char* const kConfig =
    "<domain defer.test>\nallow-cancel-during-transfer no\n</domain>\n"
    "<domain cancel.test>\nallow-cancel-during-transfer yes\n</domain>\n"
    "<domain preempt.test>\nallow-priority-interruption-during-transfer no\n</domain>\n"
    "<domain preemptok.test>\nallow-priority-interruption-during-transfer yes\n</domain>\n";

template <class Predicate>
bool waitFor(Predicate p, int ms = 20000)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (p())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p();
}

// Large enough that the client blocks in the content while the peer does
// not read.
dlvfix::StoreOptions bigMessage()
{
    dlvfix::StoreOptions o;
    o.lines = {"Subject: big", ""};
    std::string line(99, 'x');
    for (int i = 0; i < 60000; ++i)
        o.lines.push_back(line);
    return o;
}

struct Case {
    const char* domain;
    bool preempt;        // interruptForHigherPriorityWork instead of interrupt
    bool deferred;       // the first message completes
    bool afterDot = false;   // interrupted once the peer has the whole message
};

void run(const Case& c)
{
    SCOPED_TRACE(c.domain);
    dlvfix::DeliveryEnv env(kConfig);
    ASSERT_TRUE(env.started) << env.spool.error;
    std::string a = std::string("a@") + c.domain, b = std::string("b@") + c.domain;
    env.store({a.c_str()}, bigMessage());
    env.store({b.c_str()});
    std::atomic<bool> release{false};
    std::atomic<bool> dotSeen{false};
    std::atomic<int> dataCommands{0};
    smtpclient::ScriptPeer peer([&](smtpclient::ScriptPeer::Conn& conn) {
        conn.send("220 peer ready\r\n");
        for (;;) {
            std::string l = conn.line();
            if (conn.eof())
                return;
            if (l == "DATA") {
                ++dataCommands;
                conn.send("354 go\r\n");
                if (c.afterDot) {
                    conn.until(".");
                    dotSeen = true;
                }
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!c.afterDot)
                    conn.until(".");
                if (conn.eof())
                    return;
                conn.send("250 2.0.0 taken\r\n");
            } else if (l == "QUIT") {
                conn.send("221 bye\r\n");
                return;
            } else {
                conn.send("250 ok\r\n");
            }
        }
    });
    Ptr<MailhostList> hosts(new MailhostList());
    Mailhost* h = new Mailhost(10, SSTR("peer.test"), peer.port());
    h->addAddress(IpAddress(SSTR("127.0.0.1")));
    hosts->Append(h);

    WorkerPool pool(&SmtpOutThread::New, OvThreads::getThreadGroup(), Ptr<TraceSink>(new LockedSink()));
    pool.setMaximum(1);
    Ptr<Worker> w = pool.getIdleWorker(true);
    ASSERT_TRUE(w);
    Ptr<SmtpOutThread> worker(w);
    worker->assignWork(env.queue(c.domain), 0, Ptr<Object const>(hosts));
    ASSERT_TRUE(waitFor([&] { return c.afterDot ? dotSeen.load() : worker->getSender().inContent(); }));
    if (c.preempt)
        worker->interruptForHigherPriorityWork();
    else
        worker->interrupt();
    EXPECT_EQ(c.deferred, worker->isInterruptionPending());
    release = true;
    ASSERT_TRUE(waitFor([&] { return pool.getIdleWorkers() == 1 && pool.getStats().active == 0; }));
    peer.join();
    EXPECT_EQ(1, dataCommands.load());
    // Deferred: the big message went out and the worker stopped before the
    // next one. At once: neither went out.
    EXPECT_EQ(c.deferred ? 1 : 2, env.queued(c.domain));
    EXPECT_FALSE(worker->isInterruptionPending());
    pool.shutdown();
}

TEST(SmtpOutThreadInterruptionTest, ContentTransferAndInterruptions)
{
    run({"defer.test", false, true});
    run({"cancel.test", false, false});
    run({"preempt.test", true, true});
    // After the final dot: whatever the queue allows, the reply is awaited
    // and the message committed; the second one is not sent.
    run({"cancel.test", false, true, true});
    run({"preemptok.test", true, true, true});
}

}  // namespace
