// Connections handed from accept to a pooled worker, measured two ways:
//   Listener_bench serve <port> <seconds>  an SMTP listener whose workers speak
//                                          the minimal dialogue, for an outside
//                                          load such as smtp-source;
//   Listener_bench handoff <count>         in-process clients that connect and
//                                          read the worker's one reply.
// Both report connections per second and how many worker threads were built.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ov_listener.h"
#include "runtime/WorkerPool.h"
#include "runtime/ov.h"
#include "runtime/ov_thread.h"

namespace {

// Measures how fast accepted connections reach pooled worker threads. A listener accepts on the
// loopback address and passes connections to a pool, which builds its workers through the function
// given to it; a worker serves its connection, closes it and raises this counter. In serve mode an
// outside load connects, and the main thread samples the counter to find the busy span. In handoff
// mode client threads in this process connect and check the reply themselves, so the counter isn't
// read. Both modes stop the listener before they shut down the pool.
std::atomic<long> gSessions(0);

// Greets, answers every command, takes DATA up to the lone dot, ends at QUIT.
class SinkWorker : public TcpWorker {
public:
    explicit SinkWorker(WorkerPool* pool) : TcpWorker(String("SMTP-in"), pool) {}

    void work() override
    {
        try {
            // A client that drops the connection ends its own session only: the exception stops
            // here, and the closing and counting below still take place.
            session();
        } catch (const IOException&) {
        }
        // The qualified name calls TcpSocket's own version, even if the handle's class overrides
        // it.
        _handle.TcpSocket::close();
        ++gSessions;
    }

private:
    void send(const char* text) { _handle.TcpSocket::write(text, static_cast<int>(strlen(text))); }

    // Returns the next line without its line end, or false once the connection has ended. Bytes
    // after the line stay for the next call: from "EHLO a\r\nMAIL" it returns "EHLO a" and keeps
    // "MAIL".
    bool readLine(std::string& line)
    {
        for (;;) {
            // The buffer is searched before the socket is read. A client may send several commands
            // at once and then wait for the replies; reading first would block with those commands
            // already here.
            size_t eol = _buffer.find('\n');
            if (eol != std::string::npos) {
                line.assign(_buffer, 0, eol);
                _buffer.erase(0, eol + 1);
                // Lines that end in a bare newline are accepted as well.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
            char chunk[4096];
            int n = _handle.TcpSocket::read(chunk, sizeof chunk);
            // The peer has closed. An unfinished last line is dropped.
            if (n <= 0)
                return false;
            _buffer.append(chunk, size_t(n));
        }
    }

    void session()
    {
        // The worker object may serve further connections, and bytes left from an earlier one must
        // not be taken as commands of this one.
        _buffer.clear();
        send("220 bench ESMTP\r\n");
        std::string line;
        bool data = false;
        while (readLine(line)) {
            // Inside a message only the lone dot has a meaning, so a text line such as "QUIT"
            // doesn't end the session. Nothing is sent until the dot arrives.
            if (data) {
                if (line == ".") {
                    data = false;
                    send("250 2.0.0 Ok\r\n");
                }
                continue;
            }
            // Only the first four letters are compared, in either case. Apart from DATA and QUIT
            // every line gets the same 250, and the order of commands isn't checked.
            if (strncasecmp(line.c_str(), "DATA", 4) == 0) {
                data = true;
                send("354 End data with <CR><LF>.<CR><LF>\r\n");
            } else if (strncasecmp(line.c_str(), "QUIT", 4) == 0) {
                send("221 2.0.0 Bye\r\n");
                return;
            } else {
                send("250 Ok\r\n");
            }
        }
    }

    // Bytes received but not yet returned as lines. It is a member because a read can bring more
    // than the current line.
    std::string _buffer;
};

// Writes one line and closes: the hand-off alone.
class ReplyWorker : public TcpWorker {
public:
    explicit ReplyWorker(WorkerPool* pool) : TcpWorker(String("Reply"), pool) {}
    void work() override
    {
        try {
            // The length of 3 is what the clients in handoff check for, so the two must be changed
            // together.
            _handle.TcpSocket::write("ok\n", 3);
        } catch (const IOException&) {
        }
        _handle.TcpSocket::close();
        ++gSessions;
    }
};

volatile sig_atomic_t gStop = 0;
extern "C" void onSignal(int)
{
    gStop = 1;
}

int serve(int port, int seconds)
{
    WorkerPool pool([](WorkerPool* p) { return Ptr<Worker>(new SinkWorker(p)); }, OvThreads::getThreadGroup(),
                    gMainLog.getTraceSink());
    pool.setMaximum(200);
    Ptr<SmtpListenerThread> listener(new SmtpListenerThread(
        InetSocketAddress(IpAddress(htonl(INADDR_LOOPBACK)), port), StringDsc(), false, &pool));
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    listener->start();
    auto start = std::chrono::steady_clock::now();
    // -1 means that no session has ended yet; the first non-zero sample starts the busy span.
    long firstAt = -1;
    auto firstTime = start;
    auto lastTime = start;
    long last = 0;
    while (!gStop && std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        usleep(1000);
        long now = gSessions.load();
        if (firstAt < 0 && now > 0) {
            firstAt = now;
            firstTime = std::chrono::steady_clock::now();
        }
        if (now != last) {
            last = now;
            lastTime = std::chrono::steady_clock::now();
        }
    }
    listener->interrupt();
    listener->join();
    double busy = std::chrono::duration<double>(lastTime - firstTime).count();
    // The session that opens the span isn't counted in the rate: 101 sessions over 2 s give 50 per
    // second. A span of 0 prints a rate of 0.
    printf("sessions %ld, worker threads built %lld, busy %.3f s, %.0f sessions/s, refusals logged to stdout\n",
           last, static_cast<long long>(pool.getStartedWorkers()), busy, busy > 0 ? (last - 1) / busy : 0.0);
    pool.shutdown();
    return 0;
}

// Returns a connected socket that the caller must close, or -1. After a failed connect the socket
// is closed here.
int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The client threads share one total, so a fast client makes more connections than a slow one. The
// time runs until the last client has finished.
int handoff(long count, int clients)
{
    WorkerPool pool([](WorkerPool* p) { return Ptr<Worker>(new ReplyWorker(p)); }, OvThreads::getThreadGroup(),
                    gMainLog.getTraceSink());
    pool.setMaximum(64);
    int port = 0;
    Ptr<SmtpListenerThread> listener;
    // Looks for a free port from 40000 to 40999. An IOException from the constructor leaves the
    // listener null, so the loop tries the next port; it stops at the first success, and port then
    // holds the number the clients use.
    for (int p = 40000; p < 41000 && !listener; ++p) {
        try {
            listener = new SmtpListenerThread(InetSocketAddress(IpAddress(htonl(INADDR_LOOPBACK)), p), StringDsc(),
                                              true, &pool);
            port = p;
        } catch (const IOException&) {
        }
    }
    listener->start();
    std::atomic<long> next(0), failed(0);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            // fetch_add returns the value before the addition, so each number is drawn once. With
            // a count of 10, the numbers 0 to 9 make a connection, and each client stops at its
            // first number of 10 or more.
            while (next.fetch_add(1) < count) {
                int fd = connectTo(port);
                char buffer[8];
                // If the connection failed, recv isn't called. Any result other than the three
                // bytes of the reply counts as a failure, including an early close.
                if (fd < 0 || recv(fd, buffer, sizeof buffer, 0) != 3)
                    ++failed;
                if (fd >= 0)
                    ::close(fd);
            }
        });
    for (auto& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // No new connection may reach the pool once it is being shut down, so the listener is joined
    // first.
    listener->interrupt();
    listener->join();
    printf("handoff: %ld connections from %d clients in %.3f s: %.0f connections/s, %ld failed, "
           "worker threads built %lld\n",
           count, clients, seconds, count / seconds, failed.load(), static_cast<long long>(pool.getStartedWorkers()));
    pool.shutdown();
    return failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Thread::ensureReadyForMultipleThreads();
    gMainLog.OpenStdout();
    if (argc == 4 && strcmp(argv[1], "serve") == 0)
        return serve(atoi(argv[2]), atoi(argv[3]));
    // The number of clients is optional and defaults to 4.
    if (argc >= 3 && strcmp(argv[1], "handoff") == 0)
        return handoff(atol(argv[2]), argc > 3 ? atoi(argv[3]) : 4);
    fprintf(stderr, "usage: %s serve <port> <seconds> | handoff <count> [clients]\n", argv[0]);
    return 2;
}
