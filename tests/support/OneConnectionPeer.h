// A listener on a free loopback port that serves one connection on a thread
// of its own, on the raw descriptor (blocking, 10 s receive time-out).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "support/LoopbackPort.h"

class OneConnectionPeer {
public:
    OneConnectionPeer()
    {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        _port = bindLoopback(_listener, 1);
        if (_port == 0)
            throw std::runtime_error("listener");
    }
    ~OneConnectionPeer() { join(); }
    OneConnectionPeer(const OneConnectionPeer&) = delete;
    OneConnectionPeer& operator=(const OneConnectionPeer&) = delete;

    // Serves the first connection within 10 s; called once the owner is
    // fully built, since serve runs at once.
    void start(std::function<void(int)> serve)
    {
        _thread = std::thread([this, serve] {
            pollfd pfd{_listener, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) != 1)
                return;
            int fd = ::accept(_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            serve(fd);
            ::close(fd);
        });
    }
    // Waits for the connection to be served and closes the listener.
    void join()
    {
        if (_thread.joinable())
            _thread.join();
        if (_listener >= 0)
            ::close(_listener);
        _listener = -1;
    }
    int port() const { return _port; }

private:
    int _listener = -1;
    int _port = 0;
    std::thread _thread;
};
