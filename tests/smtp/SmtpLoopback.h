// A loopback connection for the tests of the SMTP line channel and the
// command dispatch: a raw client socket and the server end accepted into an
// SMTPSocket, with recording traces.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "delivery/SMTPSocket.h"
#include "net/SocketPeer.h"
#include "net/TcpSocket.h"

namespace smtptest {

using Clock = std::chrono::steady_clock;

inline const IpAddress loopback(SSTR("127.0.0.1"));

inline std::string text(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

inline long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class RecordingSink : public TraceSink {
public:
    void writeLines(const StringDsc& t) override { records.push_back(text(t)); }
    // Records that begin with prefix.
    int count(const std::string& prefix) const
    {
        int n = 0;
        for (const std::string& r : records)
            n += r.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> records;
};

// A raw client connected to a listener, and the server end accepted into an
// SMTPSocket. The client sends before the server reads, so a batch sent in
// one piece is what the server finds.
class Connection {
public:
    Connection()
    {
        int port = sockettest::freeTcpPort();
        _listener.bind(loopback, port);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        timeval limit{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect");
        _listener.accept(*socket->getHandle());
        server.setReadTimeout(8000);
        server.setWriteTimeout(8000);
        server.setCommandTrace(commands);
        socket->setDataTrace(data);
        server.accept();
        clientPort = port;
    }
    ~Connection()
    {
        ::close(client);
        server.abort();
        _listener.close();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& bytes) { ASSERT_EQ(::send(client, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    // What the client receives until want bytes came, the stream ends or
    // 5 s pass.
    std::string receive(size_t want)
    {
        std::string got;
        auto start = Clock::now();
        while (got.size() < want && msSince(start) < 5000) {
            pollfd pfd{client, POLLIN, 0};
            if (::poll(&pfd, 1, 100) != 1)
                continue;
            char buffer[65536];
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    Ptr<Socket> socket{new Socket()};
    SMTPSocket server{socket};
    Ptr<RecordingSink> commands{new RecordingSink};
    Ptr<RecordingSink> data{new RecordingSink};
    int client = -1;
    int clientPort = 0;

private:
    TcpSocket _listener;
};

}  // namespace smtptest
