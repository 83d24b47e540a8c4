/*
 * Checks that a blocking socket call ends when its thread is interrupted, and that several threads
 * can accept on one listener. The interrupt tests start the call in a second thread through
 * interruptDuring, interrupt that thread and compare the exception text and status. Each of them
 * also hands over a way to end the call by other means, so that a missed interrupt gives a failed
 * test and not a hanging one. The interrupt tests for accept, read and receive repeat this 20
 * times on the same socket, which must therefore stay usable after an interrupt.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>
#include <string>

#include "lib/status.h"
#include "net/DatagramSocket.h"
#include "net/PipeSocket.h"
#include "net/SocketException.h"
#include "net/SocketPeer.h"
#include "support/TestThread.h"

namespace {

std::string str(const String& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

CString cs(const std::string& s)
{
    return CString(s.c_str(), static_cast<int32_t>(s.size()));
}

// Runs op in a Thread and interrupts it; unblock() frees a thread that did
// not end. Returns the toString() and status of what op threw.
std::string interruptDuring(const std::function<void()>& op, const std::function<void()>& unblock,
                            uint32_t& status)
{
    // The flag is atomic because the calling thread polls it while the other thread runs. The text
    // and the status need no such protection for the caller: it reads them only after join.
    std::atomic<bool> done{false};
    std::string text = "nothing thrown";
    Ptr<FnThread> t = startThread([&] {
        try {
            // Handlers are tried in order, so a time-out is reported as "timeout" even if its
            // class would also match a later handler. That text fails the callers' comparison with
            // "I/O interrupted".
            op();
        } catch (const SocketTimeoutException&) {
            text = "timeout";
        } catch (const InterruptedIOException& e) {
            text = str(e.toString());
            status = e.getStatus();
        } catch (const IOException& e) {
            text = "other: " + str(e.toString());
        }
        done = true;
    });
    // Nothing waits for op to reach its blocking call first, so the interrupt can arrive before
    // the call or in the middle of it. Both must end in the same exception.
    t->interrupt();
    bool ended = waitFor([&] { return done.load(); }, 5000);
    // Without this step join would wait for ever on a thread whose call missed the interrupt. The
    // value of ended was taken before, so the test still fails.
    if (!ended)
        unblock();
    t->join();
    EXPECT_TRUE(ended) << "operation was not interrupted";
    return text;
}

}  // namespace

TEST(PipeSocketInterrupt, AcceptAndReadEndAtOnce)
{
    sockettest::TempDirectory dir;
    std::string path = dir.file("i.sock");
    PipeSocket listener;
    listener.listen(cs(path), nullptr);
    for (int i = 0; i < 20; ++i) {
        PipeSocket target;
        uint32_t status = 0;
        EXPECT_EQ(interruptDuring([&] { listener.accept(target); },
                                  [&] {
                                      PipeSocket c;
                                      c.connect(cs(path));
                                  },
                                  status),
                  "I/O interrupted");
        EXPECT_EQ(status, StatusThreadInterrupted);
    }

    PipeSocket client, server;
    client.connect(cs(path));
    listener.accept(server);
    for (int i = 0; i < 20; ++i) {
        uint32_t status = 0;
        char buffer[8];
        EXPECT_EQ(interruptDuring([&] { server.read(buffer, sizeof buffer); }, [&] { client.close(); }, status),
                  "I/O interrupted");
        EXPECT_EQ(status, StatusThreadInterrupted);
    }

    // A write to a peer that does not read.
    std::string block(1 << 16, 'x');
    // The loop offers 1000 blocks of 65536 bytes, about 65 MB, and the client stays open without
    // reading. The socket buffers fill up long before the end, so the interrupt meets a blocked
    // write.
    uint32_t status = 0;
    EXPECT_EQ(interruptDuring(
                  [&] {
                      for (int i = 0; i < 1000; ++i)
                          server.write(block.data(), static_cast<int>(block.size()));
                  },
                  [&] { client.close(); }, status),
              "I/O interrupted");
    EXPECT_EQ(status, StatusThreadInterrupted);
}

TEST(PipeSocketConcurrency, WorkersShareOneListener)
{
    // Several workers wait in accept on one listener; every client is served
    // by exactly one of them.
    sockettest::TempDirectory dir;
    std::string path = dir.file("w.sock");
    PipeSocket listener;
    listener.listen(cs(path), nullptr);
    listener.setReadTimeout(5000);
    const int workers = 3, clientsPerWorker = 5;
    std::atomic<int> served{0};
    std::atomic<int> lostRaces{0};
    std::vector<Ptr<FnThread>> threads;
    for (int w = 0; w < workers; ++w) {
        threads.push_back(startThread([&] {
            PipeSocket conn;
            int mine = 0;
            // A worker stops after five clients of its own or once all 15 are counted. As no
            // worker serves more than five, 15 served clients need all three workers.
            while (mine < clientsPerWorker && served.load() < workers * clientsPerWorker) {
                try {
                    listener.accept(conn);
                } catch (const InterruptedIOException&) {
                    // Ends a worker that was still waiting in accept when the main thread
                    // interrupted it.
                    return;
                } catch (const IOException& e) {
                    // Another worker took the connection first.
                    EXPECT_EQ(str(e.getMessage()), "Error accepting unix socket connection");
                    ++lostRaces;
                    continue;
                }
                conn.setReadTimeout(5000);
                char buffer[16];
                // One read is enough for the short messages: the longest, "hello 14", has 8 bytes
                // and fits the buffer of 16.
                int n = conn.read(buffer, sizeof buffer);
                if (n > 0)
                    conn.write(buffer, n);
                conn.close();
                ++mine;
                ++served;
            }
        }));
    }
    for (int c = 0; c < workers * clientsPerWorker; ++c) {
        PipeSocket client;
        client.setReadTimeout(5000);
        client.connect(cs(path));
        std::string text = "hello " + std::to_string(c);
        client.write(text.data(), static_cast<int>(text.size()));
        char buffer[16];
        int n = client.read(buffer, sizeof buffer);
        // A result of 0 or -1 becomes an empty string here. Converted directly to size_t, -1 would
        // become a huge length.
        ASSERT_EQ(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)), text);
    }
    // Workers still waiting for a client are told to stop.
    for (auto& t : threads)
        t->interrupt();
    // The threads use the listener and the counters of this stack frame by reference, so they must
    // end before the function returns. The join also makes the count final, since a client can
    // have its echo before the worker reaches ++served.
    for (auto& t : threads)
        t->join();
    EXPECT_EQ(served.load(), workers * clientsPerWorker);
}

TEST(DatagramSocketInterrupt, ReceiveEndsAtOnce)
{
    Ptr<DatagramSocket> s(new DatagramSocket);
    // Port 0 lets the system choose a free port; the unblocking sender below asks for it with
    // getLocalPort.
    s->bind(IpAddress(SSTR("127.0.0.1")), 0);
    for (int i = 0; i < 20; ++i) {
        uint32_t status = 0;
        DatagramPacket p;
        EXPECT_EQ(interruptDuring([&] { s->receive(p, 30); },
                                  [&] {
                                      Ptr<DatagramSocket> o(new DatagramSocket);
                                      o->bind(IpAddress(SSTR("127.0.0.1")), 0);
                                      o->send(DatagramPacket(IpAddress(SSTR("127.0.0.1")), s->getLocalPort(),
                                                             SSTR("wake")));
                                  },
                                  status),
                  "I/O interrupted");
        EXPECT_EQ(status, StatusThreadInterrupted);
    }
}
