// The stand-in multiplexer (multiplexer.py) on a free loopback port with its
// record of requests, imprinting settings pointing at it, and a recording
// trace sink.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/VuRevirirerConfig.h"
#include "io/TraceSink.h"
#include "lang/Monitor.h"
#include "support/LoopbackPort.h"
#include "support/PythonChild.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"

namespace impfix {

inline std::string txt(const StringDsc& s)
{
    return std::string(s.pointer, static_cast<size_t>(s.length));
}

class Multiplexer {
public:
    explicit Multiplexer(const std::vector<std::string>& options = {})
        : record(dir.path() + "/record.jsonl"), _child(arguments(record, options), false)
    {
    }

    int port() const { return _child.port(); }

    // The recorded events (JSON lines) that contain text.
    std::vector<std::string> events(const std::string& text) const
    {
        std::vector<std::string> found;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    TempDir dir;
    std::string record;

private:
    static std::vector<std::string> arguments(const std::string& record, const std::vector<std::string>& options)
    {
        std::string script =
            (findSourceDir(std::filesystem::path(__FILE__).parent_path()) / "multiplexer.py").string();
        std::vector<std::string> args = {script, "--stdin", "--record", record};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    PythonChild _child;
};

// A loopback port bound but not listening while the object lives: connections
// to it are refused, and no other test can take it meanwhile.
class ClosedPort {
public:
    ClosedPort()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (_fd < 0 || (_port = bindLoopback(_fd)) == 0)
            throw std::runtime_error("closed port");
    }
    ~ClosedPort() { ::close(_fd); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

// Settings for the stand-in's defaults (account 11, imprinter 22, password
// "secret").
inline Ptr<VuRevirirerConfig> settings(int port, int timeoutSeconds = 10)
{
    Ptr<VuRevirirerConfig> c(new VuRevirirerConfig());
    c->set(SSTR("account-id"), SSTR("11"), nullptr);
    c->set(SSTR("imprinter-id"), SSTR("22"), nullptr);
    c->set(SSTR("imprinter-password"), SSTR("secret"), nullptr);
    c->set(SSTR("multiplexer-host"), SSTR("127.0.0.1"), nullptr);
    std::string p = std::to_string(port), t = std::to_string(timeoutSeconds);
    c->set(SSTR("multiplexer-port"), StringDsc(p.c_str()), nullptr);
    c->set(SSTR("multiplexer-timeout"), StringDsc(t.c_str()), nullptr);
    return c;
}

class RecordingSink : public TraceSink {
public:
    void write(const StringDsc& text) override
    {
        Monitor::Synchronizer sync(_lock);
        _text += txt(text);
        _text += '\n';
    }
    std::string text() const
    {
        Monitor::Synchronizer sync(_lock);
        return _text;
    }

private:
    mutable Monitor _lock;
    std::string _text;
};

}  // namespace impfix
