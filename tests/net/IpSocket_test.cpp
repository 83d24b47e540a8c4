/*
 * Tests waiting on a TCP socket and switching its blocking mode, using real descriptors on the
 * loopback interface. The tests make the descriptors themselves and put them into an IpSocket
 * through a small subclass. Each one first brings a connection into a certain state, such as idle,
 * readable, refused or reset, and then calls poll. The result is either the set of ready kinds or
 * an exception whose type, message and status tell what happened.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "lib/status.h"
#include "net/IpSocket.h"
#include "net/SocketException.h"
#include "net/SocketPeer.h"

namespace {

std::string str(const String& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

// An IpSocket over a descriptor made by the test.
class TestSocket : public IpSocket {
public:
    // The object takes over a descriptor that already exists. The tests close the peer's end
    // themselves but not a descriptor after handing it over here.
    explicit TestSocket(int fd) { _fd = fd; }
    int fd() const { return _fd; }
    // Only the number is replaced; the descriptor held before is not closed.
    void setFd(int fd) { _fd = fd; }
};

sockaddr_in loopback(int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is given in host order and converted here; 0 lets the system choose one when
    // binding.
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// A listener on an ephemeral loopback port.
int listener(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 5);
    // The port is known only after bind, so it is read back from the system.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// A connected loopback TCP pair.
void tcpPair(int& a, int& b)
{
    int port;
    int l = listener(port);
    a = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(port);
    // The connect completes as soon as the listener's queue has taken the connection, before
    // accept is called. So one thread can make both ends, and accept finds the connection waiting
    // although the listener does not block. The ASSERT macros return from the function and
    // therefore need it to return void.
    ASSERT_EQ(::connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    b = ::accept(l, nullptr, nullptr);
    ASSERT_GE(b, 0);
    ::close(l);
}

long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(IpSocket, PollTimesOut)
{
    // The other end stays open and silent until the test is over; closing it earlier would make
    // the socket readable and end the wait.
    int c, d;
    tcpPair(c, d);
    TestSocket idle(c);

    auto start = std::chrono::steady_clock::now();
    try {
        // A time-out of 0 only looks at the present state, and even then "nothing ready" is an
        // exception, not an empty result.
        idle.poll(IpSocket::WaitRead, 0);
        FAIL() << "no time-out";
    } catch (const SocketTimeoutException& e) {
        // This is ETIMEDOUT on Linux. The printed form leaves the number out.
        EXPECT_EQ(e.getStatus(), 110u);
        EXPECT_EQ(str(e.toString()), "Timed out");
    }
    EXPECT_LT(msSince(start), 50);

    start = std::chrono::steady_clock::now();
    EXPECT_THROW(idle.poll(IpSocket::WaitRead, 150), SocketTimeoutException);
    long long waited = msSince(start);
    // The limits leave room for rounding below and for a busy machine above the 150 ms asked for.
    EXPECT_GE(waited, 140);
    EXPECT_LT(waited, 2000);
    ::close(d);
}

TEST(IpSocket, PollReportsReadyKinds)
{
    int a, b;
    tcpPair(a, b);
    TestSocket s(a);
    // The same writable socket answers with the kind that was asked for, so a connect wait does
    // not come back as a write wait.
    EXPECT_EQ(s.poll(IpSocket::WaitWrite, 0), IpSocket::WaitWrite);
    EXPECT_EQ(s.poll(IpSocket::WaitConnect, 0), IpSocket::WaitConnect);
    ASSERT_EQ(::write(b, "x", 1), 1);
    EXPECT_EQ(s.poll(IpSocket::WaitRead, 1000), IpSocket::WaitRead);
    // The byte has not been read, so the socket is still readable, and both kinds are reported
    // together.
    EXPECT_EQ(s.poll(IpSocket::WaitRead | IpSocket::WaitWrite, 0), IpSocket::WaitRead | IpSocket::WaitWrite);

    // After the peer closed, a read wait returns (the read then sees the
    // end); the hang-up is no error here.
    ::close(b);
    EXPECT_EQ(s.poll(IpSocket::WaitRead, 1000) & IpSocket::WaitRead, IpSocket::WaitRead);

    int port;
    int l = listener(port);
    TestSocket ls(l);
    // A listener without a waiting connection times out like an idle socket; once a client has
    // connected, the wait succeeds before accept is called.
    EXPECT_THROW(ls.poll(IpSocket::WaitAccept, 0), SocketTimeoutException);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(port);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(ls.poll(IpSocket::WaitAccept, 1000), IpSocket::WaitAccept);
    ::close(c);
}

TEST(IpSocket, RefusedConnectIsPortUnreachable)
{
    // The socket must not block, so that connect returns while the attempt is under way and the
    // refusal is left for poll to find.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    TestSocket s(fd);
    sockaddr_in sa = loopback(sockettest::freeTcpPort());
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // If the system refuses within connect itself, the error has been delivered already and poll
    // would have nothing to report, so the test is skipped.
    if (rc == -1 && errno == ECONNREFUSED)
        GTEST_SKIP() << "refused at once";
    ASSERT_EQ(errno, EINPROGRESS);
    try {
        // The wait has to fetch the socket's pending error and turn it into the matching
        // exception; status 111 is ECONNREFUSED on Linux.
        s.poll(IpSocket::WaitConnect, 2000);
        FAIL() << "no exception";
    } catch (const PortUnreachableException& e) {
        EXPECT_EQ(e.getStatus(), 111u);
        EXPECT_EQ(str(e.toString()), "Socket error, status = ECONNREFUSED");
    }
}

TEST(IpSocket, HangUpDuringConnectWaitWithoutPendingError)
{
    // An unconnected TCP socket reports output and hang-up.
    TestSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    try {
        s.poll(IpSocket::WaitConnect, 0);
        FAIL() << "no exception";
    } catch (const SocketException& e) {
        // There is no pending error to explain the hang-up, so the message names the poll event
        // and the status stays 0.
        EXPECT_EQ(str(e.getMessage()), "pollHUP");
        EXPECT_EQ(e.getStatus(), 0u);
    }
    // During a write wait the hang-up is left to the write itself.
    EXPECT_EQ(s.poll(IpSocket::WaitWrite, 0), IpSocket::WaitWrite);
}

TEST(IpSocket, ErrorEventOnResetConnection)
{
    int a, b;
    tcpPair(a, b);
    TestSocket s(a);
    // Lingering switched on with a time of 0 makes close reset the connection instead of ending it
    // in order, so the peer sees an error and not just the end of the data.
    struct linger reset = {1, 0};
    ::setsockopt(b, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(b);
    try {
        s.poll(IpSocket::WaitRead, 2000);
        FAIL() << "no exception";
    } catch (const SocketException& e) {
        EXPECT_EQ(str(e.getMessage()), "pollERR");
        // The status is the error pending on the socket, while the message tells which poll event
        // brought it up.
        EXPECT_EQ(e.getStatus(), static_cast<uint32_t>(ECONNRESET));
        EXPECT_EQ(str(e.toString()), "Socket error (pollERR), status = ECONNRESET");
    }
}

TEST(IpSocket, InvalidDescriptor)
{
    // Duplicating and closing a descriptor gives a number that was valid a moment ago and is now
    // free, so it is certain not to be open here.
    int spare = ::dup(0);
    ::close(spare);
    TestSocket s(spare);
    try {
        s.poll(IpSocket::WaitRead, 0);
        FAIL() << "no exception";
    } catch (const SocketException& e) {
        // The poll system call flags a closed descriptor as an event and does not fail, so the
        // status is set to EINVAL. Below, setBlocking reports EBADF, the system's own error.
        EXPECT_EQ(str(e.getMessage()), "pollNVAL");
        EXPECT_EQ(e.getStatus(), static_cast<uint32_t>(EINVAL));
    }
    try {
        s.setBlocking(false);
        FAIL() << "no exception";
    } catch (const SocketException& e) {
        EXPECT_EQ(str(e.toString()), "Socket error (setBlocking), status = EBADF");
    }
    // Takes the stale number out of the object before it is destroyed, as the system may give that
    // number to another file.
    s.setFd(-1);
}

TEST(IpSocket, SetBlockingKeepsOtherFlags)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_APPEND);
    // O_APPEND serves as a flag that has nothing to do with blocking. It must survive both calls,
    // so setBlocking has to change the one bit within the present flags and not write a new set.
    TestSocket s(fd);
    s.setBlocking(false);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK | O_APPEND);
    s.setBlocking(true);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
}
