// The dummy SMTP sink behind a real listener on loopback: its dialogue and
// replies byte for byte, the extension switches, latency with pipelined
// replies, over-long lines, traffic counting and interruption by address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/FileSystem.h"
#include "config/MtaInfo.h"
#include "config/OvConfig.h"
#include "daemon/ov_listener.h"
#include "net/SocketPeer.h"
#include "runtime/TrafficStats.h"
#include "runtime/WorkerPool.h"
#include "runtime/WorkerTestSupport.h"
#include "smtp/DummySmtpThread.h"

namespace {

using Clock = std::chrono::steady_clock;

// A blocking client with a 5-second receive limit.
class Client {
public:
    explicit Client(int port)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The limit turns a missing reply into a failed recv after five seconds, so a silent
        // server fails an expectation instead of hanging the run.
        timeval tv = {5, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is kept as a flag because gtest's ASSERT macros cannot return from a
        // constructor; the test body has to check it.
        connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Client() { ::close(_fd); }
    // MSG_NOSIGNAL keeps a connection the server has already closed from ending the test process
    // with SIGPIPE.
    void send(const std::string& text) { ::send(_fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // Reads until text holds count CR LF line ends (or the time limit or the
    // end of the connection); returns the lines read, each with its CR LF.
    std::string lines(int count)
    {
        // Lines left over from an earlier read are used first, so a call may return without
        // touching the socket and without raising reads.
        while (countLines(_pending) < count) {
            char buffer[4096];
            ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            ++reads;
            _pending.append(buffer, static_cast<size_t>(n));
        }
        // Finds the end of the wanted lines. With fewer than count complete lines, all that
        // arrived is handed out, a partial line included, so that the failed comparison shows it.
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            size_t end = _pending.find("\r\n", at);
            if (end == std::string::npos) {
                at = _pending.size();
                break;
            }
            at = end + 2;
        }
        std::string out = _pending.substr(0, at);
        // Later lines stay buffered for the next call of lines() or for rest().
        _pending.erase(0, at);
        return out;
    }
    // Everything until the server closes; "TIMEOUT" appended when it does
    // not.
    std::string rest()
    {
        std::string text = _pending;
        _pending.clear();
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // These two codes mean that the receive limit expired with the connection still open.
            // An orderly close gives n == 0, and that or another error returns the text without
            // the marker.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return text + "TIMEOUT";
            return text;
        }
    }
    // Buffered bytes count as noise, and so does a closed connection, because poll reports end of
    // file as readable; a result of 0 means that nothing at all happened for ms milliseconds.
    bool silentFor(int ms)
    {
        pollfd p = {_fd, POLLIN, 0};
        return _pending.empty() && ::poll(&p, 1, ms) == 0;
    }
    bool connected;
    // Successful recv calls so far; the latency test resets it to see whether several replies came
    // in one piece.
    int reads = 0;

private:
    static int countLines(const std::string& s)
    {
        int n = 0;
        for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at + 2))
            ++n;
        return n;
    }
    int _fd;
    std::string _pending;
};

// Guards gWorkers, as the pool's factory may run on another thread than the test body.
std::mutex gWorkersLock;
std::vector<Ptr<Worker>> gWorkers;

// The factory handed to the pool. It keeps a second reference to each worker so that a test can
// call the worker directly while the pool uses it.
Ptr<Worker> newRecordedWorker(WorkerPool* pool)
{
    Ptr<Worker> worker = DummySmtpThread::New(pool);
    std::lock_guard<std::mutex> lock(gWorkersLock);
    gWorkers.push_back(worker);
    return worker;
}

// Reads one counter, chosen by member pointer, from the totals. The other four arguments are
// filled in by the same call and ignored here.
int32_t inbound(int32_t OvTrafficData::*field)
{
    OvTrafficData totals, a, b, c, d;
    gTrafficStats.getStats(totals, a, b, c, d);
    return totals.*field;
}

class DummySmtpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool = new WorkerPool(&newRecordedWorker, OvThreads::getThreadGroup(), Ptr<TraceSink>());
        // Two workers are enough, since no test here holds more than two clients.
        pool->setMaximum(2);
    }
    void TearDown() override
    {
        // The listener goes first so that no new connection reaches the pool while it shuts down.
        // The recorded references are dropped after the pool is gone, and the configuration last,
        // so that the next test starts without these directives.
        stopListener(listener);
        pool->shutdown();
        delete pool;
        {
            std::lock_guard<std::mutex> lock(gWorkersLock);
            gWorkers.clear();
        }
        OvConfig::setCurrent(Ptr<const OvConfig>());
    }
    // Publishes a configuration with the given global directives and starts
    // the listener.
    void start(const std::map<std::string, std::string>& settings)
    {
        Ptr<OvConfig> config(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())));
        OvConfig::ReadContext context;
        context.fileSystem = Ptr<FileSystem>(new RealFileSystem());
        for (const auto& [name, value] : settings) {
            ArgList args;
            // Each directive gets its value as one argument, so a setting that needs several
            // arguments cannot be given through this map.
            args.append(StringDsc(), StringDsc(value.c_str()));
            config->set(StringDsc(name.c_str()), args, context, Ptr<CfgChecker>(), Ptr<TraceSink>());
        }
        // The configuration has to be current before the listener starts, or the first connection
        // could be served without the settings under test.
        OvConfig::setCurrent(Ptr<const OvConfig>(config));
        port = sockettest::freeTcpPort();
        listener = new DummyListenerThread(InetSocketAddress(IpAddress(htonl(INADDR_LOOPBACK)), port), false, pool);
        listener->start();
    }
    std::string greeting() const
    {
        return std::string("220 localhost (Oravane(TM) ") + gOvVersionText + ") dummy ESMTP ready\r\n";
    }

    WorkerPool* pool = nullptr;
    Ptr<DummyListenerThread> listener;
    int port = 0;
};

TEST_F(DummySmtpTest, ADialogueIsAnsweredAndCounted)
{
    start({});
    // The statistics belong to the whole process and keep what earlier tests added, so the test
    // compares differences instead of absolute values.
    int32_t messages = inbound(&OvTrafficData::inMessages);
    int32_t recipients = inbound(&OvTrafficData::inRecipients);
    Client c(port);
    ASSERT_TRUE(c.connected);
    EXPECT_EQ(greeting(), c.lines(1));
    c.send("EHLO client.example\r\n");
    EXPECT_EQ("250-localhost\r\n250 HELP\r\n", c.lines(2));
    c.send("MAIL FROM:<a@b.example>\r\n");
    EXPECT_EQ("250 MAIL ok\r\n", c.lines(1));
    c.send("RCPT TO:<c@d.example>\r\n");
    EXPECT_EQ("250 RCPT ok\r\n", c.lines(1));
    c.send("DATA\r\n");
    EXPECT_EQ("354 ok\r\n", c.lines(1));
    c.send("Subject: test\r\n\r\n..dotted\r\nbody\r\n.\r\n");
    EXPECT_EQ("250 DATA ok\r\n", c.lines(1));
    c.send("QUIT\r\n");
    // rest() returns the bare goodbye only if the server closes the connection after QUIT;
    // otherwise TIMEOUT would follow it.
    EXPECT_EQ("221 localhost goodbye\r\n", c.rest());
    EXPECT_EQ(messages + 1, inbound(&OvTrafficData::inMessages));
    EXPECT_EQ(recipients + 1, inbound(&OvTrafficData::inRecipients));
}

TEST_F(DummySmtpTest, EveryCommandGetsItsReply)
{
    start({{"dummy-smtp-help-address", "help@sink.example"}, {"dummy-smtp-update-stats", "no"}});
    int32_t messages = inbound(&OvTrafficData::inMessages);
    Client c(port);
    c.lines(1);
    // The rows share one connection, so their order matters. DATA is refused after MAIL because no
    // recipient exists yet, and again after RSET because the accepted one was dropped. XACK off
    // silences RCPT and XDFN but not XACK itself. The last two rows open the merge message that
    // the XPRT commands below need.
    struct Step {
        const char* send;
        const char* reply;  // "" for no reply at all
    } steps[] = {
        {"helo x", "250 localhost"},
        {"HELP", "250 Need help?  Contact <help@sink.example>"},
        {"NOOP", "250 NOOP ok"},
        {"", "500 no command entered"},
        {"MAILX FROM:<a@b.example>", "500 unknown command"},
        {"MAIL\tFROM:<a@b.example>", "500 unknown command"},
        {"VRFY joe", "500 unknown command"},
        {"DATA", "503 no recipients yet"},
        {"XPRT 1", "503 no recipients yet"},
        {"mail from:<a@b.example>", "250 MAIL ok"},
        {"DATA", "503 no recipients yet"},
        {"RCPT TO:<c@d.example>", "250 RCPT ok"},
        {"RSET", "250 RSET ok"},
        {"DATA", "503 no recipients yet"},
        {"BDAT 5 LAST", "500 unknown command"},
        {"XACK maybe", "250 ok"},
        {"RCPT TO:<c@d.example>", "250 RCPT ok"},
        {"XACK off", "250 ok"},
        {"RCPT TO:<e@d.example>", ""},
        {"XDFN a=b", ""},
        {"XACK   ON", "250 ok"},
        {"XDFN a=b", "250 XDFN ok"},
        {"XMRG FROM:<a@b.example>", "250 XMRG ok"},
        {"RCPT TO:<c@d.example>", "250 RCPT ok"},
    };
    std::string expected;
    for (const Step& s : steps) {
        c.send(std::string(s.send) + "\r\n");
        if (*s.reply)
            EXPECT_EQ(std::string(s.reply) + "\r\n", c.lines(1)) << s.send;
        else
            EXPECT_TRUE(c.silentFor(100)) << s.send;
    }
    // merge parts: only the last one is a message
    c.send("XPRT 1\r\n");
    EXPECT_EQ("354 ok\r\n", c.lines(1));
    c.send("part one\r\n.\r\n");
    EXPECT_EQ("250 XPRT ok\r\n", c.lines(1));
    c.send("XPRT 2 last\r\n");
    EXPECT_EQ("354 ok\r\n", c.lines(1));
    // The end of the part and QUIT travel together, so both replies are collected up to the close.
    c.send("part two\r\n.\r\nQUIT\r\n");
    EXPECT_EQ("250 XPRT ok\r\n221 localhost goodbye\r\n", c.rest());
    // With dummy-smtp-update-stats off, even the completed merge message leaves the counter as it
    // was.
    EXPECT_EQ(messages, inbound(&OvTrafficData::inMessages));
}

TEST_F(DummySmtpTest, ExtensionSwitchesAndChunks)
{
    start({{"dummy-smtp-has-chunking", "yes"},
           {"dummy-smtp-has-mailmerge", "yes"},
           {"dummy-smtp-has-pipelining", "yes"},
           {"dummy-smtp-has-submitter", "yes"},
           {"dummy-smtp-has-verp", "yes"}});
    int32_t messages = inbound(&OvTrafficData::inMessages);
    double kilobytes = 0;
    {
        OvTrafficData totals, a, b, d, e;
        gTrafficStats.getStats(totals, a, b, d, e);
        kilobytes = totals.inKB;
    }
    Client c(port);
    c.lines(1);
    c.send("EHLO x\r\n");
    // The five switches yield six extension lines; with the host name and HELP that makes the
    // eight lines read here.
    EXPECT_EQ("250-localhost\r\n250-CHUNKING\r\n250-XMRG\r\n250-XACK\r\n250-PIPELINING\r\n250-SUBMITTER\r\n"
              "250-VERP\r\n250 HELP\r\n",
              c.lines(8));
    // plain chunks are each answered; in merge mode only the last one
    c.send("MAIL FROM:<a@b.example>\r\nRCPT TO:<c@d.example>\r\nBDAT 4\r\nab\r\nBDAT 1000 LAST\r\n" +
           std::string(1000, 'x'));
    EXPECT_EQ("250 MAIL ok\r\n250 RCPT ok\r\n250 BDAT ok\r\n250 BDAT ok\r\n", c.lines(4));
    // A chunk ends by its size and not by a line end: after the three bytes abc the next BDAT
    // follows directly. In the first message above, the CR LF after ab likewise belongs to the
    // four bytes of its chunk.
    c.send("XMRG FROM:<a@b.example>\r\nRCPT TO:<c@d.example>\r\nBDAT 3\r\nabcBDAT 2 LAST\r\nde");
    EXPECT_EQ("250 XMRG ok\r\n250 RCPT ok\r\n250 BDAT ok\r\n", c.lines(3));
    EXPECT_EQ(messages + 2, inbound(&OvTrafficData::inMessages));
    {
        OvTrafficData totals, a, b, d, e;
        gTrafficStats.getStats(totals, a, b, d, e);
        // The chunks hold 4 + 1000 and 3 + 2 bytes, so the total grows by 1009 / 1024, about 0.985
        // KB. Command lines add nothing. The tolerance covers floating-point rounding.
        EXPECT_NEAR(kilobytes + (1004.0 + 5.0) / 1024.0, totals.inKB, 1e-9);
    }
    // a chunk size the parser refuses ends the connection after its reply
    c.send("BDAT lots\r\n");
    std::string rest = c.rest();
    EXPECT_EQ(0u, rest.find("501 ")) << rest;
    EXPECT_EQ(std::string::npos, rest.find("TIMEOUT")) << rest;
}

TEST_F(DummySmtpTest, PipelinedRepliesLeaveTogetherAfterTheLatency)
{
    start({{"dummy-smtp-latency", "200"}});
    Client c(port);
    auto begin = Clock::now();
    EXPECT_EQ(greeting(), c.lines(1));
    // The clock starts after connect has returned, when the server's delay may already be running,
    // hence 190 and not 200 ms.
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(190));
    c.reads = 0;
    begin = Clock::now();
    c.send("NOOP\r\nRSET\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<c@d.example>\r\n");
    EXPECT_EQ("250 NOOP ok\r\n250 RSET ok\r\n250 MAIL ok\r\n250 RCPT ok\r\n", c.lines(4));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(190));
    // One recv for four replies shows that they were sent together and not one by one, each after
    // its own delay.
    EXPECT_EQ(1, c.reads);
    c.send("DATA\r\n");
    EXPECT_EQ("354 ok\r\n", c.lines(1));
    c.send("x\r\n.\r\nQUIT\r\n");
    EXPECT_EQ("250 DATA ok\r\n221 localhost goodbye\r\n", c.rest());
}

TEST_F(DummySmtpTest, AnOverlongLineEndsTheConnection)
{
    start({});
    Client c(port);
    c.lines(1);
    // The NOOP behind the long line must stay unanswered: the one error reply is followed by the
    // close.
    c.send(std::string(9000, 'a') + "\r\nNOOP\r\n");
    EXPECT_EQ("500 command line too long\r\n", c.rest());
}

TEST_F(DummySmtpTest, InterruptionByAddressRangeEndsOnlyMatchingClients)
{
    start({});
    Client c(port);
    // Having the greeting proves that a worker serves this client, so it is already recorded when
    // the list is copied below.
    EXPECT_EQ(greeting(), c.lines(1));
    std::vector<Ptr<Worker>> workers;
    {
        std::lock_guard<std::mutex> lock(gWorkersLock);
        workers = gWorkers;
    }
    ASSERT_EQ(1u, workers.size());
    // The cast holds because newRecordedWorker creates nothing but DummySmtpThread objects.
    DummySmtpThread* worker = static_cast<DummySmtpThread*>(workers[0].get());
    // A malformed range and one that does not cover the loopback client both report false and must
    // leave the session usable, which the NOOP after them checks.
    EXPECT_FALSE(worker->interruptIfMatching(SSTR("not a range")));
    EXPECT_FALSE(worker->interruptIfMatching(SSTR("10.0.0.0/8")));
    c.send("NOOP\r\n");
    EXPECT_EQ("250 NOOP ok\r\n", c.lines(1));
    EXPECT_TRUE(worker->interruptIfMatching(SSTR("127.0.0.0/8")));
    // An empty text means that the connection was closed without a goodbye line and before the
    // receive limit.
    EXPECT_EQ("", c.rest());
    // the worker is idle again and matches nothing
    auto end = Clock::now() + std::chrono::seconds(5);
    // The client can see the close before the worker has let go of the connection, so the test
    // polls for up to five seconds before the final check.
    while (worker->interruptIfMatching(SSTR("127.0.0.1")) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(worker->interruptIfMatching(SSTR("127.0.0.1")));
    // The interruption ended one session, not the service: a new client is greeted as usual.
    Client next(port);
    EXPECT_EQ(greeting(), next.lines(1));
}

}  // namespace
