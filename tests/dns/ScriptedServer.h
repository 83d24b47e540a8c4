// A scripted DNS server for the live tests: UDP sockets on loopback
// addresses whose datagrams go to a handler that decides what to send back,
// from which socket, and when.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/DnsPacket.h"
#include "dns/DnsTestUtil.h"

// One thread of its own reads the sockets and runs the handler, while the test thread sets
// handlers and reads the record. Whatever a handler captures must outlive the server, since the
// handler can run until the destructor has joined the thread.
class ScriptedServer {
public:
    struct Received {
        int socket;          // index of the socket it arrived on
        uint16_t id;
        std::string qname;
        int qtype;
        sockaddr_in from;
        bool edns;           // the question carried an OPT record
    };
    using Handler = std::function<void(ScriptedServer&, const Received&)>;

    // Binds one socket per "address:port"; throws std::runtime_error.
    explicit ScriptedServer(std::vector<std::string> endpoints)
    {
        for (const std::string& e : endpoints) {
            size_t colon = e.find(':');
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(std::stoi(e.substr(colon + 1))));
            inet_pton(AF_INET, e.substr(0, colon).c_str(), &a.sin_addr);
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Room for bursts of queries, so that the server loses none.
            int buffer = 8 << 20;
            // SO_RCVBUFFORCE may go beyond the system's limit but needs a privilege; without it,
            // the plain option asks for the same 8388608 bytes and gets at most what the limit
            // allows.
            if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("cannot bind " + e + " (run in a private network namespace)");
            _fds.push_back(fd);
        }
        // Started last, because loop() copies the descriptors once at its start and would not see
        // a socket added later.
        _thread = std::thread([this] { loop(); });
    }
    ~ScriptedServer()
    {
        // The order matters: the flag ends the loop after at most one 20 ms poll and the datagrams
        // in hand, join() waits for that, and the sockets are closed when nothing polls them any
        // more.
        _stop = true;
        _thread.join();
        for (int fd : _fds)
            close(fd);
    }

    // A smaller receive buffer, as a busy name server has.
    void setReceiveBuffer(int bytes)
    {
        for (int fd : _fds)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    }
    void setHandler(Handler h)
    {
        // The new handler applies from the next datagram on. A call to the old one may still be
        // running when this returns, as handlers run outside the lock.
        std::lock_guard<std::mutex> g(_lock);
        _handler = std::move(h);
    }
    std::vector<Received> received()
    {
        std::lock_guard<std::mutex> g(_lock);
        return _received;
    }

    // Sends bytes from socket index to the peer of r.
    void sendFrom(int socketIndex, const Received& r, const dns::DnsPacket& p)
    {
        // The index need not be r.socket: another one makes the reply come from an address that
        // was not asked. No lock is needed, since _fds stays unchanged after the constructor.
        sendto(_fds[static_cast<size_t>(socketIndex)], p.bytes(), static_cast<size_t>(p.getData().length), 0,
               reinterpret_cast<const sockaddr*>(&r.from), sizeof r.from);
    }
    void sendRaw(int socketIndex, const Received& r, const std::vector<uint8_t>& bytes)
    {
        sendto(_fds[static_cast<size_t>(socketIndex)], bytes.data(), bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&r.from), sizeof r.from);
    }
    // A response to r answering with addresses (A) or exchanges (MX).
    static dns::DnsPacket answer(const Received& r, std::vector<TestRR> answers, bool tc = false)
    {
        // Takes over the id and the question of r, by which a resolver matches a response to its
        // query; tc sets the flag for a truncated response.
        ResponseSpec s;
        s.id = r.id;
        s.qname = r.qname;
        s.qtype = r.qtype;
        s.answers = std::move(answers);
        s.tc = tc;
        dns::DnsPacket p;
        buildResponse(p, s);
        return p;
    }

private:
    void loop()
    {
        std::vector<pollfd> pfds;
        for (int fd : _fds)
            pfds.push_back({fd, POLLIN, 0});
        while (!_stop) {
            // The timeout bounds how long a stop can go unnoticed; a timeout and an error both
            // lead back to the check of _stop.
            if (poll(pfds.data(), pfds.size(), 20) <= 0)
                continue;
            for (size_t i = 0; i < pfds.size(); i++) {
                if (!(pfds[i].revents & POLLIN))
                    continue;
                unsigned char buf[1500];
                // Zeroed for each datagram, so a packet without a question has an empty name and
                // type 0 and still reaches the handler.
                Received r{};
                socklen_t len = sizeof r.from;
                ssize_t n = recvfrom(_fds[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&r.from), &len);
                if (n <= 0)
                    continue;
                dns::DnsPacket q;
                q.setData(StringDsc(reinterpret_cast<const char*>(buf), static_cast<int32_t>(n)));
                // pfds was filled in the order of _fds, so i is the index that sendFrom() and
                // sendRaw() take.
                r.socket = static_cast<int>(i);
                // A datagram that cannot be parsed is dropped here: it is neither recorded nor
                // handed to the handler.
                try {
                    r.id = q.GetId();
                    r.edns = q.GetAdditionalCount() > 0;
                    dns::DnsPacket::Iterator it(q);
                    dns::DnsPacket::ResourceRecord rr;
                    if (it.ReadNextQuestion(rr)) {
                        r.qname = str(rr._name);
                        r.qtype = rr._type;
                    }
                } catch (const std::exception&) {
                    continue;
                }
                // Copied under the lock but called after its release, so a handler may itself call
                // received() or setHandler(); the mutex is not recursive and would block there.
                // The datagram is recorded first, so received() already includes the one being
                // handled.
                Handler h;
                {
                    std::lock_guard<std::mutex> g(_lock);
                    _received.push_back(r);
                    h = _handler;
                }
                if (h)
                    h(*this, r);
            }
        }
    }

    std::vector<int> _fds;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    // Guards _handler and _received, which the test thread and the server thread share.
    std::mutex _lock;
    Handler _handler;
    std::vector<Received> _received;
};
