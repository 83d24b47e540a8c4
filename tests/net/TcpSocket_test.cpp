/*
 * Runs TcpSocket over loopback through binding, connecting, accepting, handing over, time-outs,
 * half-close and abort, and counts the descriptors it holds. Some tests keep both ends in one
 * thread, which works because a connection completes in the listener's backlog before accept is
 * called; others use a socat process as an independent peer. The helpers supply a listener on a
 * free port, a connected pair, reproducible data and a read up to the end of the stream. Many
 * tests set a time-out before they read or write, so that a missing reply ends in an exception and
 * not in a hang.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "net/SocketException.h"
#include "net/SocketPeer.h"
#include "net/TcpSocket.h"

using sockettest::SocatPeer;

namespace {

const IpAddress localhost(SSTR("127.0.0.1"));

// Copies by length, so the result does not depend on a terminating zero in the String.
std::string str(const String& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Counts the NewConnection calls.
class CountingSocket : public TcpSocket {
public:
    // The hook runs on the socket that receives the connection: the tests expect one call after
    // connect, after accept and after MoveAccepted.
    void NewConnection() override { ++newConnections; }
    int newConnections = 0;
};

// A listener on a free loopback port.
int listenOnFreePort(TcpSocket& listener)
{
    // A port reported as free can be taken before the bind, so a lost race picks another one.
    // Attempts 0 to 10 make eleven tries, and the last BindException is passed on.
    for (int attempt = 0;; ++attempt) {
        int port = sockettest::freeTcpPort();
        try {
            listener.bind(localhost, port);
            return port;
        } catch (const BindException&) {
            if (attempt == 10)
                throw;
        }
    }
}

// Connects client to a fresh listener and accepts into server.
void connectPair(TcpSocket& client, TcpSocket& server)
{
    // Lives only for this call. The connection accepted into server does not depend on it and
    // stays usable after it is gone.
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    client.bind(IpAddress(), 0);
    client.connect(localhost, port, 2000);
    listener.accept(server);
}

// Reads until the end of the stream (read time-out applies).
std::string readAll(TcpSocket& s)
{
    std::string all;
    char buffer[4096];
    int n;
    while ((n = s.read(buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<size_t>(n));
    // The loop also stops on 0, so this makes sure it was the end of the stream. A time-out or a
    // reset leaves the function as an exception.
    EXPECT_EQ(n, -1);
    return all;
}

// Builds reproducible letters whose sequence shifts by one every 251 bytes, so it repeats only
// after 251 * 26 = 6526 bytes and misplaced blocks are noticed. For example, i = 1 gives 7, an
// 'h'; i = 251 gives (1757 + 1) % 26 = 16, a 'q', where the plain step of 7 would give a 'p'.
std::string pattern(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return data;
}

int intOption(int fd, int level, int name)
{
    // Stays -1 if getsockopt fails, which cannot pass for an option that is expected to be 1.
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

}  // namespace

TEST(TcpSocket, ConstructionDefaults)
{
    TcpSocket s;
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.getReadTimeout(), -1);
    EXPECT_EQ(s.getWriteTimeout(), -1);
    EXPECT_FALSE(s.isAccepted());
    EXPECT_FALSE(s.getRequireCertificate());
    EXPECT_FALSE(s.isTlsActive());
    EXPECT_EQ(TcpSocket::getMaxResources().nofile.value(), 1);
    // Both calls must be harmless on a socket that was never bound.
    s.close();
    s.abort();
}

// The first listener is still open during the second bind. The exception has to carry the error
// number and the port, and its text the symbolic name of the error.
TEST(TcpSocket, SecondListenerOnSamePortFails)
{
    TcpSocket first;
    int port = listenOnFreePort(first);
    TcpSocket second;
    try {
        second.bind(localhost, port);
        FAIL() << "no exception";
    } catch (const BindException& e) {
        EXPECT_EQ(e.getStatus(), static_cast<uint32_t>(EADDRINUSE));
        EXPECT_EQ(e.getPort(), port);
        EXPECT_EQ(str(e.toString()), "Error binding socket to 127.0.0.1:" + std::to_string(port) +
                                         ", status = EADDRINUSE");
    }
}

TEST(TcpSocket, ConnectAcceptAddressesAndFlags)
{
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    // Set before the accept because the accepted socket takes the setting over, which is checked
    // on server below.
    listener.setRequireCertificate(true);

    CountingSocket client;
    client.bind(localhost, 0);
    // Binding to port 0 fixes no local port yet; a real one is reported once the socket is
    // connected.
    EXPECT_EQ(client.getLocalPort(), 0);
    client.connect(localhost, port, 0);
    EXPECT_EQ(client.newConnections, 1);
    EXPECT_EQ(client.getRemoteAddress(), localhost);
    EXPECT_EQ(client.getRemotePort(), port);
    EXPECT_EQ(client.getLocalAddress(), localhost);
    EXPECT_NE(client.getLocalPort(), 0);
    EXPECT_FALSE(client.isAccepted());

    CountingSocket server;
    listener.accept(server);
    EXPECT_EQ(server.newConnections, 1);
    EXPECT_TRUE(server.isAccepted());
    EXPECT_TRUE(server.getRequireCertificate());
    EXPECT_EQ(server.getLocalPort(), port);
    // Each end must name the other's port, which shows that these two sockets really belong to one
    // connection.
    EXPECT_EQ(server.getRemotePort(), client.getLocalPort());
    EXPECT_EQ(server.getRemoteAddress(), localhost);

    client.write("ping", 4);
    char buffer[16];
    server.setReadTimeout(2000);
    // A read returns what has arrived and does not wait to fill the buffer: 4 bytes out of a
    // possible 16.
    ASSERT_EQ(server.read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    // Nothing is left to read here, so a length of 0 or less must return before any waiting;
    // otherwise these calls would end in the 2000 ms time-out.
    EXPECT_EQ(server.read(buffer, 0), 0);
    EXPECT_EQ(server.read(buffer, -1), 0);

    // A listener socket object is reused for the next connection; bind
    // clears the accepted flag.
    server.close();
    // Closing twice must be harmless.
    server.close();
    EXPECT_FALSE(server.isOpen());
    server.bind(IpAddress(), 0);
    EXPECT_FALSE(server.isAccepted());
}

TEST(TcpSocket, MoveAcceptedHandsOverTheConnection)
{
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    TcpSocket client;
    client.bind(IpAddress(), 0);
    client.connect(localhost, port, 2000);
    TcpSocket temporary;
    listener.accept(temporary);

    CountingSocket worker;
    // The connection changes its owner without being closed: temporary ends up closed, while
    // worker reports the same ports that the accepted socket had.
    worker.MoveAccepted(temporary);
    EXPECT_EQ(worker.newConnections, 1);
    EXPECT_FALSE(temporary.isOpen());
    EXPECT_TRUE(worker.isOpen());
    EXPECT_EQ(worker.getLocalPort(), port);
    EXPECT_EQ(worker.getRemotePort(), client.getLocalPort());
    // The flags stay with the sockets.
    EXPECT_TRUE(temporary.isAccepted());
    EXPECT_FALSE(worker.isAccepted());

    // Data still reaches the client, so closing temporary's side of the handover did not end the
    // connection.
    worker.write("moved", 5);
    client.setReadTimeout(2000);
    char buffer[8];
    ASSERT_EQ(client.read(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "moved");
}

TEST(TcpSocket, ConnectToClosedPortIsRefused)
{
    TcpSocket s;
    s.bind(IpAddress(), 0);
    try {
        // Nobody listens on a port that has just been reported free, so the attempt is refused at
        // once and the 2000 ms limit plays no part.
        s.connect(localhost, sockettest::freeTcpPort(), 2000);
        FAIL() << "no exception";
    } catch (const ConnectException& e) {
        // 111 is ECONNREFUSED on Linux, the name that the text below shows.
        EXPECT_EQ(e.getStatus(), 111u);
        EXPECT_EQ(str(e.toString()), "Connection attempt failed, status = ECONNREFUSED");
    }
}

TEST(TcpSocket, ConnectTimesOutWhenSynIsDropped)
{
    // A listener whose backlog is full drops further connection attempts.
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    std::vector<TcpSocket*> clients;
    bool timedOut = false;
    // How many connections fit the backlog is up to the kernel, so clients are added until one
    // times out, at most 40.
    for (int i = 0; i < 40 && !timedOut; ++i) {
        TcpSocket* c = new TcpSocket;
        clients.push_back(c);
        c->bind(IpAddress(), 0);
        // Restarted for each client, so that the measured time covers only the attempt that hangs.
        auto start = std::chrono::steady_clock::now();
        try {
            c->connect(localhost, port, 300);
        } catch (const SocketTimeoutException& e) {
            timedOut = true;
            EXPECT_EQ(e.getStatus(), 110u);
            EXPECT_EQ(str(e.toString()), "Timed out");
            long long waited = msSince(start);
            // The lower bound leaves 20 ms for timer inaccuracy; the wide upper one allows for a
            // busy machine.
            EXPECT_GE(waited, 280);
            EXPECT_LT(waited, 3000);
        }
    }
    EXPECT_TRUE(timedOut);
    for (TcpSocket* c : clients)
        delete c;
}

TEST(TcpSocket, ReadsWhatSocatSendsThenEndOfStream)
{
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    SocatPeer peer({"-u", "STDIN", "TCP:127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(peer.started());
    TcpSocket s;
    listener.accept(s);
    s.setReadTimeout(5000);

    char buffer[64];
    // The peer has been given no input yet, so tryRead returns 0 without waiting. After the end of
    // the stream it returns -1, as checked at the end of the test.
    EXPECT_EQ(s.tryRead(buffer, sizeof buffer), 0);
    EXPECT_EQ(s.tryRead(buffer, 0), 0);
    std::string data = pattern(100000);
    ASSERT_TRUE(peer.input(data));
    // Lets socat see the end of its input and close the connection, which is what ends readAll.
    peer.closeInput();
    EXPECT_EQ(readAll(s), data);
    // The end of the stream is lasting: further reads report it again and do not wait.
    EXPECT_EQ(s.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(s.tryRead(buffer, sizeof buffer), -1);
}

TEST(TcpSocket, ReadTimesOutOnSilentSocatPeer)
{
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    SocatPeer peer({"-u", "STDIN", "TCP:127.0.0.1:" + std::to_string(port)});
    TcpSocket s;
    listener.accept(s);

    char buffer[16];
    // A time-out of 0 means not waiting at all: without data the read fails at once, here within
    // 100 ms.
    s.setReadTimeout(0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(s.read(buffer, sizeof buffer), SocketTimeoutException);
    EXPECT_LT(msSince(start), 100);

    s.setReadTimeout(200);
    start = std::chrono::steady_clock::now();
    try {
        s.read(buffer, sizeof buffer);
        FAIL() << "no time-out";
    } catch (const SocketTimeoutException& e) {
        EXPECT_EQ(e.getStatus(), 110u);
    }
    long long waited = msSince(start);
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 3000);

    // The socket is still usable after a time-out.
    ASSERT_TRUE(peer.input("late"));
    // The text has to pass through another process first, so the short limit used above is raised.
    s.setReadTimeout(5000);
    ASSERT_EQ(s.read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
}

TEST(TcpSocket, WriteTimesOutWhenSocatPeerDoesNotRead)
{
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    // socat -u only copies its input to the connection and never reads it.
    SocatPeer peer({"-u", "STDIN", "TCP:127.0.0.1:" + std::to_string(port)});
    TcpSocket s;
    listener.accept(s);
    s.setWriteTimeout(200);
    // Up to 200 blocks of 1 MiB are offered, far more than the socket buffers on both sides take,
    // so one of the writes has to wait and time out.
    std::string block(1 << 20, 'w');
    int blocks = 0;
    auto start = std::chrono::steady_clock::now();
    try {
        for (; blocks < 200; ++blocks)
            s.write(block.data(), static_cast<int>(block.size()));
        FAIL() << "no time-out after " << blocks << " MB";
    } catch (const SocketTimeoutException& e) {
        EXPECT_EQ(e.getStatus(), 110u);
    }
    // The clock also covers the blocks that went through before the stall, so only a lower bound
    // can be checked.
    EXPECT_GE(msSince(start), 190);
}

TEST(TcpSocket, EchoThroughSocat)
{
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    SocatPeer peer({"TCP:127.0.0.1:" + std::to_string(port), "EXEC:cat"});
    TcpSocket s;
    listener.accept(s);
    s.setReadTimeout(5000);
    s.setWriteTimeout(5000);

    std::string data = pattern(50000);
    s.write(data.data(), static_cast<int>(data.size()));
    // Passes the end of the input on to cat, which then exits and lets socat close the connection.
    // Without it readAll would run into its time-out. The receiving direction stays open for the
    // echo.
    s.shutdownOutput();
    EXPECT_EQ(readAll(s), data);
}

namespace {

// The state that write hands to the callback through its untyped argument.
struct Drain {
    TcpSocket* socket;
    std::string received;
    int calls = 0;
};

// Called by write while it is sending. It uses tryRead so that it never waits: it takes what has
// arrived and returns on 0 or -1, letting write go on.
void drainInput(void* argument)
{
    Drain* d = static_cast<Drain*>(argument);
    ++d->calls;
    char buffer[65536];
    int n;
    while ((n = d->socket->tryRead(buffer, sizeof buffer)) > 0)
        d->received.append(buffer, static_cast<size_t>(n));
}

}  // namespace

TEST(TcpSocket, WriteWithReadCallbackDrainsEchoes)
{
    // Far more than the socket buffers hold: without draining the echoes
    // both sides would block.
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    SocatPeer peer({"TCP:127.0.0.1:" + std::to_string(port), "EXEC:cat"});
    TcpSocket s;
    listener.accept(s);
    s.setReadTimeout(5000);
    s.setWriteTimeout(5000);

    Drain drain{&s, {}, 0};
    std::string data = pattern(16 << 20);
    s.write(data.data(), static_cast<unsigned>(data.size()), drainInput, &drain);
    // Shows that the callback really ran and the transfer did not get through on buffer space
    // alone.
    EXPECT_GT(drain.calls, 0);
    s.shutdownOutput();
    // The callback took the first part of the echo, so the rest has to be appended after it to
    // keep the order.
    drain.received += readAll(s);
    EXPECT_EQ(drain.received.size(), data.size());
    // Compared as a bool so that a failure does not print 16 MiB of text.
    EXPECT_TRUE(drain.received == data);
}

TEST(TcpSocket, AbortResetsThePeer)
{
    TcpSocket client, server;
    connectPair(client, server);
    // Unlike close, abort resets the connection, so the client's read has to fail with ECONNRESET
    // and not return -1.
    server.abort();
    EXPECT_FALSE(server.isOpen());
    // A second abort must be harmless.
    server.abort();
    client.setReadTimeout(2000);
    char buffer[8];
    try {
        client.read(buffer, sizeof buffer);
        FAIL() << "no reset";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.getStatus(), static_cast<uint32_t>(ECONNRESET));
    }
}

TEST(TcpSocket, CloseGivesThePeerEndOfStreamAndHalfCloseKeepsReading)
{
    TcpSocket client, server;
    connectPair(client, server);
    client.setReadTimeout(2000);
    server.setReadTimeout(2000);

    client.write("request", 7);
    // Closes one direction only: the server sees the end of the request, yet can still send a
    // reply that the client reads.
    client.shutdownOutput();
    EXPECT_EQ(readAll(server), "request");
    server.write("reply", 5);
    server.close();
    EXPECT_EQ(readAll(client), "reply");

    // Writing to a reset connection fails with the error number.
    TcpSocket c2, s2;
    connectPair(c2, s2);
    s2.abort();
    std::string block(1 << 16, 'x');
    try {
        // The first writes may still be accepted before the reset is noticed, so the loop repeats
        // until one fails.
        for (int i = 0; i < 100; ++i)
            c2.write(block.data(), static_cast<int>(block.size()));
        FAIL() << "no error";
    } catch (const SocketException& e) {
        // Which error shows up depends on timing: ECONNRESET when the write is the first to report
        // the reset, EPIPE when it comes after that.
        EXPECT_TRUE(e.getStatus() == static_cast<uint32_t>(ECONNRESET) || e.getStatus() == static_cast<uint32_t>(EPIPE))
            << str(e.toString());
        EXPECT_EQ(str(e.getMessage()), "send");
    }
    // Half-closing a closed socket fails.
    c2.close();
    EXPECT_THROW(c2.shutdownOutput(), IOException);
}

TEST(TcpSocket, ConnectedSocketsUseNoDelayAndKeepAlive)
{
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    TcpSocket client;
    client.bind(IpAddress(), 0);
    client.connect(localhost, port, 2000);
    TcpSocket server;
    listener.accept(server);

    // Find the accepted socket's descriptor by its peer's port.
    int found = 0;
    // Starts at 3 to skip the standard streams. Numbers that are not open sockets fail getsockname
    // and are passed over.
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t l1 = sizeof local, l2 = sizeof peer;
        // The listener has no peer, so getpeername fails for it and it is not counted.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0 || local.sin_family != AF_INET)
            continue;
        // The accepted socket has the port as its local one and the client has it as its peer's,
        // so both ends match; hence the 2 expected below.
        if (ntohs(local.sin_port) == port || ntohs(peer.sin_port) == port) {
            ++found;
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
            EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
            EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        }
    }
    EXPECT_EQ(found, 2);
}

TEST(TcpSocket, AcceptIntoAnOpenTargetClosesItsOldConnection)
{
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    TcpSocket first, second, target;
    first.bind(IpAddress(), 0);
    first.connect(localhost, port, 2000);
    listener.accept(target);
    second.bind(IpAddress(), 0);
    second.connect(localhost, port, 2000);
    // The old connection is not left open behind the new one.
    listener.accept(target);
    // Connections are accepted in the order they arrived, so the second accept must bring the
    // second client.
    EXPECT_EQ(target.getRemotePort(), second.getLocalPort());
    first.setReadTimeout(2000);
    char buffer[4];
    // The end of the stream, not a reset, shows that the replaced connection was closed in an
    // orderly way.
    EXPECT_EQ(first.read(buffer, sizeof buffer), -1);
}

TEST(TcpSocket, NoDescriptorIsLeftOpen)
{
    // Sockets that were open before the test are recorded, so that only differences count.
    const std::set<int> before = sockettest::openSockets();
    {
        TcpSocket listener;
        int port = listenOnFreePort(listener);
        // A failed bind keeps its descriptor until the next bind or the end.
        TcpSocket failed;
        EXPECT_THROW(failed.bind(localhost, port), BindException);
        // The second failure must replace the descriptor kept from the first one, not add another.
        EXPECT_THROW(failed.bind(localhost, port), BindException);
        TcpSocket refused;
        refused.bind(IpAddress(), 0);
        EXPECT_THROW(refused.connect(localhost, sockettest::freeTcpPort(), 2000), ConnectException);
        // One listener serving connection after connection.
        TcpSocket client, temporary, worker;
        // From the second round on, client and worker still hold a connection, so binding and
        // moving into them has to release the old descriptor. Any leak would grow with the rounds
        // and spoil the count below.
        for (int i = 0; i < 3; ++i) {
            client.bind(IpAddress(), 0);
            client.connect(localhost, port, 2000);
            listener.accept(temporary);
            worker.MoveAccepted(temporary);
        }
        std::set<int> now = sockettest::openSockets();
        // The five are listener, failed, refused, client and worker. temporary holds none because
        // it has handed its connection over.
        EXPECT_EQ(now.size(), before.size() + 5);
        // None of them is inherited by a program this process starts.
        for (int fd : now) {
            if (!before.count(fd)) {
                EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
            }
        }
        worker.abort();
        client.close();
        // abort and close release their descriptors at once, which leaves listener, failed and
        // refused.
        EXPECT_EQ(sockettest::openSockets().size(), before.size() + 3);
    }
    // The destructors at the end of the block must have closed those three. Comparing the sets,
    // not just their sizes, also shows that the earlier sockets are untouched.
    EXPECT_EQ(sockettest::openSockets(), before);
}
