// The SMTP-out worker: a pooled worker delivers a queue to a real server,
// reply rules move the queue into backoff and past the mail host, the
// logging switches follow the settings and the work's flags, stops by queue
// name match as specified, and the MX connection limits can be shown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "acct/AcctFixture.h"
#include "acct/CsvRegistry.h"
#include "config/SmtpOutPermits.h"
#include "delivery/DeliveryFixture.h"
#include "delivery/SmtpClientPeers.h"
#include "delivery/SmtpOutThread.h"
#include "queue/Schedule.h"
#include "net/TlsTestPeers.h"
#include "runtime/WorkerPool.h"
#include "runtime/WorkerTestSupport.h"
#include "runtime/ov.h"
#include "util/DebugCmd.h"

namespace {

// Runs SMTP-out workers against local servers, or against a port where none listens, and checks
// what remains of the queue. DeliveryEnv loads this configuration, with one domain for each
// behaviour, and stores the messages. PoolEnv::run then gives a pooled worker the queue, the flags
// and a host list and waits until it is idle, after which the tests compare queued recipients,
// files the server wrote, log lines and queue events. Some tests assign work to an SmtpOutThread
// without a pool and look at its state. The queues and the SMTP schedule are global, so entries
// can outlast a test.
const char* const kConfig =
    "<smtp-pattern-list sp>\n"
    "reply /mailbox busy/ mode=backoff\n"
    "reply /mailbox busy/ skip-mx\n"
    "</smtp-pattern-list>\n"
    "<domain smtp.test>\nmax-msg-per-connection 2\n</domain>\n"
    "<domain rules.test>\nsmtp-pattern-list sp\n</domain>\n"
    "<domain checked.test>\ncheck-mfrom-outbound yes\n</domain>\n"
    "<domain tls.test>\nuse-starttls yes\nrequire-starttls no\n</domain>\n"
    "<domain verified.test>\nuse-starttls yes\nrequire-starttls no\nverify-starttls-peer yes\n</domain>\n"
    "<domain failing.test>\nretry-after 7m\n</domain>\n";

// The time values at the edge of what an int of milliseconds holds, and the
// largest the configuration takes.
const char* const kEdgeTimes[] = {"2147483s", "2147484s", "25d", "2147483647s"};

// Every time-out of the SMTP-out worker set to one value, in a domain named
// after it.
std::string edgeTimeDomains()
{
    std::string text;
    // An int holds up to 2147483647 ms. 2147483s is 2147483000 ms and fits, 2147484s is 353 ms too
    // much, and 25d is 2160000000 ms. The value is also part of the domain name: "25d" gives
    // t25d.test.
    for (const char* value : kEdgeTimes) {
        text += std::string("<domain t") + value + ".test>\n";
        for (const char* name : {"connect-timeout", "smtp-greeting-timeout", "data-send-timeout",
                                 "smtp-data-termination-timeout", "smtp-default-timeout"})
            text += std::string(name) + " " + value + "\n";
        text += "</domain>\n";
    }
    return text;
}

// A real queue whose name cannot be read: the worker fails before its
// first step.
class NamelessQueue : public EmailQueue {
public:
    // Keeps a reference to the real queue for as long as the worker holds the wrapper.
    explicit NamelessQueue(Ptr<EmailQueue> real) : _real(real) {}
    // The one call that does not reach the real queue. Its text is looked for in the trace sink
    // later.
    String getQueueName() const override { throw RuntimeException(SSTR("queue name unavailable")); }

    // From here on the calls are passed through, so whatever the worker does to give the queue
    // back shows in the real queue's counts and schedule.
    void enter(List<Recipient>& rcpts) override { _real->enter(rcpts); }
    void checkMsgRate() override { _real->checkMsgRate(); }
    void updateMsgRate() override { _real->updateMsgRate(); }
    void updateConnectRate() override { _real->updateConnectRate(); }
    bool get(List<Recipient>& rcpts, bool verp, int max) override { return _real->get(rcpts, verp, max); }
    void putBackForRetry(List2<Recipient>& groups) override { _real->putBackForRetry(groups); }
    void getAllOld(List2<Recipient>& old, const BinaryTime& cutoff) override { _real->getAllOld(old, cutoff); }
    void getAll(List2<Recipient>& rcpts) override { _real->getAll(rcpts); }
    void getAllMatching(List2<Recipient>& rcpts, const RecipientFilter& f) override
    {
        _real->getAllMatching(rcpts, f);
    }
    void updateRemoved(const List<Recipient>& removed) override { _real->updateRemoved(removed); }
    bool isEmpty() const override { return _real->isEmpty(); }
    void schedule(const BinaryTime& time, int flags) override { _real->schedule(time, flags); }
    QueueSettings getQueueSettings() const override { return _real->getQueueSettings(); }
    String getVirtualMta() const override { return _real->getVirtualMta(); }
    void signalError(const StringDsc& text) override { _real->signalError(text); }
    void startDelivery(int flags) override { _real->startDelivery(flags); }
    void signalDlvBegin() override { _real->signalDlvBegin(); }
    void signalEmailDelivered() override { _real->signalEmailDelivered(); }
    void signalWorkerInterrupted() override { _real->signalWorkerInterrupted(); }
    void signalDlvEnd() override { _real->signalDlvEnd(); }
    void setBackoff(bool backoff, const CString& reason) override { _real->setBackoff(backoff, reason); }

private:
    Ptr<EmailQueue> _real;
};

// The host carries its address already, so no lookup is needed to reach the local server. The name
// peer.test turns up in the accounting record.
Ptr<MailhostList const> peerHost(int port)
{
    Ptr<MailhostList> list(new MailhostList());
    Mailhost* h = new Mailhost(10, SSTR("peer.test"), port);
    h->addAddress(IpAddress(SSTR("127.0.0.1")));
    list->Append(h);
    return list;
}

// Polls 400 times at 25 ms, about 10 seconds, and then looks once more in case the condition came
// true during the last sleep. It returns false on a time-out, so callers have to check the result.
template <class Predicate>
bool waitFor(Predicate p)
{
    for (int i = 0; i < 400; ++i) {
        if (p())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return p();
}

struct PoolEnv {
    // The LockedSink collects the workers' trace lines, which some tests read back through
    // getTraceSink().
    PoolEnv() : pool(&SmtpOutThread::New, OvThreads::getThreadGroup(), Ptr<TraceSink>(new LockedSink()))
    {
        pool.setMaximum(2);
    }
    // Tests that read the log or join the server afterwards put the environment in a block of its
    // own, so that the pool is shut down by then.
    ~PoolEnv() { pool.shutdown(); }
    // Runs one work on a pooled worker and waits until the worker is idle
    // again.
    Ptr<Worker> run(Ptr<EmailQueue> queue, int flags, Ptr<MailhostList const> hosts)
    {
        Ptr<Worker> worker = pool.getIdleWorker(true);
        EXPECT_TRUE(worker);
        // EXPECT_TRUE does not leave the function, and ASSERT cannot be used in one that returns a
        // value, so a null worker is returned here before it is used.
        if (!worker)
            return worker;
        Ptr<QueueWorker>(worker)->assignWork(queue, flags, Ptr<Object const>(hosts));
        // Waits for exactly one idle worker and none active. That fits runs made one after another
        // on the same pool, which reuse the worker; a second worker left idle would make this time
        // out.
        EXPECT_TRUE(waitFor([&] { return pool.getIdleWorkers() == 1 && pool.getStats().active == 0; }));
        return worker;
    }
    WorkerPool pool;
};

TEST(SmtpOutThreadTest, APooledWorkerDeliversTheQueueToTheServer)
{
    dlvfix::DeliveryEnv env(kConfig);
    ASSERT_TRUE(env.started) << env.spool.error;
    // Three messages with max-msg-per-connection 2 cannot all go over one connection, so the
    // worker has to connect again to empty the queue.
    for (const char* to : {"a@smtp.test", "b@smtp.test", "c@smtp.test"})
        env.store({to});
    ASSERT_EQ(3, env.queued("smtp.test"));
    smtpclient::PythonPeer peer({});
    MainLogCapture log;
    {
        PoolEnv pool;
        // The flag turns on command logging for this work, without which the QUIT line looked for
        // at the end would not be expected.
        Ptr<Worker> worker = pool.run(env.queue("smtp.test"), QueueFlagLogCommands, peerHost(peer.port()));
        EXPECT_EQ(0, env.queued("smtp.test"));
        EXPECT_EQ(3u, peer.dir.files(".eml").size());
        // A preemption that comes after the work has ended does not strike
        // the worker's next work.
        worker->interruptForHigherPriorityWork();
        env.store({"d@smtp.test"});
        // Getting the same worker back matters: it shows that the late preemption was aimed at the
        // very worker that now delivers the fourth message.
        EXPECT_EQ(worker.get(), pool.run(env.queue("smtp.test"), 0, peerHost(peer.port())).get());
    }
    EXPECT_EQ(0, env.queued("smtp.test"));
    EXPECT_EQ(4u, peer.dir.files(".eml").size());
    std::vector<std::string> lines = log.lines();
    // Matches a line by its start "(out " and its end, because the part between them differs from
    // run to run. The size test comes first so that the subtraction cannot wrap round on a line
    // shorter than the tail.
    auto has = [&lines](const std::string& tail) {
        for (const std::string& l : lines)
            if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0 &&
                l.rfind("(out ", 0) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(has(")starting smtp.test"));
    EXPECT_TRUE(has(")done smtp.test"));
    EXPECT_TRUE(has(")<<< QUIT"));
}

TEST(SmtpOutThreadTest, TimeOutsUpToTheLargestTimeValueDeliver)
{
    dlvfix::DeliveryEnv env(kConfig + edgeTimeDomains());
    ASSERT_TRUE(env.started) << env.spool.error;
    smtpclient::PythonPeer peer({});
    // The domains share one server, whose files add up: 1 after the first value, 4 after the last.
    size_t sent = 0;
    PoolEnv pool;
    for (const char* value : kEdgeTimes) {
        SCOPED_TRACE(value);
        const std::string domain = std::string("t") + value + ".test";
        const std::string to = "a@" + domain;
        env.store({to.c_str()});
        pool.run(env.queue(domain.c_str()), 0, peerHost(peer.port()));
        EXPECT_EQ(0, env.queued(domain.c_str()));
        EXPECT_EQ(++sent, peer.dir.files(".eml").size());
    }
    // A line in the sink means that a worker reported an error, so each one fails the test and is
    // shown with its text.
    for (const std::string& line : static_cast<LockedSink*>(pool.pool.getTraceSink().get())->lines())
        ADD_FAILURE() << line;
}

TEST(SmtpOutThreadTest, AWorkThatFailsBeforeItsFirstStepGivesItsQueueBack)
{
    dlvfix::DeliveryEnv env(kConfig);
    ASSERT_TRUE(env.started) << env.spool.error;
    env.store({"a@failing.test"});
    // The real queue is needed beside the wrapper, both to be wrapped and to have its counts read
    // afterwards.
    Ptr<ConcreteEmailQueue> real = gQueues.findQueue(SSTR("failing.test"), StringDsc());
    ASSERT_TRUE(real);
    // Removes what earlier tests scheduled, so that an entry found below comes from this run.
    gSmtpSchedule.clear();
    // Taken before the run, so the retry time, set later, cannot lie less than the full 7 minutes
    // after it.
    const BinaryTime started = BinaryTime::now();
    PoolEnv pool;
    Ptr<Worker> worker = pool.run(Ptr<EmailQueue>(new NamelessQueue(Ptr<EmailQueue>(real.get()))), 0,
                                  peerHost(smtpclient::freePort()));
    std::vector<std::string> lines = static_cast<LockedSink*>(pool.pool.getTraceSink().get())->lines();
    // One failure gives one trace line. The ASSERT also protects the access to lines[0] below.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].rfind("Error in ", 0)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("queue name unavailable")) << lines[0];
    // The reader was closed: the queue is no longer delivered, keeps its
    // recipient and waits for its retry time, 7 minutes on.
    {
        // The methods ending in L are read while holding the domain's monitor. The block releases
        // it before the schedule is asked.
        Monitor::Synchronizer sync(real->getDomain());
        EXPECT_EQ(0, real->getActiveDeliveriesL());
        EXPECT_EQ(1, real->getRcptCountL());
    }
    ASSERT_TRUE(gSmtpSchedule.contains(Ptr<EmailQueue>(real.get())));
    // The difference is in seconds: 7 minutes are 420, and the upper bound of 425 leaves 5 seconds
    // for the run itself.
    const int64_t due = gSmtpSchedule.getTime(Ptr<EmailQueue>(real.get())).getValue() - started.getValue();
    EXPECT_GE(due, 420);
    EXPECT_LE(due, 425);
    // The worker let go of the queue too.
    EXPECT_EQ("", str(Ptr<SmtpOutThread>(worker)->getState()));
    // The schedule is global and would keep the queue of this test's environment after the test.
    gSmtpSchedule.clear();
}

TEST(SmtpOutThreadTest, ReplyRulesPutTheQueueIntoBackoffAndSkipTheHost)
{
    dlvfix::DeliveryEnv env(kConfig);
    ASSERT_TRUE(env.started) << env.spool.error;
    env.store({"a@rules.test"});
    // Answers by position and not by command: the first two lines after the greeting get a 250 and
    // the third gets the 450.
    smtpclient::ScriptPeer peer([](smtpclient::ScriptPeer::Conn& c) {
        c.send("220 peer ready\r\n");
        c.line();
        c.send("250 peer\r\n");
        c.line();
        c.send("250 ok\r\n");
        c.line();
        // "mailbox busy" matches both rules of the list sp, so this one reply has to cause both
        // the backoff and the skip of the host. As a transient reply it leaves the recipient in
        // the queue.
        c.send("450 4.2.1 mailbox busy\r\n");
        // Reads past whatever else the client sends until QUIT or the end of the connection, so
        // the script cannot hang on a client that just closes.
        while (!c.eof() && c.line() != "QUIT") {
        }
        c.send("221 bye\r\n");
    });
    {
        PoolEnv pool;
        pool.run(env.queue("rules.test"), 0, peerHost(peer.port()));
    }
    peer.join();
    Ptr<ConcreteEmailQueue> q = gQueues.findQueue(SSTR("rules.test"), StringDsc());
    ASSERT_TRUE(q);
    Monitor::Synchronizer sync(q->getDomain());
    EXPECT_TRUE(q->isBackoffL());
    EXPECT_EQ(1, q->getRcptCountL());
    bool skipped = false;
    Ptr<LinkedList> events = q->getEventsL();
    for (Ptr<ListIterator> it = events->iterator(); it->hasNext();) {
        // An event counts if it holds both the reply and the words about the connection, which
        // tells the skip apart from other events that may quote the reply.
        std::string t = str(static_cast<MemLog::Entry*>(it->next().get())->_text);
        if (t.find("450 4.2.1 mailbox busy") != std::string::npos &&
            t.find("while connected from") != std::string::npos)
            skipped = true;
    }
    EXPECT_TRUE(skipped);
}

TEST(SmtpOutThreadTest, ARefusedConnectionWritesATransientQueueRecord)
{
    dlvfix::DeliveryEnv env(kConfig);
    ASSERT_TRUE(env.started) << env.spool.error;
    env.store({"a@smtp.test"});
    // A CSV output that keeps the "tq" lines it is given.
    Ptr<acctfix::MemoryCsv> csv(new acctfix::MemoryCsv({{"tq", "queue,dsnStatus,dsnMta,dlvType,dlvDestinationIp"}}));
    // Nothing is started on this port, so the connection attempt is refused.
    int port = smtpclient::freePort();
    {
        // Declared before the pool and so destroyed after it: the CSV output stays registered
        // until the worker has stopped writing.
        acctfix::CsvRegistry registry(csv);
        PoolEnv pool;
        pool.run(env.queue("smtp.test"), 0, peerHost(port));
    }
    EXPECT_EQ("tq,smtp.test,4.4.1 (no answer from host),peer.test (127.0.0.1:" + std::to_string(port) +
                  "),smtp,127.0.0.1\r\n",
              csv->text);
    // A refused connection is transient, so the recipient stays for a later attempt.
    EXPECT_EQ(1, env.queued("smtp.test"));
}

TEST(SmtpOutThreadTest, TheSenderIdSelfCheckNeedsASpecificSourceAddress)
{
    dlvfix::DeliveryEnv env(kConfig);
    ASSERT_TRUE(env.started) << env.spool.error;
    env.store({"a@checked.test"});
    smtpclient::PythonPeer peer({});
    MainLogCapture log;
    {
        PoolEnv pool;
        pool.run(env.queue("checked.test"), 0, peerHost(peer.port()));
    }
    // No source address of its own: the message is deferred, not sent.
    EXPECT_EQ(1, env.queued("checked.test"));
    // The server was reachable, so an empty directory shows that the check stopped the message and
    // not a failed connection.
    EXPECT_EQ(0u, peer.dir.files(".eml").size());
    std::vector<std::string> lines = log.lines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                     "Error: unable to check Sender-ID for queue checked.test: no specific "
                                     "smtp-source-ip configured"));
    Ptr<ConcreteEmailQueue> q = gQueues.findQueue(SSTR("checked.test"), StringDsc());
    ASSERT_TRUE(q);
    Monitor::Synchronizer sync(q->getDomain());
    Ptr<LinkedList> events = q->getEventsL();
    // Stops the test on an empty list, before getFirst() is used on it.
    ASSERT_GE(events->size(), 1);
    EXPECT_EQ("Unable to check Sender-ID: no specific smtp-source-ip configured",
              str(static_cast<MemLog::Entry*>(events->getFirst().get())->_text));
}

TEST(SmtpOutThreadTest, VerifyStartTlsPeerRefusesAServerWithoutATrustedCertificate)
{
    std::string cert, key;
    std::string dir = tlstest::writeCredentialFiles(cert, key);
    dlvfix::DeliveryEnv env(kConfig);
    ASSERT_TRUE(env.started) << env.spool.error;
    env.store({"a@tls.test"});
    env.store({"b@verified.test"});
    smtpclient::PythonPeer peer({"--tls", cert, key});
    {
        // Both works go to the same server with the same certificate. The domains differ in
        // verify-starttls-peer alone, so the different results come from that setting.
        PoolEnv pool;
        pool.run(env.queue("tls.test"), 0, peerHost(peer.port()));
        pool.run(env.queue("verified.test"), 0, peerHost(peer.port()));
    }
    // Opportunistic TLS takes the self-signed server; verification refuses it.
    EXPECT_EQ(0, env.queued("tls.test"));
    // require-starttls is no here as well, yet the message is not sent in the clear after the
    // refusal but stays queued.
    EXPECT_EQ(1, env.queued("verified.test"));
    EXPECT_EQ(1u, peer.dir.files(".eml").size());
    std::filesystem::remove_all(dir);
}

TEST(SmtpOutThreadTest, LoggingSwitchesQueueNamesAndState)
{
    dlvfix::DeliveryEnv env(kConfig);
    ASSERT_TRUE(env.started) << env.spool.error;
    env.store({"a@smtp.test"});
    Ptr<EmailQueue> queue = env.queue("smtp.test");

    // Logging data brings commands and connections with it, and logging commands brings
    // connections. Resolution stands apart from the three.
    struct Flags {
        int flags;
        bool data, commands, connections, resolution;
    } flagCases[] = {
        {0, false, false, false, false},
        {QueueFlagLogData, true, true, true, false},
        {QueueFlagLogCommands, false, true, true, false},
        {QueueFlagLogResolution, false, false, false, true},
    };
    for (const Flags& c : flagCases) {
        SCOPED_TRACE(c.flags);
        // Built without a pool and never run: assignWork alone sets the switches. A new worker for
        // each row keeps one row's flags out of the next.
        Ptr<SmtpOutThread> worker(new SmtpOutThread(nullptr));
        worker->assignWork(queue, c.flags, Ptr<Object const>(new MailhostList()));
        EXPECT_EQ(c.data, worker->logsData());
        EXPECT_EQ(c.commands, worker->logsCommands());
        EXPECT_EQ(c.connections, worker->logsConnections());
        EXPECT_EQ(c.resolution, worker->logsResolution());
        worker->cleanup();
    }

    Ptr<SmtpOutThread> worker(new SmtpOutThread(nullptr));
    EXPECT_EQ("", str(worker->getState()));
    EXPECT_FALSE(worker->queueNameMatches(SSTR("smtp.test")));
    worker->assignWork(queue, 0, Ptr<Object const>(new MailhostList()));
    EXPECT_EQ(0u, str(worker->getState()).rfind("smtp.test ", 0));
    // The queue has no virtual MTA. A name without a slash, with nothing after it or with "*"
    // therefore matches, while "/v1" does not. Letter case is ignored, and "*.test" matches the
    // domain by its ending.
    struct Name {
        const char* name;
        bool matches;
    } names[] = {
        {"smtp.test", true},     {"smtp.test/*", true},  {"*.test/*", true},   {"SMTP.TEST", true},
        {"smtp.test/v1", false}, {"other.test", false},  {"a..b/*", false},    {"smtp.test/", true},
    };
    for (const Name& n : names)
        EXPECT_EQ(n.matches, worker->queueNameMatches(StringDsc(n.name))) << n.name;
    EXPECT_TRUE(worker->interruptIfMatching(SSTR("smtp.test/*")));
    EXPECT_FALSE(worker->interruptIfMatching(SSTR("other.test")));
    worker->cleanup();
    // cleanup() has dropped the queue, so the name that matched before does not match now. The
    // recipient is still queued because the work was never run.
    EXPECT_FALSE(worker->queueNameMatches(SSTR("smtp.test")));
    EXPECT_EQ(1, env.queued("smtp.test"));

    // No queue: a preemption has nothing to stop.
    worker->interruptForHigherPriorityWork();
    EXPECT_FALSE(worker->isInterruptionPending());
}

TEST(SmtpOutThreadTest, QueueNamesSplitAtTheFirstSlash)
{
    String domain, vmta;
    parseQueueName(domain, vmta, SSTR("a.test/v1/x"));
    EXPECT_EQ("a.test", str(domain));
    EXPECT_EQ("v1/x", str(vmta));
    // The same two strings are passed again, so the "v1/x" left by the first call has to be
    // replaced by an empty name.
    parseQueueName(domain, vmta, SSTR("a.test"));
    EXPECT_EQ("a.test", str(domain));
    EXPECT_EQ("", str(vmta));
}

TEST(SmtpOutThreadTest, ShowMxConnectionLimits)
{
    DebugCmd* cmd = DebugCmd::Find(SSTR("show-mx-connection-limits"));
    ASSERT_TRUE(cmd);
    String out;
    EXPECT_TRUE(cmd->Execute(out, ArgList()));
    // The expected text is read after the command has run, so the comparison relies on the permits
    // not changing in between. No delivery is under way in this test.
    EXPECT_EQ(str(SmtpOutPermits::getInstance()->dbgDump()), str(out));
}

}  // namespace
