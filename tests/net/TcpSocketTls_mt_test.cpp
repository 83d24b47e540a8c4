// One TLS context shared by several library threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "crypto/OpenSSL.h"
#include "lib/status.h"
#include "net/SSLContext.h"
#include "net/SocketException.h"
#include "net/TcpSocket.h"
#include "net/TlsTestPeers.h"
#include "support/TestThread.h"

using namespace tlstest;

TEST(TcpSocketTlsMt, SharedContextAcrossThreads)
{
    // Both calls run before any peer or worker exists, so their set-up is complete before several
    // threads use it.
    OpenSSL::initialize();
    credentials();
    constexpr int threads = 4;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < threads; i++) {
        peers.push_back(std::make_unique<RawPeer>([](int fd) {
            PeerSsl ssl(fd, true);
            std::string request;
            if (ssl.ok() && ssl.readExactly(request, 5))
                ssl.write(request);
            SSL_shutdown(ssl.get());
            drain(fd);
        }));
    }
    // The object under test: all four workers hand this one context to startTls(), while each has
    // a socket of its own.
    Ptr<SSLContext> context(new SSLContext());
    std::atomic<int> echoed{0};
    std::vector<Ptr<FnThread>> workers;
    for (int i = 0; i < threads; i++) {
        int port = peers[static_cast<size_t>(i)]->port();
        // port and i are copied, because they change or vanish while the thread runs. The rest is
        // captured by reference and stays alive until the joins below.
        workers.push_back(startThread([&, port, i] {
            TcpSocket socket;
            socket.bind(IpAddress(SSTR("0.0.0.0")), 0);
            socket.connect(IpAddress(SSTR("127.0.0.1")), port, 5000);
            socket.setReadTimeout(5000);
            socket.setWriteTimeout(5000);
            socket.startTls(context);
            std::string request = "req-" + std::to_string(i);
            // "req-" and one digit make 5 bytes, the length the peer reads; this holds for up to
            // 10 threads. The digit differs per worker, so a reply that strayed to another
            // connection is not counted.
            socket.write(request.data(), 5);
            std::string reply;
            char buffer[8];
            int n;
            // The echo may arrive in pieces; the end of the stream or an error also stops the
            // loop, and the comparison then fails.
            while (reply.size() < 5 && (n = socket.read(buffer, sizeof buffer)) > 0)
                reply.append(buffer, static_cast<size_t>(n));
            if (reply == request)
                echoed++;
            socket.close();
        }));
    }
    for (auto& worker : workers)
        worker->join();
    peers.clear();
    EXPECT_EQ(echoed.load(), threads);
}

// A handshake waiting for a silent peer ends on thread interruption.
TEST(TcpSocketTlsMt, InterruptionEndsHandshakeWait)
{
    OpenSSL::initialize();
    std::atomic<bool> helloSeen{false};
    RawPeer peer([&](int fd) {
        readRecord(fd);
        // Set after the client's first record has been read. No answer follows, so the client
        // stays in its handshake.
        helloSeen = true;
        drain(fd);
    });
    std::atomic<bool> interrupted{false};
    std::atomic<bool> tlsKept{false};
    Ptr<FnThread> worker = startThread([&] {
        TcpSocket socket;
        socket.bind(IpAddress(SSTR("0.0.0.0")), 0);
        socket.connect(IpAddress(SSTR("127.0.0.1")), peer.port(), 5000);
        socket.setReadTimeout(-1);
        // A time-out lands in the empty handler and leaves both flags false, so only an
        // interruption passes the test.
        try {
            socket.startTls(new SSLContext());
        } catch (const SocketTimeoutException&) {
        } catch (const InterruptedIOException& e) {
            interrupted = e.getStatus() == StatusThreadInterrupted;
            // The interrupted handshake must not switch the socket back to plain text.
            tlsKept = socket.isTlsActive();
        }
        socket.close();
    });
    // Interrupting earlier could hit the connect instead of the wait inside the handshake.
    while (!helloSeen)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker->interrupt();
    worker->join();
    EXPECT_TRUE(interrupted.load());
    EXPECT_TRUE(tlsKept.load());
}
