/*
 * Checks that a thread blocked in a TcpSocket read, accept, write or connect is released when
 * another thread interrupts it, and that a plain signal does not lengthen a time-out. The tests of
 * a blocked call hand it to interruptDuring, which runs it in a second thread, interrupts that
 * thread and records the result in an Outcome for expectInterrupted to compare. Connected sockets
 * come from Pair, over loopback and within one process. Results written by the second thread are
 * compared after it has been joined, which is what makes their plain, non-atomic fields readable.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/status.h"
#include "net/IpSocket.h"
#include "net/SocketException.h"
#include "net/SocketPeer.h"
#include "net/TcpSocket.h"
#include "support/TestThread.h"

namespace {

const IpAddress localhost(SSTR("127.0.0.1"));

// Copies by length, so the result does not depend on a terminating zero in the String.
std::string str(const String& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

int listenOnFreePort(TcpSocket& listener)
{
    // The port is free when it is picked, but another process can take it before the bind, so a
    // failed bind tries a fresh one. Attempts 0 to 10 make eleven tries; the last failure is
    // rethrown so that the loop cannot run forever.
    for (int attempt = 0;; ++attempt) {
        try {
            int port = sockettest::freeTcpPort();
            listener.bind(localhost, port);
            return port;
        } catch (const BindException&) {
            if (attempt == 10)
                throw;
        }
    }
}

// What a blocking operation in another thread ended with.
struct Outcome {
    // Set last by the worker and polled by interruptDuring. The other fields are not atomic and
    // may be read only after the join.
    std::atomic<bool> done{false};
    std::string type;
    std::string text;
    uint32_t status = 0;
};

// Runs op in a Thread, interrupts that thread, and waits for op to end.
// When op does not end in time, unblock() is called so the thread can be
// joined, and the test fails.
void interruptDuring(const std::function<void()>& op, const std::function<void()>& unblock, Outcome& outcome)
{
    Ptr<FnThread> t = startThread([&] {
        try {
            op();
            // Reached when op returns normally, so a call that completes is not mistaken for one
            // that was interrupted.
            outcome.type = "none";
        } catch (const SocketTimeoutException& e) {
            // A time-out is also an InterruptedIOException, so its handler has to stand first; in
            // the other order it would be recorded as "interrupted" and the tests could not tell
            // the two apart.
            outcome.type = "timeout";
            outcome.text = str(e.toString());
            outcome.status = e.getStatus();
        } catch (const InterruptedIOException& e) {
            outcome.type = "interrupted";
            outcome.text = str(e.toString());
            outcome.status = e.getStatus();
        } catch (const IOException& e) {
            outcome.type = "io";
            outcome.text = str(e.toString());
            outcome.status = e.getStatus();
        }
        outcome.done = true;
    });
    t->interrupt();
    // After 5 s without a result, unblock() releases op by other means. Without it the join below
    // would hang the whole test run.
    bool ended = waitFor([&] { return outcome.done.load(); }, 5000);
    if (!ended)
        unblock();
    // The worker uses op and outcome by reference, so it must have ended before this function
    // returns.
    t->join();
    EXPECT_TRUE(ended) << "operation was not interrupted";
}

void expectInterrupted(const Outcome& outcome)
{
    EXPECT_EQ(outcome.type, "interrupted") << outcome.text;
    EXPECT_EQ(outcome.text, "I/O interrupted");
    EXPECT_EQ(outcome.status, StatusThreadInterrupted);
}

struct Pair {
    TcpSocket listener, client, server;
    int port = 0;
    Pair()
    {
        // One thread is enough for both ends: the kernel completes the connection in the
        // listener's backlog, so connect returns before accept is called.
        port = listenOnFreePort(listener);
        client.bind(IpAddress(), 0);
        client.connect(localhost, port, 2000);
        listener.accept(server);
    }
};

}  // namespace

TEST(TcpSocketInterrupt, BlockedReadEndsAtOnce)
{
    // Repeated so that interruptions land before, during and after the
    // thread reaches its wait.
    for (int i = 0; i < 30; ++i) {
        Pair p;
        Outcome outcome;
        char buffer[16];
        // If the interruption is missed, closing the client gives the read an end of stream, and
        // the outcome becomes "none".
        interruptDuring([&] { p.server.read(buffer, sizeof buffer); }, [&] { p.client.close(); }, outcome);
        expectInterrupted(outcome);
    }
}

TEST(TcpSocketInterrupt, BlockedAcceptEndsAtOnce)
{
    TcpSocket listener;
    listenOnFreePort(listener);
    TcpSocket target;
    Outcome outcome;
    // The fallback connects a throwaway client, which gives the accept something to return.
    interruptDuring([&] { listener.accept(target); },
                    [&] {
                        TcpSocket c;
                        c.bind(IpAddress(), 0);
                        c.connect(localhost, listener.getLocalPort(), 1000);
                    },
                    outcome);
    expectInterrupted(outcome);
    // An interrupted accept must not leave a half-made connection in its target.
    EXPECT_FALSE(target.isOpen());
}

TEST(TcpSocketInterrupt, BlockedWriteEndsAtOnce)
{
    Pair p;
    // Nobody reads the client's end, so blocks of 1 MiB soon fill the socket buffers and the write
    // has to wait. The loop allows for 1000 of them, far more than the buffers take.
    std::vector<char> block(1 << 20, 'x');
    Outcome outcome;
    interruptDuring(
        [&] {
            for (int i = 0; i < 1000; ++i)
                p.server.write(block.data(), static_cast<int>(block.size()));
        },
        [&] { p.client.abort(); }, outcome);
    expectInterrupted(outcome);
}

TEST(TcpSocketInterrupt, ConnectWithoutLimitEndsOnInterrupt)
{
    // Fill the listener's backlog so that further attempts hang.
    TcpSocket listener;
    int port = listenOnFreePort(listener);
    std::vector<TcpSocket*> filled;
    bool hangs = false;
    // Nothing accepts these connections. The first ones succeed at once; the one that runs into
    // its 200 ms limit shows that the backlog is full.
    for (int i = 0; i < 40 && !hangs; ++i) {
        TcpSocket* c = new TcpSocket;
        filled.push_back(c);
        c->bind(IpAddress(), 0);
        try {
            c->connect(localhost, port, 200);
        } catch (const SocketTimeoutException&) {
            hangs = true;
        }
    }
    // Without a hanging attempt the connect below would simply succeed and prove nothing about
    // interruption.
    ASSERT_TRUE(hangs);
    TcpSocket s;
    s.bind(IpAddress(), 0);
    Outcome outcome;
    interruptDuring([&] { s.connect(localhost, port, 0); }, [&] { listener.close(); }, outcome);
    expectInterrupted(outcome);
    for (TcpSocket* c : filled)
        delete c;
}

TEST(TcpSocketInterrupt, InterruptedBeforeTheWaitNeverPolls)
{
    Pair p;
    p.client.write("x", 1);
    Outcome outcome;
    // Even a ready socket and a zero time-out report the interruption.
    Ptr<FnThread> t = startThread([&] {
        // Interrupting itself first fixes the order: the interruption is pending before either
        // read starts.
        Thread::currentThread()->interrupt();
        try {
            p.server.setReadTimeout(0);
            char buffer[4];
            // The byte is there: the read itself does not wait.
            EXPECT_EQ(p.server.read(buffer, sizeof buffer), 1);
            // The single byte has been taken, so this read would have to wait. With a time-out of
            // 0 both exceptions would fit, and the interruption has to win.
            p.server.read(buffer, sizeof buffer);
            outcome.type = "none";
        } catch (const InterruptedIOException& e) {
            // The handler also catches the time-out type, so the exact type is compared to keep
            // the two apart.
            outcome.type = typeid(e) == typeid(SocketTimeoutException) ? "timeout" : "interrupted";
            outcome.text = str(e.toString());
            outcome.status = e.getStatus();
        }
        outcome.done = true;
    });
    t->join();
    expectInterrupted(outcome);
}

TEST(TcpSocketInterrupt, ReadAndWriteInTwoThreads)
{
    // One thread writes while the other reads its own socket: large transfer
    // in both directions at once.
    Pair p;
    p.client.setReadTimeout(5000);
    p.server.setReadTimeout(5000);
    p.client.setWriteTimeout(5000);
    p.server.setWriteTimeout(5000);
    const size_t size = 4 << 20;
    std::string data(size, '\0');
    // The values repeat every 251 bytes, which does not divide the buffer size: byte 65536 is 25
    // while byte 0 is 0. A lost or swapped buffer therefore shows up in the comparison.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i % 251);

    std::string serverGot;
    Ptr<FnThread> t = startThread([&] {
        char buffer[65536];
        int n;
        while ((n = p.server.read(buffer, sizeof buffer)) > 0)
            serverGot.append(buffer, static_cast<size_t>(n));
    });
    p.client.write(data.data(), static_cast<int>(data.size()));
    // Ends the stream, without which the reader's loop would wait on until its time-out.
    p.client.shutdownOutput();
    t->join();
    EXPECT_TRUE(serverGot == data);
}

TEST(TcpSocketInterrupt, OtherSignalsDoNotStretchTheWait)
{
    // A signal that ends the wait early without an interruption resumes it
    // with the time that is left, not with the whole time-out again.
    struct sigaction quiet, previous;
    memset(&quiet, 0, sizeof quiet);
    // The handler does nothing, but it has to exist: the default action of SIGUSR1 ends the
    // process.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);

    Pair p;
    p.server.setReadTimeout(300);
    std::atomic<bool> started{false}, done{false};
    pthread_t reader{};
    std::string outcome;
    long long waited = -1;
    std::thread t([&] {
        // Stored before started is set, so the main thread does not signal an unset thread id.
        reader = pthread_self();
        started = true;
        auto start = std::chrono::steady_clock::now();
        try {
            char buffer[4];
            p.server.read(buffer, sizeof buffer);
            outcome = "data";
        } catch (const SocketTimeoutException&) {
            outcome = "timeout";
        } catch (const IOException& e) {
            outcome = str(e.toString());
        }
        waited = elapsedMs(start);
        done = true;
    });
    while (!started)
        std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    // A signal arrives about every 20 ms, well within the 300 ms time-out. If each one restarted
    // the full wait, the read would last until the signals stop after 2000 ms and break the 1000
    // ms limit below.
    while (!done && elapsedMs(start) < 2000) {
        // The thread is not joined until after this loop, so its id stays valid even if it has
        // just finished.
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    t.join();
    // The old handler comes back only after the join, when no signal can still be on its way to
    // the reader.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(outcome, "timeout");
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 1000);
}
