/*
 * Exercises UDP sockets over the loopback interface: sending, receiving with a time-out, cutting
 * of long datagrams, buffer size, errors and the release of descriptors. Most tests bind two
 * sockets to ports chosen by the system and let one send to the other. A socket must be bound
 * before packetTo can aim at it, since the port is read back from it. The received packet carries
 * the sender's address and a mark that tells whether data was cut off.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "net/DatagramPacket.h"
#include "net/DatagramSocket.h"
#include "net/SocketException.h"
#include "net/SocketPeer.h"

namespace {

const IpAddress localhost(SSTR("127.0.0.1"));

std::string str(const String& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

// Uses the steady clock, so a change of the system time cannot disturb the measured waits.
long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

DatagramPacket packetTo(const DatagramSocket& s, const std::string& data)
{
    // The address is loopback whatever the socket is bound to; only the port comes from the
    // socket. This also reaches a socket bound to the wildcard address.
    return DatagramPacket(localhost, s.getLocalPort(), StringDsc(data.data(), static_cast<int32_t>(data.size())));
}

}  // namespace

TEST(DatagramSocket, SendAndReceiveReportsTheSender)
{
    Ptr<DatagramSocket> a(new DatagramSocket);
    Ptr<DatagramSocket> b(new DatagramSocket);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    // Afterwards getLocalPort gives the real number.
    a->bind(localhost, 0);
    b->bind(IpAddress(), 0);
    EXPECT_EQ(a->getLocalAddress(), localhost);
    EXPECT_NE(a->getLocalPort(), 0);
    EXPECT_EQ(b->getLocalAddress(), IpAddress());
    EXPECT_NE(b->getLocalPort(), 0);

    b->send(packetTo(*a, "query"));
    DatagramPacket received;
    ASSERT_TRUE(a->receive(received, 2));
    EXPECT_EQ(str(received.getData()), "query");
    // The sender is bound to the wildcard address, yet the packet names the address the datagram
    // really came from, which is what a reply needs.
    EXPECT_EQ(received.getAddress(), localhost);
    EXPECT_EQ(received.getPort(), b->getLocalPort());

    // The answer goes back to the reported sender.
    DatagramPacket answer(received.getAddress(), received.getPort(), SSTR("answer"));
    a->send(answer);
    ASSERT_TRUE(b->receive(received, 2));
    EXPECT_EQ(str(received.getData()), "answer");
    EXPECT_EQ(received.getPort(), a->getLocalPort());
    // One descriptor per socket is the figure to count on when the process limit is planned.
    EXPECT_EQ(DatagramSocket::getMaxResources().nofile.value(), 1);
}

TEST(DatagramSocket, ReceiveKeepsAtMost512Bytes)
{
    Ptr<DatagramSocket> a(new DatagramSocket), b(new DatagramSocket);
    a->bind(localhost, 0);
    b->bind(localhost, 0);
    // The factor 13 is odd, so the byte values repeat only after 256 places, and a shifted or
    // misplaced part would show in the comparison.
    std::string big(600, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 13);
    b->send(packetTo(*a, big));
    // Exactly 512 bytes is the largest size that still arrives whole under the default limit. The
    // same packet object is used for both, so the second receive also has to clear the cut mark.
    b->send(packetTo(*a, std::string(512, 'e')));
    DatagramPacket p;
    ASSERT_TRUE(a->receive(p, 2));
    EXPECT_EQ(str(p.getData()), big.substr(0, 512));
    EXPECT_TRUE(p.isCut());
    // The rest of the long datagram is gone; the next one comes whole.
    ASSERT_TRUE(a->receive(p, 2));
    EXPECT_EQ(str(p.getData()), std::string(512, 'e'));
    EXPECT_FALSE(p.isCut());
}

TEST(DatagramSocket, ReceiveLimitKeepsLargerDatagrams)
{
    Ptr<DatagramSocket> a(new DatagramSocket), b(new DatagramSocket);
    a->bind(localhost, 0);
    b->bind(localhost, 0);
    a->setReceiveLimit(1232);
    EXPECT_EQ(a->getReceiveLimit(), 1232);
    // The sizes lie above, at and far above the limit of 1232: 1300 loses 68 bytes, 1232 stays
    // whole, and 60000 is cut to 1232 without spoiling the socket.
    b->send(packetTo(*a, std::string(1300, 'k')));
    b->send(packetTo(*a, std::string(1232, 'w')));
    b->send(packetTo(*a, std::string(60000, 'h')));
    DatagramPacket p;
    ASSERT_TRUE(a->receive(p, 2));
    EXPECT_EQ(str(p.getData()), std::string(1232, 'k'));
    EXPECT_TRUE(p.isCut());
    ASSERT_TRUE(a->receive(p, 2));
    EXPECT_EQ(str(p.getData()), std::string(1232, 'w'));
    EXPECT_FALSE(p.isCut());
    ASSERT_TRUE(a->receive(p, 2));
    EXPECT_EQ(p.getData().length, 1232);
    EXPECT_TRUE(p.isCut());
    // Limits below 512 or above maxReceiveLimit are refused, not adjusted.
    EXPECT_THROW(a->setReceiveLimit(511), IllegalArgumentException);
    EXPECT_THROW(a->setReceiveLimit(DatagramSocket::maxReceiveLimit + 1), IllegalArgumentException);
}

// The buffer granted holds 2 KiB of it per datagram of an answer's size
// (the system counts each datagram's whole memory): what the DNS
// dispatcher relies on. Root may go beyond the system's limit.
TEST(DatagramSocket, ReceiveBufferHoldsTheDatagramsItWasSizedFor)
{
    Ptr<DatagramSocket> a(new DatagramSocket), b(new DatagramSocket);
    a->bind(localhost, 0);
    b->bind(localhost, 0);
    const int wanted = 2048 * 2048;
    // The return value is what the system really granted, which may be less than the 4 MiB asked
    // for, so the rest of the test counts with it.
    int granted = a->setReceiveBuffer(wanted);
    if (geteuid() == 0) {
        EXPECT_GE(granted, wanted);
    }
    // At least 128 KiB is required, that is room for 64 datagrams, so that the count below means
    // something.
    ASSERT_GE(granted, 2048 * 64);
    int count = granted / 2048;
    // Everything is sent before the first receive, so the whole load must fit in the buffer at
    // once. The number in front of the filling marks each datagram.
    for (int i = 0; i < count; i++)
        b->send(packetTo(*a, std::to_string(i) + std::string(300, 'a')));
    DatagramPacket p;
    int received = 0;
    // A wait of 0 seconds returns false once the queue is empty, which ends the loop. Comparing
    // with the running number shows a loss or a change of order at the place where it happens.
    while (a->receive(p, 0))
        EXPECT_EQ(str(p.getData()), std::to_string(received++) + std::string(300, 'a'));
    EXPECT_EQ(received, count);
}

TEST(DatagramSocket, ReceiveTimeOutIsFalse)
{
    Ptr<DatagramSocket> a(new DatagramSocket);
    a->bind(localhost, 0);
    // The packet is filled beforehand to show that a time-out leaves its old content alone.
    DatagramPacket p(localhost, 7, SSTR("old"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(a->receive(p, 0));
    EXPECT_LT(msSince(start), 100);
    EXPECT_EQ(str(p.getData()), "old");

    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(a->receive(p, 1));
    long long waited = msSince(start);
    // The lower bound is slightly under one second to allow for rounding; the upper one is wide so
    // that a busy machine does not fail the test.
    EXPECT_GE(waited, 990);
    EXPECT_LT(waited, 4000);

    try {
        a->receive(p, -1);
        FAIL() << "no exception";
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(str(e.getMessage()), "secsToWait must be >= 0");
    }
}

TEST(DatagramSocket, Errors)
{
    // Taken before the sockets exist, so the comparisons at the end show descriptors that were
    // left open.
    const std::set<int> before = sockettest::openSockets();
    Ptr<DatagramSocket> a(new DatagramSocket), b(new DatagramSocket);
    a->bind(localhost, 0);
    try {
        b->bind(localhost, a->getLocalPort());
        FAIL() << "no exception";
    } catch (const BindException& e) {
        EXPECT_EQ(e.getStatus(), static_cast<uint32_t>(EADDRINUSE));
        EXPECT_EQ(str(e.toString()),
                  "Error binding socket to 127.0.0.1:" + std::to_string(a->getLocalPort()) + ", status = EADDRINUSE");
    }
    // Rebinding the same object starts afresh.
    b->bind(localhost, 0);
    EXPECT_NE(b->getLocalPort(), a->getLocalPort());

    try {
        // The system refuses to send to the broadcast address unless the socket has asked for that
        // right, which gives EACCES. The message names the failing call.
        b->send(DatagramPacket(IpAddress(SSTR("255.255.255.255")), 9, SSTR("x")));
        FAIL() << "no exception";
    } catch (const SocketException& e) {
        EXPECT_EQ(str(e.getMessage()), "sendto");
        EXPECT_EQ(e.getStatus(), static_cast<uint32_t>(EACCES));
    }
    // An empty datagram is treated as a mistake of the caller, hence an assertion and not a socket
    // error.
    EXPECT_THROW(b->send(DatagramPacket(localhost, a->getLocalPort(), SSTR(""))), AssertionError);

    // The failed and the replaced descriptors are closed.
    EXPECT_EQ(sockettest::openSockets().size(), before.size() + 2);
    // Dropping the references must close both sockets, which brings the set back to its first
    // state.
    a = nullptr;
    b = nullptr;
    EXPECT_EQ(sockettest::openSockets(), before);
}

TEST(DatagramSocket, RecvFromIsOneRawCall)
{
    Ptr<DatagramSocket> a(new DatagramSocket), b(new DatagramSocket);
    a->bind(localhost, 0);
    b->bind(localhost, 0);
    unsigned char buffer[16];
    InetSocketAddress from;
    // With nothing queued the raw call returns -1 at once and leaves the reason in errno; it
    // neither waits nor throws. That is why the reads below are repeated in a loop.
    EXPECT_EQ(a->recvFrom(buffer, sizeof buffer, from), -1);
    EXPECT_EQ(errno, EAGAIN);
    b->send(packetTo(*a, "raw2"));
    int n = -1;
    for (int i = 0; i < 1000 && n < 0; ++i)
        n = a->recvFrom(buffer, sizeof buffer, from);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "raw2");
    EXPECT_EQ(from.getPort(), b->getLocalPort());
    // A longer datagram gives its whole length; the buffer holds its start.
    b->send(packetTo(*a, "0123456789abcdefXYZ"));
    n = -1;
    for (int i = 0; i < 1000 && n < 0; ++i)
        n = a->recvFrom(buffer, sizeof buffer, from);
    // The result is 10 + 6 + 3 = 19 although the buffer holds 16 bytes. A caller must compare it
    // with the buffer size before using it as a count of valid bytes.
    EXPECT_EQ(n, 19);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 16), "0123456789abcdef");
}

TEST(DatagramPacket, ToStringIsTheHexDump)
{
    // Twenty bytes make one full row of 16 and one of 4. The short row has 8 hex digits and is
    // filled with 24 blanks to 32 columns, so the text part stays aligned; the byte 0x01 appears
    // as a dot.
    DatagramPacket p(localhost, 53, SSTR("ABCDEFGHIJKLMNOP\x01xyz"));
    std::string dump = str(p.toString());
    EXPECT_EQ(dump,
              "4142434445464748494A4B4C4D4E4F50 ABCDEFGHIJKLMNOP\n"
              "0178797A" + std::string(24, ' ') + " .xyz\n");
    EXPECT_EQ(str(DatagramPacket().toString()), "");
}
