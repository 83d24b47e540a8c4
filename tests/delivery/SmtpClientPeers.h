// Peers and a recording message for the SMTP client tests: the scripted
// aiosmtpd server, Postfix's smtp-sink, a raw scripted server in a thread,
// and an outbound message that records every outcome the client reports.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "delivery/OutboundEmail.h"
#include "delivery/SMTPEmailSender.h"
#include "delivery/SmtpSinkAcctInfo.h"
#include "spool/MessageFixture.h"
#include "support/LoopbackPort.h"
#include "support/OneConnectionPeer.h"
#include "support/PythonChild.h"
#include "support/SourceTree.h"

namespace smtpclient {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder that every user may write, removed at the end.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/orvn-smtpc-XXXXXX";
        if (::mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp");
        path = name;
        ::chmod(name, 0777);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    // The files whose names end with suffix, sorted.
    std::vector<std::string> files(const std::string& suffix) const
    {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(path))
            if (e.path().string().size() >= suffix.size() &&
                e.path().string().compare(e.path().string().size() - suffix.size(), suffix.size(), suffix) == 0)
                found.push_back(e.path().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    std::string path;
};

inline bool canConnect(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = bindLoopback(fd);
    ::close(fd);
    return port;
}

// The aiosmtpd server of smtp_peer.py; it ends when its standard input is
// closed.
class PythonPeer {
public:
    explicit PythonPeer(const std::vector<std::string>& options) : _child(arguments(dir.path, options), true) {}

    int port() const { return _child.port(); }
    TempDir dir;

private:
    static std::vector<std::string> arguments(const std::string& dir, const std::vector<std::string>& options)
    {
        std::string script =
            (findSourceDir(std::filesystem::path(__FILE__).parent_path()) / "smtp_peer.py").string();
        std::vector<std::string> args = {script, "--dir", dir};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    PythonChild _child;
};

// Postfix's smtp-sink with the given switches, dumping every transaction
// into dir.
class SinkPeer {
public:
    explicit SinkPeer(const std::vector<std::string>& switches)
    {
        _port = freePort();
        std::vector<std::string> args = {"/usr/sbin/smtp-sink", "-u", "nobody", "-d", dir.path + "/m"};
        args.insert(args.end(), switches.begin(), switches.end());
        args.push_back("127.0.0.1:" + std::to_string(_port));
        args.push_back("10");
        _pid = ::fork();
        if (_pid == 0)
            execArguments(args);
        for (int i = 0; i < 100 && !canConnect(_port); ++i)
            ::usleep(20000);
    }
    ~SinkPeer()
    {
        ::kill(_pid, SIGTERM);
        int status;
        ::waitpid(_pid, &status, 0);
    }
    SinkPeer(const SinkPeer&) = delete;
    SinkPeer& operator=(const SinkPeer&) = delete;

    int port() const { return _port; }
    // The dumped transactions, waiting a moment for the last one.
    std::vector<std::string> dumps(size_t want)
    {
        for (int i = 0; i < 100 && dir.files("").size() < want; ++i)
            ::usleep(20000);
        std::vector<std::string> texts;
        for (const std::string& f : dir.files(""))
            texts.push_back(readFile(f));
        return texts;
    }
    TempDir dir;

private:
    pid_t _pid = -1;
    int _port = 0;
};

// One connection on a raw socket, served line by line by a script in a
// thread. Lines are read without their CR LF.
class ScriptPeer {
public:
    class Conn {
    public:
        explicit Conn(int fd) : _fd(fd) {}
        // False once the client is gone.
        bool send(const std::string& bytes)
        {
            return ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        }
        // The next line, "" at the end of the stream (eof() tells).
        std::string line()
        {
            for (;;) {
                size_t lf = _buffer.find('\n');
                if (lf != std::string::npos) {
                    std::string l = _buffer.substr(0, lf);
                    _buffer.erase(0, lf + 1);
                    if (!l.empty() && l.back() == '\r')
                        l.pop_back();
                    lines.push_back(l);
                    return l;
                }
                if (!fill())
                    return "";
            }
        }
        // Exactly count bytes.
        std::string bytes(size_t count)
        {
            while (_buffer.size() < count && fill()) {
            }
            std::string b = _buffer.substr(0, count);
            _buffer.erase(0, b.size());
            return b;
        }
        // Lines up to and including the one that begins with prefix.
        void until(const std::string& prefix)
        {
            while (!_eof && line().rfind(prefix, 0) != 0) {
            }
        }
        // A plain server's side up to the client's final dot: greeting,
        // EHLO, one MAIL, one RCPT and DATA.
        void upToFinalDot()
        {
            send("220 peer\r\n");
            line();
            send("250 peer\r\n");
            line();
            send("250 ok\r\n");
            line();
            send("250 ok\r\n");
            line();
            send("354 go\r\n");
            until(".");
        }
        // A chunking server's side up to the first BDAT: greeting, EHLO with
        // PIPELINING and CHUNKING, one MAIL and one RCPT pipelined. Returns
        // the BDAT command line.
        std::string upToFirstChunk()
        {
            send("220 peer\r\n");
            line();
            send("250-peer\r\n250-PIPELINING\r\n250 CHUNKING\r\n");
            line();
            line();
            send("250 ok\r\n250 ok\r\n");
            return line();
        }
        bool eof() const { return _eof; }
        std::vector<std::string> lines;

    private:
        bool fill()
        {
            char b[65536];
            ssize_t n = ::recv(_fd, b, sizeof b, 0);
            if (n <= 0) {
                _eof = true;
                return false;
            }
            _buffer.append(b, static_cast<size_t>(n));
            return true;
        }
        int _fd;
        std::string _buffer;
        bool _eof = false;
    };

    explicit ScriptPeer(std::function<void(Conn&)> script)
    {
        _peer.start([this, script](int fd) {
            Conn c(fd);
            script(c);
            seen = c.lines;
        });
    }

    // Waits for the script to end; seen then holds every line it read.
    void join() { _peer.join(); }
    int port() const { return _peer.port(); }
    std::vector<std::string> seen;

private:
    OneConnectionPeer _peer;
};

// An outbound message that records what the client reports.
class RecordingEmail : public OutboundEmail {
public:
    struct R : public OutboundEmail::Rcpt {
        R(std::string a, std::string o, int n) : address(std::move(a)), orcpt(std::move(o)), notify(n) {}
        const StringDsc& getAddress() const override { return addressDsc = StringDsc(address.c_str()); }
        const StringDsc& getOriginalRecipient() const override { return orcptDsc = StringDsc(orcpt.c_str()); }
        int getNotifyWhen() const override { return notify; }
        std::string address, orcpt;
        int notify;
        mutable StringDsc addressDsc, orcptDsc;
    };

    RecordingEmail(std::vector<std::string> addresses, std::string body)
        : content(std::move(body))
    {
        for (std::string& a : addresses)
            rcpts.emplace_back(a, "", OutboundEmail::NotifyFailure);
        outcome.assign(rcpts.size(), "");
    }

    void sendContent(OutputStream& out) override
    {
        // In pieces, so that escaping meets write boundaries.
        for (size_t i = 0; i < content.size(); i += piece) {
            out.write(StringDsc(content.data() + i, static_cast<int32_t>(std::min(piece, content.size() - i))));
            if (failContent)
                throw RuntimeException(SSTR("content failed"));
        }
    }
    String getOriginator() override { return String(originator.c_str()); }
    String getPRA() override { return String(pra.c_str()); }
    int getBodyType() override { return bodyType; }
    int getReturnType() override { return returnType; }
    String getEnvelopeId() override { return String(envid.c_str()); }
    void sendRecipients(RcptSender& sender) override
    {
        for (; handedOut < rcpts.size();) {
            if (isFailed)
                return;
            size_t i = handedOut++;
            sender.sendRecipient(rcpts[i]);
        }
    }
    void ackNextRecipient() override { answer("ack"); }
    void nakNextRecipient(const ReportData& r) override { answer(describe("nak", r)); }
    void failDelivery(const ReportData& r) override
    {
        deliveryFailed = true;
        for (std::string& o : outcome)
            if (o.empty() || o == "ack")
                o = describe("fail", r);
        isFailed = true;
    }
    void abortDelivery() override
    {
        aborted = true;
        isFailed = true;
    }
    void setDeliveryType(ReportActions a, const ReportData& r, bool notify) override
    {
        deliveryType = describe(a == ReportActionRelayed ? "relayed" : "other", r) + (notify ? " notify" : "");
    }
    bool failed() override { return isFailed; }
    void setSinkAcctInfo(Ptr<ExtraAcctInfo> i) override { sink = i; }
    int getSuccRcptsCount() override
    {
        int n = 0;
        for (const std::string& o : outcome)
            n += o == "ack";
        return n;
    }

    // "<kind> <status hex> <diag>"
    static std::string describe(const char* kind, const ReportData& r)
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", r.status);
        return std::string(kind) + " " + hex + " " + str(r.diag);
    }
    SmtpSinkAcctInfo* sinkInfo() const { return dynamic_cast<SmtpSinkAcctInfo*>(sink.get()); }

    std::vector<R> rcpts;
    std::vector<std::string> outcome;   // per recipient: "", "ack", "nak ...", "fail ..."
    std::string content;
    size_t piece = 1000;
    bool failContent = false;   // sendContent throws after its first piece
    std::string originator = "s@x.example";
    std::string pra;
    std::string envid;
    int bodyType = 0;
    int returnType = 0;
    bool isFailed = false;
    bool aborted = false;
    bool deliveryFailed = false;
    std::string deliveryType;
    Ptr<ExtraAcctInfo> sink;

private:
    void answer(const std::string& what)
    {
        if (deliveryFailed)
            return;   // every recipient already has its outcome
        if (answered >= outcome.size())
            throw std::logic_error("answer without a recipient");
        outcome[answered++] = what;
        bool anyAck = false;
        for (const std::string& o : outcome)
            anyAck |= o == "ack";
        if (answered == outcome.size() && handedOut == rcpts.size() && !anyAck)
            isFailed = true;
    }
    size_t handedOut = 0;
    size_t answered = 0;
};

inline Ptr<RecordingEmail> email(std::vector<std::string> addresses,
                                 std::string body = "Subject: t\r\n\r\nbody\r\n")
{
    return Ptr<RecordingEmail>(new RecordingEmail(std::move(addresses), std::move(body)));
}

// A sender on its own channel, with short time-outs; traces are recorded.
class RecordingSink : public TraceSink {
public:
    void writeLines(const StringDsc& t) override { records.push_back(str(t)); }
    // Records that begin with prefix.
    int count(const std::string& prefix) const
    {
        int n = 0;
        for (const std::string& r : records)
            n += r.rfind(prefix, 0) == 0;
        return n;
    }
    std::string joined() const
    {
        std::string all;
        for (const std::string& r : records)
            all += r + "\n";
        return all;
    }
    std::vector<std::string> records;
};

struct Client {
    Client()
    {
        channel.setCommandTrace(commands);
        channel.setConnectionTrace(connection);
        socket->setDataTrace(data);
        sender.setCommandTimeout(5000);
        sender.setGreetingTimeout(5000);
        sender.setDataBlockTimeout(5000);
        sender.setDataTerminationTimeout(5000);
    }
    void connect(int port, const char* name = "")
    {
        sender.connect(SMTPHost(SSTR("client.test"), IpAddress(SSTR("127.0.0.1")), 0),
                       SMTPHost(StringDsc(name), IpAddress(SSTR("127.0.0.1")), port), 5000);
    }
    Ptr<Socket> socket{new Socket()};
    SMTPSocket channel{socket};
    SMTPEmailSender sender{channel};
    Ptr<RecordingSink> commands{new RecordingSink};
    Ptr<RecordingSink> connection{new RecordingSink};
    Ptr<RecordingSink> data{new RecordingSink};
};

}  // namespace smtpclient
