// A socat process on an ephemeral port of 127.0.0.1 (or a Unix socket path)
// for the connection tests; killed and reaped by the destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

class SocatServer {
public:
    // socat with the given addresses; "-d0" quiet. The caller places
    // "{port}" in an address to have it replaced by a free port.
    explicit SocatServer(std::vector<std::string> args) : _port(freePort())
    {
        for (std::string& arg : args) {
            size_t at = arg.find("{port}");
            if (at != std::string::npos)
                arg.replace(at, 6, std::to_string(_port));
        }
        args.insert(args.begin(), "/usr/bin/socat");
        _pid = ::fork();
        if (_pid == 0) {
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~SocatServer()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            int status;
            ::waitpid(_pid, &status, 0);
        }
    }
    SocatServer(const SocatServer&) = delete;
    SocatServer& operator=(const SocatServer&) = delete;

    int port() const { return _port; }

    // Waits for socat to end by itself (at most timeoutMs); true when it did.
    bool waitExit(int timeoutMs = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            int status;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // A port that was free a moment ago.
    static int freePort()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = 0;
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        ::close(fd);
        return ntohs(sa.sin_port);
    }

private:
    int _port;
    pid_t _pid;
};
