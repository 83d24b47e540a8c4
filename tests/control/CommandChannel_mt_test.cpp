// The command channel over a real Unix socket: greeting, replies byte for
// byte, commands cut anywhere, parse errors, failures of any kind as fail
// replies, the debugging commands, the end of a connection and of one that
// goes without a command for the idle time.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "control/CommandThread.h"
#include "daemon/ov_listener.h"
#include "runtime/WorkerTestSupport.h"
#include "support/TempDir.h"
#include "util/DebugCmd.h"

namespace {

using Clock = std::chrono::steady_clock;

// A client of the channel with bounded waits.
class Client {
public:
    // A failed connect closes the socket and leaves _fd at -1, so ok() is what tells a caller
    // whether the client can be used.
    explicit Client(const std::string& path)
    {
        _fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        // The size bounds the copy to the fixed array and leaves room for the ending zero. A
        // longer path would be cut and so name a different socket, which is why the test
        // directory's path has to stay short.
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~Client() { close(); }

    bool ok() const { return _fd >= 0; }
    void send(const std::string& text)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test program. A failed ASSERT_EQ returns from send() only,
        // so the calling test runs on.
        ASSERT_EQ(::send(_fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    // False once the server has closed the connection.
    bool trySend(const std::string& text) { return ::send(_fd, text.data(), text.size(), MSG_NOSIGNAL) > 0; }
    // Ends only the sending half: the server sees the end of its input, while replies can still be
    // read here.
    void shutdownWrite() { ::shutdown(_fd, SHUT_WR); }
    // Sends text over and over without reading, for at most timeoutMs;
    // the bytes taken, and whether the server ended the connection.
    size_t flood(const std::string& text, int timeoutMs, bool& ended)
    {
        size_t taken = 0;
        ended = false;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // A server that stops reading but keeps the connection open makes poll time out again and
        // again. The loop then runs to the deadline and ended stays false.
        while (Clock::now() < deadline) {
            struct pollfd p = {_fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            // Being writable means only that there is some room. On a blocking socket a send of
            // the whole text could wait past the deadline, so MSG_DONTWAIT makes it take what fits
            // and return that count.
            ssize_t n = ::send(_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                taken += size_t(n);
            } else if (n < 0 && errno != EAGAIN) {
                // EAGAIN only means that the buffers are full. Any other error is taken as the end
                // of the connection.
                ended = true;
                break;
            }
        }
        return taken;
    }
    void close()
    {
        if (_fd >= 0)
            ::close(_fd);
        // Resetting the descriptor makes a second close() do nothing. The destructor calls close()
        // again after a test has done so, and by then the number may belong to another thread's
        // file.
        _fd = -1;
    }

    // Reads until text holds count more "</rsp>" (or the greeting when count
    // is 0 and exact is the greeting's size), the end, or the time-out.
    std::string readReplies(int count, int timeoutMs = 10000)
    {
        std::string text;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // The whole text is counted again after each read, so a closing tag split over two reads
        // is still found. The result can hold more than count replies if they arrive together, and
        // an exact comparison in the test then shows the surplus.
        while (countOf(text, "</rsp>") < count && Clock::now() < deadline) {
            if (!readSome(text, deadline))
                break;
        }
        return text;
    }
    std::string readBytes(size_t n, int timeoutMs = 10000)
    {
        std::string text;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text.size() < n && Clock::now() < deadline) {
            // The remaining size caps the read, so bytes after the first n stay in the socket for
            // the next call. With n = 8 the greeting is taken and nothing of a later reply.
            if (!readSome(text, deadline, n - text.size()))
                break;
        }
        return text;
    }
    // True when the server closes within the time-out (all data read).
    bool closedByServer(int timeoutMs = 10000)
    {
        std::string rest;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            struct pollfd p = {_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[512];
            ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result a broken connection, and both count
            // as closed. Data that arrives before that is thrown away, so replies of interest must
            // be read first.
            if (n <= 0)
                return true;
        }
        return false;
    }
    // Whatever arrives within ms.
    std::string quietFor(int ms)
    {
        std::string text;
        // Returns at the first data that arrives, so only a silent connection costs the full time.
        // An empty result also comes from a closed connection; a test that needs it open has to
        // check that in another way.
        readSome(text, Clock::now() + std::chrono::milliseconds(ms));
        return text;
    }

    static int countOf(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    }

private:
    // Makes one successful recv at most and appends what it got. False means the deadline passed,
    // the connection ended or recv failed, and text is then unchanged.
    bool readSome(std::string& text, Clock::time_point deadline, size_t max = 65536)
    {
        while (Clock::now() < deadline) {
            struct pollfd p = {_fd, POLLIN, 0};
            // The short wait brings the loop back to its deadline check. poll ignores a negative
            // descriptor, so on a closed client this simply runs until the deadline.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buffer[65536];
            ssize_t n = recv(_fd, buffer, std::min(max, sizeof buffer), 0);
            if (n <= 0)
                return false;
            text.append(buffer, size_t(n));
            return true;
        }
        return false;
    }

    int _fd;
};

// The texts go in as they are, so callers pass them already escaped, such as "a&amp;b.example",
// and with the final period that the channel sends.
std::string reply(const std::string& data, const std::string& succ)
{
    return "<rsp><data>" + data + "</data><succ>" + succ + "</succ></rsp>";
}

// A failure still carries an empty data element ahead of the fail element. As with reply(), the
// text must already be escaped.
std::string failure(const std::string& text)
{
    return "<rsp><data></data><fail>" + text + "</fail></rsp>";
}

// Gives each test its own socket path, worker pool and running listener, so tests share only the
// process-wide settings, which TearDown puts back.
class CommandChannelTest : public testing::Test {
protected:
    // Set before any thread of the test starts, reset after all are gone.
    virtual bool debugMode() const { return false; }

    void SetUp() override
    {
        // SetUp runs on the complete object, so this virtual call reaches the override of a
        // derived fixture. From the constructor it would not.
        gStartOptions.debug = debugMode();
        _path = _dir / "command";
        _pool = new WorkerPool(&CommandThread::New, OvThreads::getThreadGroup(), Ptr<TraceSink>(new LockedSink()));
        // The idle-time test has four connections open at once, each keeping a worker busy, so it
        // needs this maximum.
        _pool->setMaximum(4);
        // Set before the listener starts and cleared after it is joined and the pool is shut down,
        // so the global does not change under a running thread.
        gCommandThreadPool = _pool;
        _listener = new CommandListenerThread(CString(_path.c_str()), Ptr<SecurityAttr const>(new SecurityAttr(0660)),
                                              _pool);
        _listener->start();
    }
    void TearDown() override
    {
        // The listener goes first, so that no new connection reaches the pool while it is being
        // emptied. The pool is deleted last, once nothing refers to it.
        _listener->interrupt();
        _listener->join();
        _pool->setMaximum(0);
        _pool->shutdown();
        gCommandThreadPool = nullptr;
        delete _pool;
        _listener = nullptr;
        gStartOptions.debug = false;
        // The idle time is static and outlives the fixture. A test that set it to 1000 would
        // otherwise shorten the connections of later tests.
        CommandThread::setIdleMillis(CommandThread::defaultIdleMillis);
    }

    // A connected client that has read the greeting.
    std::unique_ptr<Client> connect()
    {
        auto client = std::make_unique<Client>(_path);
        EXPECT_TRUE(client->ok());
        // Reading exactly the greeting's eight bytes means that what a test reads next starts with
        // the first reply.
        EXPECT_EQ(client->readBytes(8), "OVcmd003");
        return client;
    }

    // The command workers of the pool that are busy.
    int activeWorkers() const { return _pool->getStats().active; }

    // A client whose sleep command is under way.
    std::unique_ptr<Client> sleeping()
    {
        auto client = connect();
        client->send("<debug command=\"sleep\"/>");
        // The count must be exactly 1, so this has to be the first open connection of a test. It
        // counts busy workers and says nothing of the command itself, hence the pause that gives
        // the sleep time to begin.
        EXPECT_TRUE(waitFor([&] { return activeWorkers() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return client;
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlives the
    // others.
    TempDir _dir;
    MainLogCapture _log;
    std::string _path;
    WorkerPool* _pool = nullptr;
    Ptr<CommandListenerThread> _listener;
};

// A daemon started with --debug.
class DebugChannelTest : public CommandChannelTest {
protected:
    bool debugMode() const override { return true; }
};

TEST_F(CommandChannelTest, GreetsWithEightBytesThenWaits)
{
    auto client = connect();
    // Nothing may follow the greeting until a command is sent.
    EXPECT_EQ(client->quietFor(200), "");
    client->close();
    EXPECT_TRUE(waitFor([&] { return activeWorkers() == 0; }));
}

TEST_F(CommandChannelTest, TwoCommandsInOneWriteGetTwoRepliesInOrder)
{
    auto client = connect();
    client->send("<clearDnsCache/><nosuch a=\"1\"/>");
    // The exact comparison also shows that nothing, not even a line end, stands between two
    // replies.
    EXPECT_EQ(client->readReplies(2), reply("", "DNS cache cleared.") + failure("Unknown command."));
}

TEST_F(CommandChannelTest, ACommandCutIntoSingleBytesIsOneCommand)
{
    auto client = connect();
    // The cuts fall inside the tag name and inside the &amp; entity too. The reply holds the
    // domain escaped once, not twice, and the line end after the tag brings no reply of its own.
    const std::string command = "<clearDnsCache domain=\"a&amp;b.example\"/>\n";
    for (char c : command) {
        client->send(std::string(1, c));
        // The pause makes it likely that the server reads the bytes one by one and not joined
        // together.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(client->readReplies(1), reply("", "Cleared a&amp;b.example from DNS cache."));
}

TEST_F(CommandChannelTest, EveryStartTagIsACommand)
{
    struct Case {
        const char* input;
        int replies;
        std::string expected;
    };
    // A domain of "*" gives the same reply as no domain, while an empty domain counts as given:
    // its reply has two spaces where the name would stand.
    const Case cases[] = {
        // An end tag and text between tags are ignored.
        {"  <clearDnsCache>\r\n</clearDnsCache> x ", 1, reply("", "DNS cache cleared.")},
        // A wrapper is itself a command.
        {"<batch><clearDnsCache/><clearDnsCache domain=\"*\"/></batch>", 3,
         failure("Unknown command.") + reply("", "DNS cache cleared.") + reply("", "DNS cache cleared.")},
        // Command names count their case, argument names do not.
        {"<CLEARDNSCACHE/><clearDnsCache DOMAIN=\"\"/>", 2,
         failure("Unknown command.") + reply("", "Cleared  from DNS cache.")},
        {"<?xml version=\"1.0\"?>", 1, failure("Unknown command.")},
    };
    // Each case has its own connection, so input left over from one cannot change the replies of
    // the next.
    for (const Case& c : cases) {
        auto client = connect();
        client->send(c.input);
        EXPECT_EQ(client->readReplies(c.replies), c.expected) << c.input;
    }
}

TEST_F(CommandChannelTest, AMalformedTagEndsTheConnectionAfterTheEarlierReplies)
{
    struct Case {
        std::string input;
        std::string logged;
    };
    // Each input starts with a good command, whose reply shows that the work before the error is
    // kept. In the last one the x's alone exceed the limit by 10 and the tag is never finished.
    const Case cases[] = {
        {"<clearDnsCache/><>", "Error parsing command: Empty tag"},
        {"<clearDnsCache/><clearDnsCache domain=\"&bogus;\"/>", "Error parsing command: Unknown literal \"&bogus;\""},
        // A partial command is kept only up to a limit.
        {"<clearDnsCache/><clearDnsCache domain=\"" + std::string(CommandThread::maxPendingBytes + 10, 'x'),
         "Error parsing command: Tag too long"},
    };
    for (const Case& c : cases) {
        auto client = connect();
        client->send(c.input);
        EXPECT_EQ(client->readReplies(1), reply("", "DNS cache cleared."));
        EXPECT_TRUE(client->closedByServer());
        // The client is only disconnected; the cause is in the log. Lines of earlier cases are
        // still there, so each case needs a text of its own.
        EXPECT_TRUE(waitFor([&] { return contains(_log.lines(), c.logged); })) << c.logged;
    }
}

TEST_F(CommandChannelTest, HalfClosedClientGetsEveryReply)
{
    auto client = connect();
    client->send("<clearDnsCache/><debug command=\"show-pools\"/><clearDnsCache domain=\"x.example\"/>");
    client->shutdownWrite();
    std::string text = client->readReplies(3);
    // The text of show-pools varies, so the replies are counted and only the last one is compared
    // in full.
    EXPECT_EQ(Client::countOf(text, "</rsp>"), 3) << text;
    const std::string last = reply("", "Cleared x.example from DNS cache.");
    // Stops the test if the text is too short, since the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GT(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    EXPECT_TRUE(client->closedByServer());
}

TEST_F(CommandChannelTest, DebugListsTheRegistryAndRunsCommands)
{
    auto client = connect();
    client->send("<debug/><debug command=\"?\"/>");
    std::string text = client->readReplies(2);
    std::string names;
    // The expected list is built from the registry itself, so commands added at its end need no
    // change here.
    for (DebugCmd* cmd = DebugCmd::Next(nullptr); cmd; cmd = DebugCmd::Next(cmd))
        names += (names.empty() ? "" : "\n") + std::string(cmd->getName().c_str());
    EXPECT_EQ(text, reply("", names) + reply("", names));
    // Position 0 fixes the first eight names and their order; more may follow.
    EXPECT_EQ(0u, names.find("show-pools\ncrash\nexception\nunexpected\nsleep\nshow-queue\nshow-smtp-work-roster\n"
                             "signal-error\n"))
        << names;

    client->send("<debug command=\"SHOW-POOLS\"/><debug command=\"nope&lt;\"/><debug command=\"show-queue\"/>");
    text = client->readReplies(3);
    // The 6 is the length of "</rsp>", so the first reply is split off whole and the other two can
    // be compared exactly.
    size_t end = text.find("</rsp>") + 6;
    std::string pools = text.substr(0, end);
    EXPECT_EQ(0u, pools.find("<rsp><data></data><succ>dummy-smtp:  "));
    // The listener may already hold the next worker.
    EXPECT_TRUE(std::regex_search(pools, std::regex("\ncommand:     [12] cur, 1 act, 4 max, 1 top\\.\n"))) << pools;
    EXPECT_NE(std::string::npos, pools.find("\nfblProcessor: ")) << pools;
    // Fixes the number of lines in the report, so a line more or less needs a new count here.
    EXPECT_EQ(Client::countOf(pools, "\n"), 11);
    EXPECT_EQ(text.substr(end), failure("Unknown command &quot;nope&lt;&quot;.") + failure("Queue name missing."));
}

TEST_F(CommandChannelTest, CommandsThatFaultAreRefusedWithoutDebug)
{
    auto client = connect();
    // "crash" is sent only in this test, where it must be refused; the test with debugging on
    // leaves it out.
    client->send("<debug command=\"exception\"/><debug command=\"unexpected\"/><debug command=\"crash\"/>");
    EXPECT_EQ(client->readReplies(3),
              failure("&quot;exception&quot; is only available when orvn runs with --debug.") +
                  failure("&quot;unexpected&quot; is only available when orvn runs with --debug.") +
                  failure("&quot;crash&quot; is only available when orvn runs with --debug."));
}

TEST_F(DebugChannelTest, FaultingCommandsFailWithoutEndingTheConnection)
{
    auto client = connect();
    client->send("<debug command=\"exception\"/><debug command=\"unexpected\"/><clearDnsCache/>");
    // The last reply shows that the same connection still serves commands after both exceptions.
    EXPECT_EQ(client->readReplies(3), failure("Exception thrown by debug command.") +
                                          failure("unexpected exception thrown by debug command.") +
                                          reply("", "DNS cache cleared."));
}

// "sleep" holds its worker without --debug too.
TEST_F(CommandChannelTest, ClosingDuringASleepInterruptsIt)
{
    auto client = sleeping();
    auto started = Clock::now();
    client->close();
    EXPECT_TRUE(waitFor([&] { return activeWorkers() == 0; }));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    // The log line tells an interrupted sleep from one that ended by itself.
    EXPECT_TRUE(waitFor([&] { return contains(_log.lines(), "sleep interrupted"); }));
}

// Counted from the greeting or the last reply, never while a command runs,
// and not restarted by the bytes of an unfinished command.
TEST_F(CommandChannelTest, AConnectionWithoutACommandForTheIdleTimeIsClosed)
{
    CommandThread::setIdleMillis(1000);
    // Made first because sleeping() waits for exactly one busy worker.
    auto sleeper = sleeping();
    auto silent = connect();
    auto trickler = connect();
    auto talker = connect();
    // An unfinished command a byte at a time; the one that talks sends a
    // whole command twice a second.
    trickler->send("<clearDnsCache domain=\"");
    int sent = 0;
    // Thirty steps of 100 ms come to at least 3 seconds, three times the idle time. Leaving the
    // loop early therefore means that the server closed the connection although bytes kept coming.
    while (sent < 30 && trickler->trySend("x")) {
        // Every fifth step is about 500 ms, half the idle time, so the talking client stays within
        // it.
        if (++sent % 5 == 0) {
            talker->send("<clearDnsCache/>");
            EXPECT_EQ(talker->readReplies(1), reply("", "DNS cache cleared."));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(sent, 30);
    EXPECT_TRUE(silent->closedByServer());
    EXPECT_EQ(sleeper->quietFor(300), "");
    // The two left are the sleeper and the talker. This check is needed because the empty read
    // above would also fit a closed connection.
    EXPECT_EQ(activeWorkers(), 2);
    talker->send("<clearDnsCache/>");
    EXPECT_EQ(talker->readReplies(1), reply("", "DNS cache cleared."));
    EXPECT_TRUE(waitFor([&] { return contains(_log.lines(), "Command connection closed: no command for 1 second"); }));
}

// Input is read only as fast as the commands run, and once a reply cannot
// be written within the time-out the connection ends.
TEST_F(CommandChannelTest, AClientThatReadsNoRepliesIsClosedWithoutBeingReadOn)
{
    CommandThread::setIdleMillis(1000);
    auto client = connect();
    std::string commands;
    // One command has 16 bytes, so the text has 8192. Its reply has 55 bytes, so unread replies
    // pile up faster than the commands that cause them.
    for (int i = 0; i < 512; ++i)
        commands += "<clearDnsCache/>";
    bool ended = false;
    size_t taken = client->flood(commands, 15000, ended);
    // The flood may last 15 seconds against an idle time of 1, so running to the deadline means
    // the connection was not ended.
    EXPECT_TRUE(ended) << taken;
    // The socket's buffers and a few queued commands, no more.
    EXPECT_LT(taken, size_t(4) << 20);
    EXPECT_TRUE(waitFor([&] { return activeWorkers() == 0; }));
}

TEST_F(DebugChannelTest, InterruptingTheWorkerEndsTheCommandInProgress)
{
    auto client = sleeping();
    auto started = Clock::now();
    {
        Ptr<ThreadGroup> group = OvThreads::getThreadGroup();
        // Holds the group's monitor for the whole walk over its members. The block ends before the
        // waits below, so the monitor is free while the worker winds down.
        Monitor::Synchronizer sync(*group);
        for (Thread* t = group->members().First(); t; t = group->members().Next(t)) {
            // The group is shared with other threads, and only command workers are to be
            // interrupted.
            if (dynamic_cast<CommandThread*>(t))
                t->interrupt();
        }
    }
    EXPECT_TRUE(client->closedByServer());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(waitFor([&] { return activeWorkers() == 0; }));
}

TEST(CommandPeerTest, RootAndTheAdminGroupAreAdmitted)
{
    struct Case {
        long long admin;
        uint32_t uid;
        uint32_t gid;
        std::vector<uint32_t> groups;
        bool allowed;
    };
    // With -1 no admin group is set and only uid 0 gets in. With 500 a match of the main gid or of
    // an entry in the group list is enough, as in {7, 500}. The wider signed type keeps -1 apart
    // from every 32-bit gid.
    const Case cases[] = {
        {-1, 0, 0, {}, true},         {-1, 1000, 1000, {1000}, false}, {500, 1000, 500, {}, true},
        {500, 1000, 1000, {7, 500}, true}, {500, 1000, 1000, {7}, false},   {500, 65534, 65534, {}, false},
    };
    for (const Case& c : cases) {
        CommandThread::setAdminGroup(c.admin);
        EXPECT_EQ(CommandThread::peerAllowed(c.uid, c.gid, c.groups), c.allowed) << c.uid << " " << c.gid;
    }
    // The setting is static, so it is put back for the tests that follow.
    CommandThread::setAdminGroup(-1);
}

}  // namespace
