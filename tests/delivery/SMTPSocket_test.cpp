// The SMTP line channel over loopback connections: replies held while the
// client's next line is buffered and flushed before a wait, over-long lines
// answered at once, lines and chunks of message data (also ended by an
// interruption), traces, and STARTTLS with text injected behind the go-ahead.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/OpenSSL.h"
#include "delivery/SMTPSocket.h"
#include "lang/Exception.h"
#include "lib/status.h"
#include "net/SocketEOFException.h"
#include "net/SocketException.h"
#include "net/SocketPeer.h"
#include "net/TcpSocket.h"
#include "net/TlsTestPeers.h"
#include "smtp/SmtpLoopback.h"
#include "support/TestThread.h"

namespace {

using namespace smtptest;

class RecordingLineWriter : public LineWriter {
public:
    void write(const StringDsc& t) override { current += text(t); ++pieces; }
    void writeln(const StringDsc& t) override
    {
        lines.push_back(current + text(t));
        current.clear();
    }
    std::vector<std::string> lines;
    std::string current;
    int pieces = 0;
};

class StringStream : public OutputStream {
public:
    void write(const StringDsc& t) override { data += text(t); }
    void flush() override {}
    std::string data;
};

// What recvCommandLine does: the line, or the failure as "eof", "too long"
// or "io <status>".
std::string readCommand(SMTPSocket& s, bool wait = true)
{
    try {
        StringDsc line;
        if (!s.recvCommandLine(line, wait))
            return "<none>";
        return text(line);
    } catch (const SocketEOFException&) {
        return "eof";
    } catch (const IOException& e) {
        return e.getStatus() == StatusLineTooLong ? "too long" : "io " + std::to_string(e.getStatus());
    }
}

// Reads from fd up to the end of a line; false when the peer closes first.
bool awaitLine(int fd)
{
    char buffer[64];
    std::string got;
    while (got.find('\n') == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        got.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// A pipelined batch: its three replies stay buffered while the next command
// is already there and leave in one write before the server waits; the
// client, which waits for them before it goes on, is never left hanging.
TEST(SMTPSocket, PipelinedRepliesLeaveInOneWriteBeforeTheWait)
{
    Connection c;
    c.send("MAIL FROM:<a@b.c>\r\nRCPT TO:<d@e.f>\r\nDATA\r\n");
    std::string afterBatch;
    std::thread server([&] {
        for (int i = 0; i < 3; ++i) {
            std::string line = readCommand(c.server);
            c.server.sendCommand(StringDsc(("250 " + line).c_str()));
        }
        afterBatch = readCommand(c.server);   // flushes, then waits
    });
    const std::string expected = "250 MAIL FROM:<a@b.c>\r\n250 RCPT TO:<d@e.f>\r\n250 DATA\r\n";
    std::string replies = c.receive(expected.size());
    c.send("QUIT\r\n");
    server.join();
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(afterBatch, "QUIT");
    EXPECT_EQ(c.data->count("<<< wr "), 1);
    EXPECT_EQ(c.server.bytesOut(), int32_t(expected.size()));
    EXPECT_EQ(c.server.bytesIn(), 48);
    const std::vector<std::string> trace = {">>> MAIL FROM:<a@b.c>", "<<< 250 MAIL FROM:<a@b.c>",
                                            ">>> RCPT TO:<d@e.f>",   "<<< 250 RCPT TO:<d@e.f>",
                                            ">>> DATA",              "<<< 250 DATA",
                                            ">>> QUIT"};
    EXPECT_EQ(c.commands->records, trace);
}

// No line the channel writes holds a control byte of its text but the tab:
// each goes out as "\xHH", also in the command trace, so a reply carrying
// outside text cannot end early or pass for a second reply.
TEST(SMTPSocket, ControlBytesOfALineGoOutPrintable)
{
    struct Case {
        const char* name;
        std::string piece;  // through appendCommand first, when not empty
        std::string last;
        std::string wire;
    } cases[] = {
        {"plain", "", "250 2.0.0 ok", "250 2.0.0 ok"},
        {"forged reply", "550 5.7.1 \"x", "\r\n250\r\n2026-01-01_00:00:00_Forged\"",
         "550 5.7.1 \"x\\x0D\\x0A250\\x0D\\x0A2026-01-01_00:00:00_Forged\""},
        {"bare LF", "", "550 a\nb", "550 a\\x0Ab"},
        {"NUL ESC DEL", std::string("500 \0", 5), "\x1b[2J\tend\x7f", "500 \\x00\\x1B[2J\tend\\x7F"},
    };
    Connection c;
    std::string expected;
    std::vector<std::string> trace;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (!k.piece.empty())
            c.server.appendCommand(StringDsc(k.piece.data(), static_cast<int32_t>(k.piece.size())));
        c.server.sendCommand(StringDsc(k.last.data(), static_cast<int32_t>(k.last.size())));
        expected += k.wire + "\r\n";
        trace.push_back("<<< " + k.wire);
    }
    c.server.flush();
    EXPECT_EQ(c.receive(expected.size()), expected);
    EXPECT_EQ(c.commands->records, trace);
}

// Line ends, the input buffer's limit and the end of the stream. A line that
// fills the buffer is refused at once even while the client waits for the
// reply, and the reply then reaches the client.
TEST(SMTPSocket, CommandLinesAndTheirLimits)
{
    struct Case {
        const char* name;
        std::string sent;
        bool closeAfter;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"CR LF", "NOOP x\r\n", false, "NOOP x"},
        {"bare LF", "250 ok\n", false, "250 ok"},
        {"CR LF alone", "\r\n", false, ""},
        {"LF alone", "\n", false, ""},
        {"CR inside the line stays", "a\rb\r\n", false, "a\rb"},
        {"8192 bytes with the LF fit", std::string(8191, 'x') + "\n", false, std::string(8191, 'x')},
        {"8192 bytes with CR LF fit", std::string(8190, 'x') + "\r\n", false, std::string(8190, 'x')},
        {"a full buffer without LF, client waiting", std::string(8192, 'x'), false, "too long"},
        {"longer than the buffer", std::string(9000, 'x') + "\r\n", false, "too long"},
        {"far longer, then closed", std::string(50000, 'x'), true, "too long"},
        {"half a line, then closed", "MAIL FROM:<a", true, "eof"},
        {"nothing, then closed", "", true, "eof"},
    };
    for (const Case& k : cases) {
        Connection c;
        if (!k.sent.empty())
            c.send(k.sent);
        if (k.closeAfter)
            ::shutdown(c.client, SHUT_WR);
        auto start = Clock::now();
        std::string got = readCommand(c.server);
        long elapsed = msSince(start);
        EXPECT_EQ(got.size() > 100 ? got.substr(0, 100) : got, k.expected.substr(0, 100)) << k.name;
        EXPECT_EQ(got.size(), k.expected.size()) << k.name;
        EXPECT_LT(elapsed, 3000) << k.name;
        if (got == "too long") {
            c.server.sendCommand(SSTR("500 5.5.0 command line too long"));
            c.server.flush();
            std::string reply = c.receive(33);
            EXPECT_EQ(reply, "500 5.5.0 command line too long\r\n") << k.name;
        }
    }
}

// Without waiting: half a line gives false and stays buffered until the rest
// arrives; nothing pending is flushed by such a look.
TEST(SMTPSocket, LookWithoutWaiting)
{
    Connection c;
    EXPECT_EQ(readCommand(c.server, false), "<none>");
    c.send("RCPT TO:<a");
    auto start = Clock::now();
    std::string got = "<none>";
    while (got == "<none>" && msSince(start) < 200)
        got = readCommand(c.server, false);
    EXPECT_EQ(got, "<none>");
    c.server.sendCommand(SSTR("250 held"));
    c.send("@b.c>\r\nDATA\r\n");
    start = Clock::now();
    while (got == "<none>" && msSince(start) < 5000)
        got = readCommand(c.server, false);
    EXPECT_EQ(got, "RCPT TO:<a@b.c>");
    EXPECT_EQ(readCommand(c.server, false), "DATA");
    EXPECT_EQ(c.data->count("<<< wr "), 0);
    // The wait that follows sends the held reply first.
    ::shutdown(c.client, SHUT_WR);
    EXPECT_EQ(readCommand(c.server), "eof");
    EXPECT_EQ(c.receive(10), "250 held\r\n");
}

// Message data: lines of any length in pieces with one writeln, counted
// chunks across the buffer's size followed by the next command, and the end
// of the stream inside either.
TEST(SMTPSocket, LinesAndChunksOfMessageData)
{
    {
        Connection c;
        std::string longLine(20000, 'y');
        std::thread sender([&] { c.send("Subject: x\r\n" + longLine + "\r\n.\n"); });
        RecordingLineWriter out;
        for (int i = 0; i < 3; ++i)
            c.server.recvLine(out);
        sender.join();
        EXPECT_EQ(out.lines, (std::vector<std::string>{"Subject: x", longLine, "."}));
        EXPECT_GE(out.pieces, 2);
    }
    {
        Connection c;
        std::string body;
        for (int i = 0; i < 3000; ++i)
            body += "line " + std::to_string(i) + "\r\n";
        std::thread sender([&] { c.send(body + "QUIT\r\n"); });
        StringStream out;
        c.server.recvChunk(static_cast<int>(body.size()), out);
        sender.join();
        EXPECT_EQ(out.data, body);
        EXPECT_EQ(readCommand(c.server), "QUIT");
    }
    {
        Connection c;
        c.send("partial");
        ::shutdown(c.client, SHUT_WR);
        StringStream out;
        EXPECT_THROW(c.server.recvChunk(100, out), SocketEOFException);
        EXPECT_EQ(out.data, "partial");
    }
    {
        Connection c;
        c.send("no line end");
        ::shutdown(c.client, SHUT_WR);
        RecordingLineWriter out;
        EXPECT_THROW(c.server.recvLine(out), SocketEOFException);
        EXPECT_TRUE(out.lines.empty());
    }
}

// A reader whose input never runs dry never waits, where an interruption is
// otherwise seen: reading message data ends at one all the same.
TEST(SMTPSocket, AnInterruptionEndsTheReadingOfDataThatIsThere)
{
    for (bool chunk : {false, true}) {
        Connection c;
        const std::string line = std::string(1000, 'a') + "\r\n";
        c.send(line);
        std::string outcome;
        Ptr<FnThread> t = startThread([&] {
            Thread::getCurrentThread()->interrupt();
            try {
                StringStream chunkOut;
                RecordingLineWriter lineOut;
                if (chunk)
                    c.server.recvChunk(static_cast<int>(line.size()), chunkOut);
                else
                    c.server.recvLine(lineOut);
                outcome = "read";
            } catch (const InterruptedIOException& e) {
                outcome = text(e.toString());
            }
        });
        t->join();
        EXPECT_EQ(outcome, "I/O interrupted") << chunk;
    }
}

// The reply to a BDAT chunk stays buffered while the next chunk is there,
// and leaves before the channel waits for more data.
TEST(SMTPSocket, ChunkReadFlushesBeforeWaiting)
{
    Connection c;
    c.send("abc");
    std::thread server([&] {
        StringStream out;
        c.server.recvChunk(3, out);
        c.server.sendCommand(SSTR("250 got 3"));
        c.server.recvChunk(3, out);   // must send the reply before waiting
        c.server.sendCommand(StringDsc(("250 " + out.data).c_str()));
        c.server.flush();
    });
    EXPECT_EQ(c.receive(11), "250 got 3\r\n");
    c.send("def");
    EXPECT_EQ(c.receive(12), "250 abcdef\r\n");
    server.join();
}

// Outbound connections: the two end points, the traces of a whole
// connection, command lines built from pieces and confidential lines.
TEST(SMTPSocket, ConnectTracesAndConfidentialLines)
{
    std::string peerGot;
    auto peer = std::make_unique<tlstest::RawPeer>([&](int fd) {
        // Each reply once the line it answers has come.
        const std::vector<std::pair<std::string, std::string>> script = {
            {"", "220 ready\r\n"},
            {"AUTH PLAIN\r\n", "334 \r\n"},
            {"=\r\n", "235 2.7.0 ok\r\n"},
            {"QUIT\r\n", "221 bye\n"},
        };
        char buffer[256];
        for (const auto& [awaited, reply] : script) {
            while (peerGot.find(awaited) == std::string::npos) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return;
                peerGot.append(buffer, static_cast<size_t>(n));
            }
            ::send(fd, reply.data(), reply.size(), 0);
        }
    });
    SMTPSocket s(Ptr<Socket>(new Socket()));
    EXPECT_THROW(s.getRemoteHost(), IllegalStateException);
    EXPECT_THROW(s.getLocalHost(), IllegalStateException);
    Ptr<RecordingSink> connection(new RecordingSink);
    Ptr<RecordingSink> commands(new RecordingSink);
    s.setConnectionTrace(connection);
    s.setCommandTrace(commands);
    s.setReadTimeout(5000);
    EXPECT_THROW(s.connect(SMTPHost(), SMTPHost(SSTR("mx"), loopback, peer->port()), -1), AssertionError);
    s.connect(SMTPHost(SSTR("out.example"), loopback, 0), SMTPHost(SSTR("mx.example"), loopback, peer->port()), 5000);
    EXPECT_EQ(text(s.getLocalHost().hostName), "out.example");
    EXPECT_NE(s.getLocalHost().port, 0);
    EXPECT_EQ(s.getRemoteHost().port, peer->port());
    EXPECT_EQ(readCommand(s), "220 ready");
    s.appendCommand(SSTR("MAIL FROM:"));
    s.appendCommand(SSTR("<a@b.c>"));
    s.appendCommand(SSTR(" SIZE="));
    s.sendCommand(SSTR("10"));
    s.sendCommand(SSTR("AUTH PLAIN"));
    EXPECT_EQ(readCommand(s), "334 ");
    s.sendConfidential(SSTR("AGpvZQBzZWNyZXQ="));
    s.sendCommand(SSTR("="));
    EXPECT_EQ(readCommand(s), "235 2.7.0 ok");
    s.sendCommand(SSTR("QUIT"));
    EXPECT_EQ(readCommand(s), "221 bye");
    s.close();
    int peerPort = peer->port();
    peer.reset();
    EXPECT_EQ(peerGot, "MAIL FROM:<a@b.c> SIZE=10\r\nAUTH PLAIN\r\nAGpvZQBzZWNyZXQ=\r\n=\r\nQUIT\r\n");
    std::string port = std::to_string(peerPort);
    std::string local = "127.0.0.1:" + std::to_string(s.getLocalHost().port);
    const std::vector<std::string> expectedConnection = {
        "connecting from out.example (127.0.0.1) to mx.example (127.0.0.1:" + port + ")",
        "connected from " + local,
        "closed mx.example (127.0.0.1:" + port + ") in=39 out=" + std::to_string(peerGot.size()),
    };
    // The refused negative time-out left no trace of its own.
    EXPECT_EQ(connection->records, expectedConnection);
    const std::vector<std::string> expectedCommands = {
        ">>> 220 ready", "<<< MAIL FROM:<a@b.c> SIZE=10", "<<< AUTH PLAIN", ">>> 334 ", "<<< ********",
        "<<< ********",  ">>> 235 2.7.0 ok",              "<<< QUIT",       ">>> 221 bye"};
    EXPECT_EQ(commands->records, expectedCommands);
}

// Port 0 means 25, and the trace then shows no port; a refused connection is
// written to the connection trace once and passed on.
TEST(SMTPSocket, DefaultPortAndFailedConnect)
{
    SMTPSocket s(Ptr<Socket>(new Socket()));
    Ptr<RecordingSink> connection(new RecordingSink);
    s.setConnectionTrace(connection);
    int closedPort = sockettest::freeTcpPort();
    EXPECT_THROW(s.connect(SMTPHost(), SMTPHost(StringDsc(), loopback, closedPort), 2000), IOException);
    ASSERT_EQ(connection->records.size(), 2u);
    EXPECT_EQ(connection->records[0], "connecting from 0.0.0.0 to 127.0.0.1:" + std::to_string(closedPort));
    EXPECT_FALSE(connection->records[1].empty());

    connection->records.clear();
    try {
        s.connect(SMTPHost(), SMTPHost(StringDsc(), IpAddress(SSTR("127.0.0.1")), 0), 2000);
        s.abort();
    } catch (const IOException&) {
        // Nothing needs to listen on port 25 here.
    }
    EXPECT_EQ(s.getRemoteHost().port, 25);
    ASSERT_FALSE(connection->records.empty());
    EXPECT_EQ(connection->records[0], "connecting from 0.0.0.0 to 127.0.0.1");
}

// The server end: both end points from the accepted connection.
TEST(SMTPSocket, AcceptRecordsBothEnds)
{
    Connection c;
    Ptr<RecordingSink> connection(new RecordingSink);
    c.server.setConnectionTrace(connection);
    c.server.accept();
    EXPECT_EQ(c.server.getLocalHost().port, c.clientPort);
    EXPECT_EQ(text(c.server.getRemoteHost().address.toString()), "127.0.0.1");
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(c.client, reinterpret_cast<sockaddr*>(&address), &length);
    int clientSide = ntohs(address.sin_port);
    EXPECT_EQ(c.server.getRemoteHost().port, clientSide);
    ASSERT_EQ(connection->records.size(), 1u);
    EXPECT_EQ(connection->records[0], "accepted connection from 127.0.0.1:" + std::to_string(clientSide) +
                                          " to 127.0.0.1:" + std::to_string(c.clientPort));
}

// STARTTLS: plain text that arrived with the go-ahead is refused before any
// handshake (the peer never sees a TLS hello); without it the handshake runs
// and the dialogue goes on encrypted.
TEST(SMTPSocket, StartTlsRefusesInjectedPlainText)
{
    OpenSSL::initialize();
    bool sawHello = true;
    auto peer = std::make_unique<tlstest::RawPeer>([&](int fd) {
        if (!awaitLine(fd))
            return;
        const char reply[] = "220 go ahead\r\nMAIL FROM:<x@evil.example>\r\n";
        ::send(fd, reply, sizeof reply - 1, 0);
        sawHello = tlstest::readRecord(fd);
    });
    SMTPSocket s(Ptr<Socket>(new Socket()));
    Ptr<RecordingSink> connection(new RecordingSink);
    s.setConnectionTrace(connection);
    s.setReadTimeout(5000);
    s.connect(SMTPHost(), SMTPHost(StringDsc(), loopback, peer->port()), 5000);
    s.sendCommand(SSTR("STARTTLS"));
    EXPECT_EQ(readCommand(s), "220 go ahead");
    EXPECT_THROW(s.startTls(), IOException);
    EXPECT_FALSE(s.getSocket()->getHandle()->isTlsActive());
    s.abort();
    peer.reset();
    ASSERT_GE(connection->records.size(), 3u);
    EXPECT_NE(connection->records[2].find("before the TLS handshake"), std::string::npos);
    EXPECT_FALSE(sawHello);
}

TEST(SMTPSocket, StartTlsThenEncryptedDialogue)
{
    OpenSSL::initialize();
    std::string peerGot;
    auto peer = std::make_unique<tlstest::RawPeer>([&](int fd) {
        if (!awaitLine(fd))
            return;
        ::send(fd, "220 go ahead\r\n", 14, 0);
        tlstest::PeerSsl ssl(fd, true);
        if (ssl.ok() && ssl.readExactly(peerGot, 15))
            ssl.write("250-one\r\n250 two\r\n");
    });
    SMTPSocket s(Ptr<Socket>(new Socket()));
    s.setReadTimeout(5000);
    s.setWriteTimeout(5000);
    s.connect(SMTPHost(), SMTPHost(StringDsc(), loopback, peer->port()), 5000);
    s.sendCommand(SSTR("STARTTLS"));
    EXPECT_EQ(readCommand(s), "220 go ahead");
    s.startTls();
    EXPECT_TRUE(s.getSocket()->getHandle()->isTlsActive());
    // Not flushed here: the read that must wait sends it.
    s.sendCommand(SSTR("EHLO me.example"));
    EXPECT_EQ(readCommand(s), "250-one");
    EXPECT_EQ(readCommand(s), "250 two");
    s.abort();
    peer.reset();
    EXPECT_EQ(peerGot, "EHLO me.example");
}

// The server end of AUTH exchanges: the initial response and every answer
// of the client are masked in the command trace, whatever the mechanism,
// and the trace shows the client's commands again once the exchange ended.
TEST(SMTPSocket, CommandTraceMasksAuthExchanges)
{
    struct Step {
        bool fromClient;
        std::string line;
        std::string traced;
    };
    const std::vector<Step> steps = {
        {true, "AUTH PLAIN AGpvZQBzZWNyZXQ=", ">>> AUTH PLAIN ********"},
        {false, "235 2.7.0 authentication succeeded", "<<< 235 2.7.0 authentication succeeded"},
        {true, "NOOP", ">>> NOOP"},
        {false, "250 2.0.0 NOOP ok", "<<< 250 2.0.0 NOOP ok"},
        {true, "auth login", ">>> auth login"},
        {false, "334 VXNlcm5hbWU6", "<<< 334 VXNlcm5hbWU6"},
        {true, "am9l", ">>> ********"},
        {false, "334 UGFzc3dvcmQ6", "<<< 334 UGFzc3dvcmQ6"},
        {true, "c2VjcmV0", ">>> ********"},
        {false, "535 5.7.8 credentials invalid", "<<< 535 5.7.8 credentials invalid"},
        {true, "AUTH\tCRAM-MD5", ">>> AUTH\tCRAM-MD5"},
        {false, "334 PDEyMzRAbXg+", "<<< 334 PDEyMzRAbXg+"},
        {true, "*", ">>> ********"},
        {false, "501 5.5.2 authentication cancelled", "<<< 501 5.5.2 authentication cancelled"},
        {true, "MAIL FROM:<a@b.c> AUTH=<>", ">>> MAIL FROM:<a@b.c> AUTH=<>"},
    };
    Connection c;
    for (const Step& step : steps) {
        if (step.fromClient) {
            c.send(step.line + "\r\n");
            EXPECT_EQ(readCommand(c.server), step.line);
        } else {
            c.server.sendCommand(StringDsc(step.line.c_str()));
        }
    }
    std::vector<std::string> expected;
    for (const Step& step : steps)
        expected.push_back(step.traced);
    EXPECT_EQ(c.commands->records, expected);
    // The data trace keeps its own mask: no secret there either.
    c.server.flush();
    std::string data;
    for (const std::string& r : c.data->records)
        data += r;
    for (const char* secret : {"AGpvZQBzZWNyZXQ=", "am9l", "c2VjcmV0"})
        EXPECT_EQ(data.find(secret), std::string::npos) << secret;
}
