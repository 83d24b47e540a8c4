// Listeners over loopback: hand-off to workers, refusals, waiting for a slot,
// accept errors, stopping, and the command socket.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>

#include "config/OvConfig.h"
#include "daemon/ov_listener.h"
#include "net/SocketException.h"
#include "runtime/WorkerTestSupport.h"

namespace {

// Answers "hello <source>" and closes, after an optional gate.
class GreetingWorker : public TcpWorker {
public:
    explicit GreetingWorker(WorkerPool* pool) : TcpWorker(String("Greeter"), pool) {}
    void work() override
    {
        if (hold)
            hold();
        std::string text = "hello " + std::string(_sourceName.c_str()) + "\r\n";
        _handle.TcpSocket::write(text.data(), static_cast<int>(text.size()));
        _handle.TcpSocket::close();
        ++served;
    }
    static std::function<void()> hold;
    static std::atomic<int> served;
};
std::function<void()> GreetingWorker::hold;
std::atomic<int> GreetingWorker::served(0);

Ptr<Worker> newGreeter(WorkerPool* pool)
{
    return Ptr<Worker>(new GreetingWorker(pool));
}

// A blocking client with a 5-second receive limit.
class Client {
public:
    explicit Client(int port)
    {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        struct timeval tv = {5, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Client() { ::close(_fd); }
    // Everything up to the end of the connection (or the time limit); "RESET"
    // for a reset connection.
    std::string readAll()
    {
        std::string text;
        char buffer[512];
        for (;;) {
            ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                text.append(buffer, size_t(n));
                continue;
            }
            if (n < 0 && errno == ECONNRESET)
                return text + "RESET";
            if (n < 0)
                return text + "TIMEOUT";
            return text;
        }
    }
    // True when nothing arrives within ms milliseconds.
    bool silentFor(int ms)
    {
        struct pollfd p = {_fd, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
    bool connected;

private:
    int _fd;
};

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GreetingWorker::hold = nullptr;
        GreetingWorker::served = 0;
        pool = new WorkerPool(&newGreeter, OvThreads::getThreadGroup(), Ptr<TraceSink>(new LockedSink()));
    }
    void TearDown() override
    {
        stopListener(listener);
        pool->shutdown();
        delete pool;
        OvConfig::setCurrent(Ptr<const OvConfig>());
    }
    // A loopback address with a free port.
    InetSocketAddress freeAddress()
    {
        static std::mt19937 random(static_cast<unsigned>(getpid()));
        for (;;) {
            int port = 20000 + int(random() % 40000);
            TcpSocket probe;
            try {
                probe.bind(IpAddress(htonl(INADDR_LOOPBACK)), port);
                probe.close();
                return InetSocketAddress(IpAddress(htonl(INADDR_LOOPBACK)), port);
            } catch (const BindException&) {
            }
        }
    }
    void startSmtp(bool await, const char* source = "")
    {
        address = freeAddress();
        listener = new SmtpListenerThread(address, StringDsc(source), await, pool);
        listener->start();
    }
    void useConfig(const char* hostName)
    {
        Ptr<OvConfig> config(new OvConfig("/etc/orvn/", Ptr<FileSystem>(new RealFileSystem())));
        OvConfig::ReadContext context;
        context.fileSystem = Ptr<FileSystem>(new RealFileSystem());
        ArgList args;
        args.append(StringDsc(), StringDsc(hostName));
        config->set(SSTR("host-name"), args, context, Ptr<CfgChecker>(), Ptr<TraceSink>());
        // The console lets loopback clients in.
        ArgList access;
        access.append(StringDsc(), SSTR("127.0.0.0/8"));
        access.append(StringDsc(), SSTR("monitor"));
        config->set(SSTR("http-access"), access, context, Ptr<CfgChecker>(), Ptr<TraceSink>());
        OvConfig::setCurrent(Ptr<const OvConfig>(config));
    }
    // The descriptor of the listening socket on our port.
    int listeningFd()
    {
        for (int fd = 3; fd < 4096; ++fd) {
            struct sockaddr_in sa = {};
            socklen_t length = sizeof sa;
            int listening = 0;
            socklen_t optionLength = sizeof listening;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0 && sa.sin_family == AF_INET &&
                ntohs(sa.sin_port) == address.getPort() &&
                getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) == 0 && listening)
                return fd;
        }
        return -1;
    }
    std::string where() { return "127.0.0.1:" + std::to_string(address.getPort()); }

    WorkerPool* pool = nullptr;
    Ptr<TcpListener> listener;
    InetSocketAddress address;
};

TEST_F(ListenerTest, ConnectionsGoToWorkersWithTheSourceNameAndThreadsAreReused)
{
    MainLogCapture log;
    pool->setMaximum(4);
    startSmtp(false, "inbound");
    for (int i = 0; i < 40; ++i) {
        Client c(address.getPort());
        ASSERT_TRUE(c.connected);
        EXPECT_EQ(c.readAll(), "hello inbound\r\n");
    }
    EXPECT_LE(pool->getStartedWorkers(), 4);
    listener->interrupt();
    listener->join();
    listener = nullptr;
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SMTP Listener at " + where() + " starting");
    EXPECT_EQ(lines[1], "SMTP Listener at " + where() + " stopped");
}

TEST_F(ListenerTest, WithoutAFreeWorkerEachListenerRefusesInItsOwnWay)
{
    MainLogCapture log;
    useConfig("mx.test.example");
    struct Case {
        const char* kind;
        std::string reply;
        std::string line;  // after "to <address>:<port>", empty for none
    };
    const Case cases[] = {
        {"smtp", "421 mx.test.example out of connection slots\r\n", "Unable to handle incoming SMTP connection to "},
        {"dummy", "421 localhost out of connection slots\r\n", "Unable to handle incoming dummy SMTP connection to "},
        {"http", HttpListenerThread::outOfSlotsResponse, ""},
    };
    EXPECT_EQ(std::string(HttpListenerThread::outOfSlotsResponse).size(), 119u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        address = freeAddress();
        if (std::string(c.kind) == "smtp")
            listener = new SmtpListenerThread(address, StringDsc(), false, pool);
        else if (std::string(c.kind) == "dummy")
            listener = new DummyListenerThread(address, false, pool);
        else
            listener = new HttpListenerThread(address, pool);
        listener->start();
        size_t before = log.lines().size();
        // Maximum 0: every connection is refused, one after the other.
        for (int i = 0; i < 3; ++i) {
            Client client(address.getPort());
            EXPECT_EQ(client.readAll(), c.reply);
        }
        listener->interrupt();
        listener->join();
        listener = nullptr;
        std::vector<std::string> lines = log.lines();
        std::vector<std::string> refusals;
        for (size_t i = before; i < lines.size(); ++i)
            if (lines[i].find(" out of connection slots") != std::string::npos)
                refusals.push_back(lines[i]);
        if (c.line.empty()) {
            EXPECT_TRUE(refusals.empty());
        } else {
            ASSERT_EQ(refusals.size(), 3u);
            EXPECT_EQ(refusals[0], c.line + where() + ": out of connection slots");
        }
    }
    EXPECT_EQ(GreetingWorker::served.load(), 0);
}

TEST_F(ListenerTest, AwaitingASlotHoldsTheConnectionUntilAWorkerIsFree)
{
    MainLogCapture log;
    pool->setMaximum(1);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    GreetingWorker::hold = [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    };
    startSmtp(true, "s");
    Client first(address.getPort());
    Client second(address.getPort());
    Client third(address.getPort());  // waits in the backlog
    ASSERT_TRUE(first.connected && second.connected && third.connected);
    EXPECT_TRUE(second.silentFor(200));  // no refusal while waiting
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    EXPECT_EQ(first.readAll(), "hello s\r\n");
    EXPECT_EQ(second.readAll(), "hello s\r\n");
    EXPECT_EQ(third.readAll(), "hello s\r\n");
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("out of connection slots"), std::string::npos) << line;
}

TEST_F(ListenerTest, AStopIsSeenUnderASteadyStreamOfConnections)
{
    pool->setMaximum(8);
    startSmtp(false);
    std::atomic<bool> stop(false);
    std::atomic<int> connections(0);
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            while (!stop.load()) {
                Client c(address.getPort());
                if (c.connected)
                    ++connections;
                c.readAll();
            }
        });
    ASSERT_TRUE(waitFor([&] { return connections.load() > 200; }));
    auto start = std::chrono::steady_clock::now();
    listener->interrupt();
    listener->join();
    EXPECT_LT(elapsedMs(start), 2000);
    listener = nullptr;
    stop = true;
    for (auto& t : clients)
        t.join();
}

TEST_F(ListenerTest, StoppingWhileWaitingForASlotResetsTheHeldConnection)
{
    MainLogCapture log;
    pool->setMaximum(0);
    startSmtp(true);
    Client held(address.getPort());
    ASSERT_TRUE(held.connected);
    EXPECT_TRUE(held.silentFor(100));
    listener->interrupt();
    listener->join();
    listener = nullptr;
    std::string got = held.readAll();
    EXPECT_TRUE(got == "RESET" || got.empty()) << got;
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "SMTP Listener at " + where() + " stopped");
    EXPECT_EQ(pool->getIdleWorkers(), 0);
}

TEST_F(ListenerTest, AnAcceptErrorIsLoggedOnceThenPausesAndAnInterruptionEndsThePause)
{
    MainLogCapture log;
    startSmtp(false);
    ASSERT_TRUE(waitFor([&] { return log.lines().size() == 1; }));
    int fd = listeningFd();
    ASSERT_GE(fd, 0);
    // A listening socket shut down for reading fails every accept.
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
    auto errors = [&] {
        int n = 0;
        for (const std::string& line : log.lines())
            if (line.rfind("SMTP Listener: error accepting connection, status = ", 0) == 0)
                ++n;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return errors() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(errors(), 1);  // no busy loop: the next try comes after 5 s
    auto start = std::chrono::steady_clock::now();
    listener->interrupt();
    listener->join();
    listener = nullptr;
    EXPECT_LT(elapsedMs(start), 1000);
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines.back(), "SMTP Listener at " + where() + " stopped");
}

TEST_F(ListenerTest, TheListenQueueHoldsABurstAsLargeAsTheSmtpInPool)
{
    struct Case {
        int totalMaxSmtpIn;
        unsigned backlog;
    };
    for (const Case c : {Case{0, 20}, Case{30, 30}, Case{300, 300}}) {
        SCOPED_TRACE(c.totalMaxSmtpIn);
        int backlog = TcpListener::smtpBacklog(c.totalMaxSmtpIn);
        for (bool dummy : {false, true}) {
            address = freeAddress();
            if (dummy)
                listener = new DummyListenerThread(address, true, pool, backlog);
            else
                listener = new SmtpListenerThread(address, StringDsc(), true, pool, backlog);
            // A listening socket's TCP_INFO gives its queue limit.
            struct tcp_info info = {};
            socklen_t length = sizeof info;
            ASSERT_EQ(0, getsockopt(listeningFd(), IPPROTO_TCP, TCP_INFO, &info, &length));
            EXPECT_EQ(c.backlog, info.tcpi_sacked) << (dummy ? "dummy" : "smtp");
            listener = nullptr;
        }
    }

    // No worker at all and nobody accepting: 250 clients that connect at
    // once all complete their handshake; none waits for a resent SYN.
    pool->setMaximum(0);
    address = freeAddress();
    listener = new SmtpListenerThread(address, StringDsc(), true, pool, TcpListener::smtpBacklog(300));
    listener->start();
    std::vector<int> fds;
    for (int i = 0; i < 250; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(address.getPort()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fds.push_back(fd);
    }
    int completed = 0;
    for (int fd : fds) {
        struct pollfd p = {fd, POLLOUT, 0};
        int error = -1;
        socklen_t length = sizeof error;
        if (poll(&p, 1, 500) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            ++completed;
        ::close(fd);
    }
    EXPECT_EQ(250, completed);
}

// ------------------------------------------------------------ command socket

class EchoPipeWorker : public PipeWorker {
public:
    explicit EchoPipeWorker(WorkerPool* pool) : PipeWorker(String("Cmd"), pool) {}
    void work() override
    {
        if (GreetingWorker::hold)
            GreetingWorker::hold();
        static const char text[] = "ok\n";
        _handle.PipeSocket::write(text, 3);
        _handle.PipeSocket::close();
        ++GreetingWorker::served;
    }
};

Ptr<Worker> newEcho(WorkerPool* pool)
{
    return Ptr<Worker>(new EchoPipeWorker(pool));
}

int connectUnix(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string readFd(int fd)
{
    std::string text;
    char buffer[64];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        text.append(buffer, size_t(n));
    return text;
}

TEST(CommandListenerTest, ReplacesAStaleSocketAndAcceptsOnlyWithAFreeWorker)
{
    GreetingWorker::served = 0;
    std::string path = "/tmp/ovcmd" + std::to_string(getpid());
    {
        // A socket file left by an earlier process.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::close(fd);
    }
    WorkerPool cmdPool(&newEcho, OvThreads::getThreadGroup(), Ptr<TraceSink>(new LockedSink()));
    cmdPool.setMaximum(1);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    GreetingWorker::hold = [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    };
    Ptr<CommandListenerThread> listener(
        new CommandListenerThread(CString(path.c_str()), Ptr<SecurityAttr const>(new SecurityAttr(0660)), &cmdPool));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    listener->start();

    int first = connectUnix(path);
    int second = connectUnix(path);  // in the backlog: the only worker is busy
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(waitFor([&] { return cmdPool.getStats().active == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cmdPool.getStartedWorkers(), 1);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    EXPECT_EQ(readFd(first), "ok\n");
    EXPECT_EQ(readFd(second), "ok\n");
    ::close(first);
    ::close(second);

    listener->interrupt();
    listener->join();
    EXPECT_TRUE(waitFor([&] { return cmdPool.getIdleWorkers() == 1; }));  // the worker it held went back
    GreetingWorker::hold = nullptr;
    cmdPool.shutdown();
    listener = nullptr;
    ::unlink(path.c_str());
}

}  // namespace
