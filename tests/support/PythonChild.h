// Child processes for test peers: the exec of an argument vector, and a
// python3 script that first prints "PORT n" on its standard output and ends
// when its standard input is closed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// In a forked child: runs the program args[0] with args; exits with 127
// when it cannot.
[[noreturn]] inline void execArguments(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

class PythonChild {
public:
    // Runs python3 with args (the script first); quiet sends its standard
    // error to /dev/null.
    PythonChild(std::vector<std::string> args, bool quiet)
    {
        std::string name = std::filesystem::path(args.front()).filename().string();
        args.insert(args.begin(), "/usr/bin/python3");
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("pipe");
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (quiet) {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 2);
            }
            ::close(in[1]);
            ::close(out[0]);
            execArguments(args);
        }
        ::close(in[0]);
        ::close(out[1]);
        _stdin = in[1];
        FILE* f = ::fdopen(out[0], "r");
        char line[128];
        if (std::fgets(line, sizeof line, f) != nullptr && std::string(line).rfind("PORT ", 0) == 0)
            _port = std::stoi(line + 5);
        std::fclose(f);
        if (_port == 0)
            throw std::runtime_error(name + " did not start");
    }
    // Closes its input and gives it 5 s to end before killing it.
    ~PythonChild()
    {
        ::close(_stdin);
        int status;
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(_pid, &status, WNOHANG) == _pid)
                return;
            ::usleep(100000);
        }
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
    }
    PythonChild(const PythonChild&) = delete;
    PythonChild& operator=(const PythonChild&) = delete;

    int port() const { return _port; }

private:
    pid_t _pid = -1;
    int _stdin = -1;
    int _port = 0;
};
