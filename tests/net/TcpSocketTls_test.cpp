// TLS on TCP sockets: handshakes in both roles, the pump, peers that are not
// TLS, stop answering or close, and the orderly TLS close.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "crypto/OpenSSL.h"
#include "lib/status.h"
#include "net/SSLContext.h"
#include "net/SocketException.h"
#include "net/TcpSocket.h"
#include "net/TlsTestPeers.h"

using namespace tlstest;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void connectTo(TcpSocket& socket, int port, int readTimeout = 5000)
{
    OpenSSL::initialize();
    socket.bind(IpAddress(SSTR("0.0.0.0")), 0);
    socket.connect(IpAddress(SSTR("127.0.0.1")), port, 5000);
    socket.setReadTimeout(readTimeout);
    socket.setWriteTimeout(5000);
}

std::string readLine(TcpSocket& socket)
{
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
        int n = socket.read(&c, 1);
        if (n < 0)
            break;
        line += c;
    }
    return line;
}

std::string reversedLine(std::string line)
{
    return std::string(line.rbegin(), line.rend()) + "\n";
}

}  // namespace

// Handshake, both directions with more than one pair buffer of data, and the
// close notification against the library's own command-line server.
TEST(TcpSocketTls, ClientAgainstOpenSslServer)
{
    OpenSslServer server;
    TcpSocket socket;
    connectTo(socket, server.port());
    socket.startTls(new SSLContext());
    EXPECT_TRUE(socket.isTlsActive());
    EXPECT_EQ(socket.tryRead(nullptr, 10), 0);

    socket.write("hello world\n", 12);
    EXPECT_EQ(readLine(socket), "dlrow olleh\n");

    std::string big;
    for (int i = 0; i < 12000; i++)
        big += static_cast<char>('a' + i % 26);
    socket.write(big.data(), static_cast<int>(big.size()));
    socket.write("\n", 1);
    EXPECT_EQ(readLine(socket), reversedLine(big));

    auto start = Clock::now();
    socket.close();
    EXPECT_LT(msSince(start), 4000);
    EXPECT_FALSE(socket.isTlsActive());
    EXPECT_FALSE(socket.isOpen());
}

// A peer that answers the client hello with text gives the TLS error at once,
// and the socket is left without TLS.
TEST(TcpSocketTls, PlainTextPeerGivesSslException)
{
    RawPeer peer([](int fd) {
        readRecord(fd);
        const char reply[] = "500 5.5.1 Command unrecognized\r\n";
        ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
        drain(fd);
    });
    TcpSocket socket;
    connectTo(socket, peer.port());
    auto start = Clock::now();
    try {
        socket.startTls(new SSLContext());
        FAIL() << "handshake with a plain-text peer succeeded";
    } catch (const SSLException& e) {
        EXPECT_EQ(e.getStatus(), StatusSslError);
        std::string message = e.getMessage().c_str();
        EXPECT_NE(message.find("wrong version number"), std::string::npos) << message;
        EXPECT_EQ(std::string(e.toString().c_str()), "SSL error: " + message);
    }
    EXPECT_LT(msSince(start), 2000);
    EXPECT_FALSE(socket.isTlsActive());
    // Still a plain connection.
    socket.write("QUIT\r\n", 6);
    socket.close();
}

TEST(TcpSocketTls, PeerClosingMidHandshakeGivesDoSslIo)
{
    RawPeer peer([](int fd) { readRecord(fd); });
    TcpSocket socket;
    connectTo(socket, peer.port());
    try {
        socket.startTls(new SSLContext());
        FAIL() << "handshake succeeded";
    } catch (const SSLException& e) {
        FAIL() << e.what();
    } catch (const SocketException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "doSslIo");
        EXPECT_EQ(e.getStatus(), 32u);
    }
    socket.close();
}

namespace {

// The start of a TLS record of the given type that announces 16384 bytes,
// then one byte of it every 100 ms while the client listens (at most 5 s).
void trickleRecord(int fd, unsigned char type)
{
    const unsigned char header[] = {type, 3, 3, 0x40, 0};
    for (size_t i = 0; i < 50; i++) {
        unsigned char byte = i < sizeof header ? header[i] : 0;
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

// A handshake and a close each end within one read time-out of 300 ms from
// their start, whether the peer is silent or sends a byte every 100 ms: the
// handshake with the time-out (the TLS state stays until the close), the
// close quietly.
TEST(TcpSocketTls, SilentOrTricklingPeerTimesOutWithinOneReadTimeout)
{
    enum Step { Handshake, Close };
    struct Case {
        const char* name;
        Step step;
        bool trickle;
    };
    const Case cases[] = {
        {"silent peer mid-handshake", Handshake, false},
        {"trickling peer mid-handshake", Handshake, true},
        {"silent peer at the close", Close, false},
        {"trickling peer at the close", Close, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer([c](int fd) {
            if (c.step == Handshake) {
                readRecord(fd);
                if (c.trickle)
                    trickleRecord(fd, 0x16);
            } else {
                // Handshake done, the peer never sends its close notification.
                PeerSsl ssl(fd, true);
                if (c.trickle)
                    trickleRecord(fd, 0x17);
            }
            drain(fd);
        });
        TcpSocket socket;
        connectTo(socket, peer.port(), 300);
        if (c.step == Close)
            socket.startTls(new SSLContext());
        auto start = Clock::now();
        long elapsed;
        if (c.step == Handshake) {
            EXPECT_THROW(socket.startTls(new SSLContext()), SocketTimeoutException);
            elapsed = msSince(start);
            EXPECT_TRUE(socket.isTlsActive());
            socket.close();
            EXPECT_FALSE(socket.isTlsActive());
        } else {
            EXPECT_NO_THROW(socket.close());
            elapsed = msSince(start);
        }
        EXPECT_GE(elapsed, 250);
        EXPECT_LT(elapsed, 900);
        EXPECT_FALSE(socket.isOpen());
    }
}

// The handshake's bound ends with it: a read long after it waits with the
// read time-out again.
TEST(TcpSocketTls, ReadsAfterTheHandshakeWaitWithTheReadTimeout)
{
    RawPeer peer([](int fd) {
        PeerSsl ssl(fd, true);
        std::string request;
        if (ssl.ok() && ssl.readExactly(request, 4)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ssl.write("ok");
        }
        drain(fd);
    });
    TcpSocket socket;
    connectTo(socket, peer.port(), 300);
    socket.startTls(new SSLContext());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    socket.write("ping", 4);
    char buffer[2];
    std::string reply;
    while (reply.size() < 2) {
        int n = socket.read(buffer, static_cast<int>(2 - reply.size()));
        ASSERT_GT(n, 0);
        reply.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(reply, "ok");
    socket.close();
}

// Written records go out before the read waits for the peer; the peer's close
// notification is the end of the stream.
TEST(TcpSocketTls, WriteThenReadAndCloseNotification)
{
    RawPeer peer([](int fd) {
        PeerSsl ssl(fd, true);
        std::string request;
        if (ssl.ok() && ssl.readExactly(request, 100) && request == std::string(100, 'x'))
            ssl.write("ok");
        SSL_shutdown(ssl.get());
        drain(fd);
    });
    TcpSocket socket;
    connectTo(socket, peer.port());
    socket.startTls(new SSLContext());
    std::string request(100, 'x');
    socket.write(request.data(), 100);
    char buffer[16];
    std::string reply;
    int n;
    while ((n = socket.read(buffer, sizeof buffer)) > 0)
        reply.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(n, -1);
    EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
    socket.close();
}

// The server role on an accepted socket; shutdownOutput sends the close
// notification, which the peer reads as the end.
TEST(TcpSocketTls, ServerRoleOnAcceptedSocket)
{
    OpenSSL::initialize();
    // A free port for the listener (bind with port 0 makes an outbound socket).
    int port = 0;
    {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::close(probe);
    }
    TcpSocket listener;
    listener.bind(IpAddress(SSTR("127.0.0.1")), port);

    std::string pem = credentials().cert + credentials().key;
    std::string received;
    bool peerSawEnd = false;
    std::thread client([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            PeerSsl ssl(fd, false);
            if (ssl.ok() && ssl.write("ping") && ssl.readExactly(received, 4)) {
                char c;
                peerSawEnd = SSL_read(ssl.get(), &c, 1) == 0 && SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN;
                SSL_shutdown(ssl.get());
            }
        }
        ::close(fd);
    });

    std::string request;
    std::string serverError;
    try {
        TcpSocket connection;
        listener.accept(connection);
        connection.setReadTimeout(5000);
        connection.setWriteTimeout(5000);
        Ptr<SSLContext> context(new SSLContext());
        context->setCertificate(StringDsc(pem.c_str()), StringDsc());
        connection.startTls(context);
        char buffer[4];
        while (request.size() < 4) {
            int n = connection.read(buffer, static_cast<int>(4 - request.size()));
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        connection.write("pong", 4);
        connection.shutdownOutput();
        connection.close();
    } catch (const std::exception& e) {
        serverError = e.what();
    }
    client.join();
    listener.close();
    EXPECT_EQ(serverError, "");
    EXPECT_EQ(request, "ping");
    EXPECT_EQ(received, "pong");
    EXPECT_TRUE(peerSawEnd);
}

// Verification is off by default (the self-signed certificate passes above);
// switched on, the same certificate fails the handshake.
TEST(TcpSocketTls, PeerVerificationCanBeSwitchedOn)
{
    for (int variant = 0; variant < 2; variant++) {
        RawPeer peer([](int fd) { PeerSsl ssl(fd, true); });
        TcpSocket socket;
        connectTo(socket, peer.port());
        Ptr<SSLContext> context(new SSLContext());
        EXPECT_FALSE(context->verifiesPeer());
        if (variant == 0)
            context->setPeerVerification(true, SSTR("localhost"));
        else
            socket.setRequireCertificate(true);
        try {
            socket.startTls(context);
            ADD_FAILURE() << "self-signed certificate accepted, variant " << variant;
        } catch (const SSLException& e) {
            EXPECT_NE(std::string(e.getMessage().c_str()).find("certificate verify failed"), std::string::npos)
                << e.getMessage().c_str();
        }
        EXPECT_FALSE(socket.isTlsActive());
        socket.close();
    }
}
