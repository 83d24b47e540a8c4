// Inbound SMTP in the test process: a loaded and published configuration, the
// spool in a temporary folder, the queue registry, an SMTP-in pool of real
// workers and a listener on a loopback port; plus a raw client and a runner
// for the external test clients.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/NullTraceSink.h"
#include "daemon/ov_listener.h"
#include "net/SocketException.h"
#include "queue/ColdVmtaRerouter.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/QueueFixture.h"
#include "queue/Queues.h"
#include "queue/RegistryFixture.h"
#include "runtime/TrafficStats.h"
#include "runtime/WorkerTestSupport.h"
#include "smtp/SmtpInThread.h"
#include "spool/ov_spool.h"

namespace reception {

using Clock = std::chrono::steady_clock;

inline std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// A blocking client with bounded waits.
class Client {
public:
    // from: the loopback address to connect from, else the system's choice.
    explicit Client(int port, const char* from = nullptr)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Client() { ::close(_fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    // What arrives until want bytes came, the connection ended or ms passed;
    // closed tells whether it ended.
    std::string receive(size_t want, int ms = 5000)
    {
        std::string got;
        auto start = Clock::now();
        while (got.size() < want) {
            long left = ms - static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   Clock::now() - start).count());
            if (left <= 0)
                break;
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) != 1)
                break;
            char buffer[65536];
            ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // One recv call (what one write of the server gave, on loopback).
    std::string receiveOnce(int ms = 5000)
    {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return "";
        char buffer[65536];
        ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }
    // One reply line (up to CR LF).
    std::string line(int ms = 5000)
    {
        std::string got;
        auto start = Clock::now();
        while (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) {
            if (Clock::now() - start > std::chrono::milliseconds(ms))
                break;
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            char c;
            if (::recv(_fd, &c, 1, 0) != 1) {
                closed = true;
                break;
            }
            got += c;
        }
        return got;
    }
    // True when the server ends the connection within ms.
    bool endsWithin(int ms)
    {
        auto start = Clock::now();
        while (Clock::now() - start < std::chrono::milliseconds(ms)) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            char buffer[4096];
            ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
        }
        return false;
    }

    bool connected = false;
    bool closed = false;

private:
    int _fd;
};

// The whole inbound path over one configuration.
class Stack {
public:
    // source: the listener's source name; extra: configuration lines.
    // await: the listener waits for a free worker.
    explicit Stack(const std::string& extra, int workers = 4, bool await = true, const char* source = "")
        : _await(await)
    {
        std::filesystem::create_directories(dir.root + "/spool");
        config = loadTestConfig(dir, "host-name mx.test\nlog-file /var/log/orvn/orvn.log\nspool " + dir.root +
                                         "/spool\nrelay-domain ok.test\n" + extra);
        previous = OvConfig::getCurrent();
        OvConfig::setCurrent(Ptr<const OvConfig>(config));
        gSpool.reloadConfig(config);
        gSpool.setOwner(-1, -1);
        String error;
        spoolReady = gSpool.initializePhase1(error, config);
        EXPECT_TRUE(spoolReady) << str(error);
        ColdVmtaRerouter::getInstance()->configure(Ptr<const OvConfig>(config));
        pool = new WorkerPool(&SmtpInThread::New, OvThreads::getThreadGroup(), Ptr<TraceSink>(new LockedSink()));
        pool->setMaximum(workers);
        pool->setWorkerReuse(true);
        port = listen(source);
    }
    ~Stack()
    {
        for (Ptr<SmtpListenerThread>& l : listeners) {
            l->interrupt();
            l->join();
        }
        listeners.clear();
        pool->shutdown();
        delete pool;
        drainAll();
        clearAllSchedules();
        gQueues.purge();
        gSpool.clear();
        OvConfig::setCurrent(previous);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // A further listener of the same pool; its port.
    int listen(const char* source)
    {
        static std::mt19937 random(static_cast<unsigned>(getpid()));
        for (;;) {
            int p = 20000 + static_cast<int>(random() % 40000);
            try {
                Ptr<SmtpListenerThread> l(new SmtpListenerThread(
                    InetSocketAddress(IpAddress(htonl(INADDR_LOOPBACK)), p), StringDsc(source), _await, pool));
                l->start();
                listeners.push_back(l);
                return p;
            } catch (const BindException&) {
            }
        }
    }

    // The addresses queued for domain (taken out of the queue), each with
    // the stored content of its message when content is given.
    std::vector<std::string> takeQueued(const char* domain, std::vector<std::string>* content = nullptr)
    {
        std::vector<std::string> out;
        Ptr<ConcreteEmailQueue> q = gQueues.findQueue(StringDsc(domain), SSTR(""));
        if (!q)
            return out;
        take(q.get(), &out, content);
        return out;
    }

    // Waits until the pool's workers are all idle again.
    bool settle(int ms = 5000)
    {
        auto start = Clock::now();
        while (Clock::now() - start < std::chrono::milliseconds(ms)) {
            if (pool->getStats().active == 0)
                return true;
            ::usleep(10000);
        }
        return false;
    }

    ConfigDir dir;
    Ptr<OvConfig> config;
    Ptr<const OvConfig> previous;
    MainLogCapture log;
    WorkerPool* pool = nullptr;
    std::vector<Ptr<SmtpListenerThread>> listeners;
    int port = 0;
    bool spoolReady = false;

private:
    bool _await;

    static void take(ConcreteEmailQueue* q, std::vector<std::string>* out, std::vector<std::string>* content)
    {
        takeAllOf(q, [&](Recipient* r) {
            if (out)
                out->push_back(str(r->address));
            if (content)
                content->push_back(storedText(r));
        });
    }
    static std::string storedText(Recipient* r)
    {
        std::ifstream in(str(r->message->spoolFile.fileName), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void drainAll()
    {
        std::vector<ConcreteEmailQueue*> queues;
        std::vector<Ptr<LinkedList>> keep;
        {
            Monitor::Synchronizer sync(gQueues);
            for (AbstractDomain* d = gQueues.dbgNextDomainL(nullptr); d; d = gQueues.dbgNextDomainL(d)) {
                Ptr<LinkedList> list(new LinkedList());
                d->getQueues(list, SSTR("*"));
                keep.push_back(list);
                for (int i = 0; i < list->size(); ++i)
                    queues.push_back(
                        static_cast<ConcreteEmailQueue*>(static_cast<EmailQueue*>(list->get(i).get())));
            }
        }
        for (ConcreteEmailQueue* q : queues)
            take(q, nullptr, nullptr);
    }
};

// Runs a shell command with a time limit; its standard output and exit
// status.
inline int run(const std::string& command, std::string& output, int seconds = 15)
{
    std::string full = "timeout " + std::to_string(seconds) + " " + command + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p)
        return -1;
    char buffer[4096];
    size_t n;
    output.clear();
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        output.append(buffer, n);
    int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace reception
