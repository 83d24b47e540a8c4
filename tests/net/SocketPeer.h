// Helpers for the socket tests: a free loopback port, the open sockets, a
// socat peer process fed through a pipe, and a temporary directory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sockettest {

// A loopback TCP port that was free a moment ago.
inline int freeTcpPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// The open socket descriptors of this process.
inline std::set<int> openSockets()
{
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        struct stat info;
        if (::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode))
            fds.insert(fd);
    }
    return fds;
}

// /usr/bin/socat with the given addresses. Its standard input is a pipe the
// test writes to (input()) and closes (closeInput()); its output goes to
// /dev/null. The destructor ends and reaps it.
class SocatPeer {
public:
    explicit SocatPeer(std::vector<std::string> args)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        args.insert(args.begin(), "/usr/bin/socat");
        _pid = ::fork();
        if (_pid == 0) {
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::dup2(fds[0], 0);
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        _input = fds[1];
    }
    ~SocatPeer()
    {
        closeInput();
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            int status;
            ::waitpid(_pid, &status, 0);
        }
    }
    SocatPeer(const SocatPeer&) = delete;
    SocatPeer& operator=(const SocatPeer&) = delete;

    bool started() const { return _pid > 0; }

    // Writes text to socat's standard input.
    bool input(const std::string& text)
    {
        return ::write(_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void closeInput()
    {
        if (_input != -1) {
            ::close(_input);
            _input = -1;
        }
    }

private:
    pid_t _pid = -1;
    int _input = -1;
};

// A fresh directory under /tmp, removed with its contents at the end.
class TempDirectory {
public:
    TempDirectory()
    {
        char name[] = "/tmp/orvn-sock-XXXXXX";
        if (::mkdtemp(name))
            _path = name;
    }
    ~TempDirectory()
    {
        if (!_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(_path, ignored);
        }
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

}  // namespace sockettest
