// The stand-in multiplexer (multiplexer.py) and signing server
// (kvss_server.py) on free loopback ports with their records of requests,
// settings pointing at them, sessions with them, and a recording trace sink.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/KvssConfig.h"
#include "config/VuRevirirerConfig.h"
#include "imprint/KvssSession.h"
#include "imprint/VuRevirirerSession.h"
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

// A scripted stand-in (a python3 script beside this file) on a free
// loopback port, with its record of JSON lines.
class ScriptedPeer {
public:
    ScriptedPeer(const char* script, const std::vector<std::string>& options)
        : record(dir.path() + "/record.jsonl"), _child(arguments(script, record, options), false)
    {
    }

    int port() const { return _child.port(); }

    // The recorded events (JSON lines) that contain text.
    std::vector<std::string> events(const std::string& text) const
    {
        return TempDir::linesContaining(record, text);
    }

    TempDir dir;
    std::string record;

private:
    static std::vector<std::string> arguments(const char* script, const std::string& record,
                                              const std::vector<std::string>& options)
    {
        std::string path = (findSourceDir(std::filesystem::path(__FILE__).parent_path()) / script).string();
        std::vector<std::string> args = {path, "--stdin", "--record", record};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    PythonChild _child;
};

class Multiplexer : public ScriptedPeer {
public:
    explicit Multiplexer(const std::vector<std::string>& options = {}) : ScriptedPeer("multiplexer.py", options) {}
};

// The stand-in signing server (kvss_server.py).
class KvssServer : public ScriptedPeer {
public:
    explicit KvssServer(const std::vector<std::string>& options = {}) : ScriptedPeer("kvss_server.py", options) {}

    // The lines the client sent on connection conn (from 1), in order.
    std::vector<std::string> transcript(int conn = 1) const
    {
        std::vector<std::string> lines;
        const std::string prefix = "{\"conn\": " + std::to_string(conn) + ", \"line\": ";
        for (const std::string& e : events(prefix)) {
            if (e.compare(0, prefix.size(), prefix) != 0)
                continue;
            lines.push_back(jsonString(e.substr(prefix.size())));
        }
        return lines;
    }
    // The number of connections made.
    size_t connections() const { return events("\"event\": \"connect\"").size(); }
    // text with "<server>" made the server's "127.0.0.1:port".
    std::string withAddress(std::string text) const
    {
        const std::string marker = "<server>";
        if (size_t at = text.find(marker); at != std::string::npos)
            text.replace(at, marker.size(), "127.0.0.1:" + std::to_string(port()));
        return text;
    }

private:
    // The JSON string at the start of text (escapes as json.dumps writes
    // them for ASCII text).
    static std::string jsonString(const std::string& text)
    {
        std::string out;
        for (size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] != '\\') {
                out += text[i];
                continue;
            }
            const char c = text[++i];
            if (c == 't')
                out += '\t';
            else if (c == 'r')
                out += '\r';
            else if (c == 'n')
                out += '\n';
            else if (c == 'u') {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
                i += 4;
            } else
                out += c;
        }
        return out;
    }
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

// KVSS settings for the stand-in signing server.
inline Ptr<KvssConfig> kvssSettings(int port, int timeoutSeconds = 10, const char* key = nullptr,
                                    const char* entity = nullptr)
{
    Ptr<KvssConfig> c(new KvssConfig());
    std::string p = std::to_string(port), t = std::to_string(timeoutSeconds);
    c->set("port", CString(p.c_str()));
    c->set("timeout", CString(t.c_str()));
    if (key)
        c->set("auth-key", key);
    if (entity)
        c->set("auth-entity", entity);
    return c;
}

// A session with the stand-in multiplexer on a new socket.
inline Ptr<VuRevirirerSession> openSession(Ptr<VuRevirirerConfig const> config)
{
    return Ptr<VuRevirirerSession>(new VuRevirirerSession(config, Ptr<Socket>(new Socket())));
}

// A session with the stand-in signing server on a new socket.
inline Ptr<KvssSession> openKvssSession(Ptr<KvssConfig const> config, Ptr<TraceSink> trace = nullptr)
{
    return Ptr<KvssSession>(new KvssSession(config, trace, Ptr<Socket>(new Socket())));
}

class RecordingSink : public TraceSink {
public:
    void writeLines(const StringDsc& text) override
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
