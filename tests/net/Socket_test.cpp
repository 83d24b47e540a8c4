/*
 * Drives Socket and the buffered handles beneath it against real peers: shell scripts or cat run
 * by socat, and an in-process TLS peer. Data goes from write() into a buffer, leaves at flush() or
 * when the connection is half-closed, and comes back through getLine() or getBlock(). A
 * RecordingSink attached as data trace shows which reads and writes really took place and what
 * they exposed, so many tests compare its records as well as the data. Peers start asynchronously,
 * which is why connections are made in retry loops.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../io/TempDir.h"
#include "SocatServer.h"
#include "TlsTestPeers.h"
#include "crypto/OpenSSL.h"
#include "lang/Exception.h"
#include "lib/status.h"
#include "net/BufPipeH.h"
#include "net/Socket.h"
#include "net/SocketEOFException.h"
#include "net/SocketException.h"

namespace {

const IpAddress loopback(StringDsc("127.0.0.1"));

// Keeps one record per writeLines() call, so a test can count the traced operations; all() joins
// them for substring searches. Tests hold it in a Ptr and hand the raw pointer to the socket.
class RecordingSink : public TraceSink {
public:
    void writeLines(const StringDsc& text) override { records.push_back(str(text)); }
    std::string all() const
    {
        std::string out;
        for (const std::string& r : records)
            out += r;
        return out;
    }
    std::vector<std::string> records;
};

// Connects, retrying while socat is not listening yet.
void connectTo(Socket& s, int port)
{
    // Every attempt binds anew to a port chosen by the system. Only ConnectException is retried;
    // other errors leave at once. Attempts 0 to 500 each sleep 10 ms after failing, so the error
    // is passed on after about five seconds.
    for (int attempt = 0;; ++attempt) {
        try {
            s.bind(loopback, 0);
            s.connect(loopback, port, 2000);
            return;
        } catch (const ConnectException&) {
            if (attempt > 500)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// A socat server on a free port that runs a shell script per connection.
class ScriptServer {
public:
    ScriptServer(const TempDir& dir, const std::string& script, const std::string& name = "server.sh")
        : _path(dir / name), _socat(init(_path, script))
    {
    }
    int port() const { return _socat.port(); }

private:
    // Runs while _socat's constructor argument is evaluated, so the script is on disk before socat
    // is forked. The listen address has no fork option: socat serves one connection and ends, and
    // each further connection needs a new ScriptServer.
    static std::vector<std::string> init(const std::string& path, const std::string& script)
    {
        TempDir::writeFile(path, script);
        return {"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "EXEC:/bin/sh " + path};
    }
    // Must stay declared before _socat: members are initialised in declaration order, and init()
    // reads _path to build _socat's arguments.
    std::string _path;
    SocatServer _socat;
};

// A negative count is the end of the stream. It becomes the marker "<eof>" so that expected
// results can list the end like an ordinary line.
std::string getLine(Socket& s, int max = 100000)
{
    char* line = nullptr;
    int n = s.getLine(line, max);
    if (n < 0)
        return "<eof>";
    return std::string(line, static_cast<size_t>(n));
}

// Only a negative count ends the loop; a block of length zero adds nothing and reading goes on.
std::string readToEnd(Socket& s)
{
    std::string out;
    for (;;) {
        char* data;
        int n = s.getBlock(data, 65536);
        if (n < 0)
            return out;
        out.append(data, static_cast<size_t>(n));
    }
}

}  // namespace

TEST(Socket, LinesAsTheyArrive)
{
    struct Case {
        const char* name;
        const char* script;
        int maxLength;
        std::vector<std::string> lines;  // up to and including "<eof>"
    };
    // A line is handed out in pieces when it exceeds maxLength or the 8192-byte buffer. With
    // maxLength 5, "abcdefgh\n" gives "abcde" and then "fgh\n"; 10000 bytes without a line feed
    // give 8192 and then 1808. The empty stream is read twice to show that the end is reported
    // again.
    const std::vector<Case> cases = {
        {"two CRLF lines", "printf 'line01\\r\\nab12\\r\\n'\n", 1000, {"line01\r\n", "ab12\r\n", "<eof>"}},
        {"rest without line feed", "printf abc\n", 1000, {"abc", "<eof>"}},
        {"cut to maxLength", "printf 'abcdefgh\\nxy\\n'\n", 5, {"abcde", "fgh\n", "xy\n", "<eof>"}},
        {"longer than the buffer", "head -c 10000 /dev/zero | tr '\\000' x\n", 100000,
         {std::string(8192, 'x'), std::string(1808, 'x'), "<eof>"}},
        {"empty stream", "exit 0\n", 1000, {"<eof>", "<eof>"}},
    };
    TempDir dir;
    // One Socket for every case: each connect starts afresh.
    Ptr<Socket> s(new Socket());
    s->setReadTimeout(10000);
    for (const Case& c : cases) {
        ScriptServer server(dir, c.script);
        connectTo(*s, server.port());
        // The socket has already carried the previous cases, so zero here shows that connecting
        // resets the counter.
        EXPECT_EQ(s->bytesIn(), 0) << c.name;
        std::vector<std::string> got;
        int64_t total = 0;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            got.push_back(getLine(*s, c.maxLength));
            // The marker is not data and must stay out of the sum. For the first case the total is
            // 8 + 6 = 14 bytes, line ends included.
            if (got.back() != "<eof>")
                total += static_cast<int64_t>(got.back().size());
        }
        EXPECT_EQ(got, c.lines) << c.name;
        EXPECT_EQ(s->bytesIn(), total) << c.name;
        s->close();
    }
}

TEST(Socket, TwoLinesInOneSegmentNeedOneRead)
{
    TempDir dir;
    ScriptServer server(dir, "printf 'line01\\r\\nab12\\r\\n'\n");
    Ptr<Socket> s(new Socket());
    Ptr<RecordingSink> trace(new RecordingSink);
    s->setDataTrace(trace.get());
    connectTo(*s, server.port());
    EXPECT_EQ(getLine(*s), "line01\r\n");
    EXPECT_EQ(getLine(*s), "ab12\r\n");
    // One record for both lines means the second came out of the buffer without another read. The
    // record's 14 bytes are the two lines together, 8 and 6 bytes long.
    ASSERT_EQ(trace->records.size(), 1u);
    EXPECT_EQ(trace->records[0],
              ">>> rd 14\n6C696E6530310D0A616231320D0A     line01..ab12..\n");
}

TEST(Socket, TraceRecordsReadsAndTheEnd)
{
    TempDir dir;
    ScriptServer server(dir, "printf hello\n");
    Ptr<Socket> s(new Socket());
    Ptr<RecordingSink> trace(new RecordingSink);
    s->setDataTrace(trace.get());
    connectTo(*s, server.port());
    EXPECT_EQ(getLine(*s), "hello");
    EXPECT_EQ(getLine(*s), "<eof>");
    // A trace row has room for 16 bytes, or 32 hex digits, then a space and the text. The five
    // bytes of hello fill 10 digits, so 22 spaces pad the column before the separating space.
    std::vector<std::string> expected = {
        ">>> rd 5\n68656C6C6F" + std::string(22, ' ') + " hello\n",
        ">>> rd -1\n",  // ends the unterminated line
        ">>> rd -1\n",  // the end once more for the next call
    };
    EXPECT_EQ(trace->records, expected);
}

TEST(Socket, ReadFully)
{
    TempDir dir;
    Ptr<Socket> s(new Socket());
    {
        // The pause splits the ten bytes over two arrivals, so readFully() has to go on after a
        // short read.
        ScriptServer server(dir, "printf 12345; sleep 0.1; printf '67890rest'\n");
        connectTo(*s, server.port());
        char buffer[10];
        s->readFully(buffer, 10);
        EXPECT_EQ(std::string(buffer, 10), "1234567890");
        // Counts what the caller has taken: "rest" was sent together with "67890" but is not
        // included yet.
        EXPECT_EQ(s->bytesIn(), 10);
        EXPECT_EQ(readToEnd(*s), "rest");
    }
    {
        // Only 4 of the 10 requested bytes arrive before the end, which has to raise an exception
        // instead of returning a partly filled buffer.
        ScriptServer server(dir, "printf 1234\n");
        connectTo(*s, server.port());
        char buffer[10];
        try {
            s->readFully(buffer, 10);
            FAIL() << "no exception";
        } catch (const SocketEOFException& e) {
            EXPECT_EQ(e.getStatus(), StatusEndOfFile);
            EXPECT_EQ(str(e.getMessage()), "Error: connection closed by the remote host");
            EXPECT_EQ(str(e.toString()), "Error: connection closed by the remote host");
        }
    }
}

TEST(Socket, BufferedWritingCountsAndHalfClose)
{
    SocatServer echo({"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "EXEC:cat"});
    Ptr<Socket> s(new Socket());
    Ptr<RecordingSink> trace(new RecordingSink);
    s->setDataTrace(trace.get());
    s->setReadTimeout(10000);
    connectTo(*s, echo.port());

    s->write(StringDsc("one\n"));
    s->write(StringDsc("two\n"));
    // bytesOut() counts at write(), before anything is sent: 4 + 4 = 8 while the trace is still
    // empty.
    EXPECT_EQ(s->bytesOut(), 8);
    EXPECT_TRUE(trace->records.empty()) << "nothing is sent before flush";
    s->flush();
    // Both writes leave as a single record of 8 bytes, since flush() sends the buffer in one go.
    ASSERT_EQ(trace->records.size(), 1u);
    EXPECT_EQ(trace->records[0], "<<< wr 8\n6F6E650A74776F0A" + std::string(16, ' ') + " one.two.\n");

    EXPECT_EQ(getLine(*s), "one\n");
    EXPECT_EQ(s->bytesIn(), 4);

    // Nothing more to read now: no wait, no record.
    char* line;
    // The echo may come back in one segment or in two. If the second line is already there,
    // tryGetLine() returns its 4 bytes; otherwise getLine() waits for it.
    if (s->getHandle()->tryGetLine(line, 1000) == 4) {
        EXPECT_EQ(std::string(line, 4), "two\n");
    } else {
        EXPECT_EQ(getLine(*s), "two\n");
    }
    // Taken after the second line is consumed, so the count can change only if the following
    // tryGetLine() traces something although no data is there.
    size_t records = trace->records.size();
    EXPECT_EQ(s->tryGetLine(line, 1000), 0);
    EXPECT_EQ(trace->records.size(), records);

    // Half-close sends what is buffered first.
    s->write(StringDsc("tail"));
    EXPECT_EQ(s->bytesOut(), 12);
    // The peer's cat sees the end of its input only after "tail", echoes it and exits, which
    // produces the end of stream read below. Both counters finish at 12, that is 4 + 4 + 4.
    s->shutdownOutput();
    EXPECT_EQ(getLine(*s), "tail");
    EXPECT_EQ(getLine(*s), "<eof>");
    EXPECT_EQ(s->bytesIn(), 12);
    EXPECT_EQ(trace->records.back(), ">>> rd -1\n");
}

TEST(Socket, FailedReadIsTracedAndRethrown)
{
    SocatServer echo({"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "EXEC:cat"});
    Ptr<Socket> s(new Socket());
    Ptr<RecordingSink> trace(new RecordingSink);
    s->setDataTrace(trace.get());
    connectTo(*s, echo.port());
    // The peer echoes and is sent nothing here, so the read is bound to run into this 50 ms limit.
    s->setReadTimeout(50);
    EXPECT_THROW(getLine(*s), SocketTimeoutException);
    EXPECT_EQ(trace->records, std::vector<std::string>{">>> rd failed, Timed out\n"});

    char* data;
    // A length of zero returns zero without waiting, although a real read would time out as
    // before; a negative length is rejected as a bad argument.
    EXPECT_EQ(s->getBlock(data, 0), 0);
    try {
        s->getBlock(data, -1);
        FAIL() << "no exception";
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(str(e.getMessage()), "negative maxLength");
    }
}

TEST(Socket, AuthSecretsNeverReachTheTrace)
{
    TempDir dir;
    // The script and the client run in lockstep: after the greeting, each "read l" takes one
    // command and the next printf answers it. Adding a command below needs a matching pair here,
    // or the loop gets "<eof>".
    ScriptServer server(dir,
                        "printf '220 hi\\r\\n'; read l; printf '334 VXNlcm5hbWU6\\r\\n'; read l;"
                        " printf '334 UGFzc3dvcmQ6\\r\\n'; read l; printf '235 ok\\r\\n'; read l;"
                        " printf '334 \\r\\n'; read l; printf '235 ok\\r\\n'; read l; printf '250 fine\\r\\n'\n");
    Ptr<Socket> s(new Socket());
    Ptr<RecordingSink> trace(new RecordingSink);
    s->setDataTrace(trace.get());
    s->setReadTimeout(10000);
    connectTo(*s, server.port());
    EXPECT_EQ(getLine(*s), "220 hi\r\n");
    const char* commands[] = {"AUTH LOGIN\r\n", "dXNlcg==\r\n", "c2VjcmV0\r\n", "AUTH PLAIN\r\n",
                              "AGFsaWNlAHNlY3JldA==\r\n", "MAIL FROM:<a@b>\r\n"};
    for (const char* command : commands) {
        s->write(StringDsc(command));
        s->flush();
        std::string reply = getLine(*s);
        ASSERT_NE(reply, "<eof>") << command;
    }
    std::string all = trace->all();
    // The trace shows data both as text and as hex, so both forms are searched. The short entries
    // are the hex of the first two characters of each secret: "dX" is 6458, "c2" is 6332 and "AG"
    // is 4147.
    for (const char* secret : {"dXNlcg", "c2VjcmV0", "AGFsaWNl", "6458", "6332", "4147"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
    // Masking must be confined to the secrets: commands, prompts and the traffic after the
    // exchange stay readable.
    for (const char* shown : {"AUTH LOGIN", "AUTH PLAIN", "MAIL FROM:<a@b>", "250 fine", "334 VXNlcm5hbWU6"})
        EXPECT_NE(all.find(shown), std::string::npos) << shown << " not in\n" << all;
    // A masked line keeps its length and line end. "dXNlcg==" becomes eight asterisks (2A),
    // followed by 0D0A, which makes the 10 bytes of the record.
    EXPECT_NE(all.find("<<< wr 10\n2A2A2A2A2A2A2A2A0D0A"), std::string::npos) << all;
}

// A trace installed in the middle of an exchange still hides the secrets.
TEST(Socket, TraceInstalledDuringAuthStillMasks)
{
    TempDir dir;
    ScriptServer server(dir,
                        "printf '220 hi\\r\\n'; read l; printf '334 VXNlcm5hbWU6\\r\\n'; read l;"
                        " printf '334 UGFzc3dvcmQ6\\r\\n'; read l; printf '235 ok\\r\\n'; read l; printf '221 bye\\r\\n'\n");
    Ptr<Socket> s(new Socket());
    s->setReadTimeout(10000);
    connectTo(*s, server.port());
    Ptr<RecordingSink> trace(new RecordingSink);
    EXPECT_EQ(getLine(*s), "220 hi\r\n");
    const char* commands[] = {"AUTH LOGIN\r\n", "dXNlcg==\r\n", "c2VjcmV0\r\n", "QUIT\r\n"};
    for (const char* command : commands) {
        s->write(StringDsc(command));
        s->flush();
        ASSERT_NE(getLine(*s), "<eof>") << command;
        // Installed once the first reply is read, so the first traced record is the line after
        // AUTH LOGIN. Masking that line requires the socket to have followed the exchange while no
        // trace was set.
        if (trace->records.empty())
            s->setDataTrace(trace.get());   // after the AUTH line went out untraced
    }
    std::string all = trace->all();
    for (const char* secret : {"dXNlcg", "c2VjcmV0", "6458", "6332"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
    EXPECT_NE(all.find("<<< wr 10\n2A2A2A2A2A2A2A2A0D0A"), std::string::npos) << all;
    EXPECT_NE(all.find("QUIT"), std::string::npos) << all;
}

TEST(Socket, BorrowedHandleServesAcceptedConnections)
{
    TempDir dir;
    std::string script = dir / "client.sh";
    TempDir::writeFile(script, "printf 'AUTH PLAIN AGFsaWNlAHNlY3JldA==\\r\\n'; read l; printf 'QUIT\\r\\n'\n");
    TcpSocket listener;
    int port = 0;
    // The candidate port can be taken by another process between freePort() and bind(), so up to
    // 20 candidates are tried.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        int candidate = SocatServer::freePort();
        try {
            listener.bind(loopback, candidate);
            port = candidate;
        } catch (const BindException&) {
        }
    }
    ASSERT_NE(port, 0);
    // Here socat is the client. The addresses contain no "{port}" placeholder, so they are passed
    // on unchanged with the listener's port.
    SocatServer client({"EXEC:/bin/sh " + script, "TCP:127.0.0.1:" + std::to_string(port)});

    BufTcpH handle(8192, 1024);
    Ptr<RecordingSink> trace(new RecordingSink);
    handle.setDataTrace(trace.get());
    // Leftover output from before the connection: accept() has to discard it and reset the
    // counter, or the new peer would receive "stale" first.
    handle.write(StringDsc("stale"));
    listener.accept(handle);
    EXPECT_EQ(handle.bytesOut(), 0);
    EXPECT_EQ(handle.outputBuffered(), 0);
    handle.setReadTimeout(10000);
    {
        // The inner block destroys the Socket before isOpen() is checked, as the question is
        // whether its end closes a handle it was only lent.
        Ptr<Socket> s(new Socket(&handle));
        EXPECT_EQ(getLine(*s), "AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n");
        s->write(StringDsc("235 ok\r\n"));
        s->flush();
        EXPECT_EQ(getLine(*s), "QUIT\r\n");
    }
    EXPECT_TRUE(handle.isOpen()) << "a borrowed handle stays open";
    std::string all = trace->all();
    EXPECT_EQ(all.find("AGFsaWNl"), std::string::npos) << all;
    // The line has 33 bytes: "AUTH PLAIN " (11), a secret of 20 characters, and CR LF. The first
    // row of 16 thus holds 5 asterisks, the second the other 15 and 0D, and 0A falls into a third.
    EXPECT_NE(all.find("4155544820504C41494E202A2A2A2A2A AUTH PLAIN *****\n2A2A2A2A2A2A2A2A2A2A2A2A2A2A2A0D"), std::string::npos) << all;
    EXPECT_NE(all.find("QUIT.."), std::string::npos) << all;
    handle.close();
}

namespace {

// State shared between a test and drainInput(), which receives it as an untyped pointer. It must
// outlive the time the callback is installed.
struct Drain {
    Socket* socket = nullptr;
    std::string received;
    int calls = 0;
    bool interrupt = false;
};

// Read callback called by the socket while a send cannot proceed. It either takes what has
// arrived, up to 1 MB a call, or throws to imitate an interrupted thread; an end of stream
// (negative count) is ignored.
void drainInput(void* argument)
{
    Drain* drain = static_cast<Drain*>(argument);
    drain->calls++;
    if (drain->interrupt)
        throw InterruptedException(SSTR("stop"));
    char* data;
    int n = drain->socket->getBlock(data, 1 << 20);
    if (n > 0)
        drain->received.append(data, static_cast<size_t>(n));
}

}  // namespace

TEST(Socket, ReadCallbackDrainsEchoesWhileSendIsBlocked)
{
    SocatServer echo({"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "EXEC:cat"});
    Ptr<Socket> s(new Socket());
    s->setReadTimeout(10000);
    s->setWriteTimeout(10000);
    connectTo(*s, echo.port());
    Drain drain;
    drain.socket = s.get();
    s->setReadCallback(drainInput, &drain);
    std::string chunk(65536, 'q');
    // Without draining, both sides would block: cat stops reading once its echoes find no room,
    // and then the send here gets no room either. 128 chunks of 65536 bytes are 8388608 bytes.
    const int chunks = 128;  // 8 MB: far more than the socket buffers hold
    for (int i = 0; i < chunks; ++i)
        s->write(StringDsc(chunk.data(), static_cast<int32_t>(chunk.size())));
    // The callback is removed first, so the remaining echoes are read by readToEnd() alone and
    // appended behind what the callback collected.
    s->setReadCallback(nullptr, nullptr);
    s->shutdownOutput();
    drain.received += readToEnd(*s);
    EXPECT_GT(drain.calls, 0);
    EXPECT_EQ(drain.received.size(), chunk.size() * chunks);
    EXPECT_EQ(drain.received.find_first_not_of('q'), std::string::npos);
}

TEST(Socket, InterruptionDuringSendBecomesInterruptedIOException)
{
    SocatServer echo({"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "EXEC:cat"});
    Ptr<Socket> s(new Socket());
    s->setWriteTimeout(10000);
    connectTo(*s, echo.port());
    Ptr<RecordingSink> trace(new RecordingSink);
    Drain drain;
    drain.socket = s.get();
    // The first callback throws. Nothing reads the echoes, so the sends must block at some point
    // within the 256 chunks (16 MB) and invoke it.
    drain.interrupt = true;
    s->setReadCallback(drainInput, &drain);
    s->setDataTrace(trace.get());
    std::string chunk(65536, 'q');
    try {
        for (int i = 0; i < 256; ++i) {
            s->write(StringDsc(chunk.data(), static_cast<int32_t>(chunk.size())));
        }
        FAIL() << "no exception";
    } catch (const InterruptedIOException& e) {
        // The InterruptedException from the callback reaches the caller as an I/O error with the
        // interruption status, and the failed write is traced with the same text.
        EXPECT_EQ(e.getStatus(), StatusThreadInterrupted);
        EXPECT_EQ(str(e.toString()), "I/O interrupted");
    }
    ASSERT_FALSE(trace->records.empty());
    EXPECT_EQ(trace->records.back(), "<<< wr failed, I/O interrupted\n");
    s->abort();
}

TEST(Socket, HalfCloseFailureIsTcpIOException)
{
    Ptr<Socket> s(new Socket());
    try {
        s->shutdownOutput();  // no connection
        FAIL() << "no exception";
    } catch (const Socket::TcpIOException& e) {
        EXPECT_EQ(str(e.getMessage()), "");
        // rfind() with position 0 tests for a prefix. The status behind it is left open, as it
        // comes from the failed system call.
        EXPECT_EQ(str(e.toString()).rfind("Connection failed, status = ", 0), 0u) << str(e.toString());
    }
    EXPECT_EQ(str(Socket::TcpIOException(104).toString()), "Connection failed, status = ECONNRESET");
}

TEST(BufPipeH, EchoesThroughALocalSocket)
{
    TempDir dir;
    std::string path = dir / "echo.sock";
    SocatServer echo({"UNIX-LISTEN:" + path, "EXEC:cat"});
    BufPipeH pipe(8192, 8192);
    // socat may not have created its socket file yet, so IOException is retried; the 501st failure
    // ends the test after about five seconds.
    for (int attempt = 0;; ++attempt) {
        try {
            pipe.connect(cs(path));
            break;
        } catch (const IOException&) {
            ASSERT_LT(attempt, 500);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    pipe.setReadTimeout(10000);
    pipe.write(StringDsc("ping\n"));
    EXPECT_EQ(pipe.bytesOut(), 5);
    pipe.flush();
    InputStream& in = pipe;
    char buffer[16];
    int got = 0;
    // A read may return fewer bytes than asked for, so the loop collects until all 5 are there and
    // passes only the space left in the buffer.
    while (got < 5) {
        int n = in.read(buffer + got, static_cast<int>(sizeof(buffer)) - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(std::string(buffer, 5), "ping\n");
    EXPECT_EQ(pipe.bytesIn(), 5);
    char* line;
    try {
        // Reading without waiting is not available on this kind of handle; it must say so by
        // exception and not by returning 0, which would look like "no data yet".
        pipe.tryGetLine(line, 100);
        FAIL() << "no exception";
    } catch (const UnsupportedOperationException& e) {
        EXPECT_EQ(str(e.getMessage()), "bufferTryRead not implemented");
    }
    pipe.close();
}

TEST(Socket, StartTlsCarriesTheConnectionAndTracesPlainText)
{
    TempDir dir;
    std::string key = dir / "key.pem";
    std::string cert = dir / "cert.pem";
    // Makes a throwaway key and a self-signed certificate in the temporary directory, so the test
    // needs no stored key material.
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
                          " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    SocatServer tls({"OPENSSL-LISTEN:{port},bind=127.0.0.1,reuseaddr,cert=" + cert + ",key=" + key + ",verify=0",
                     "EXEC:cat"});
    Ptr<Socket> s(new Socket());
    Ptr<RecordingSink> trace(new RecordingSink);
    s->setDataTrace(trace.get());
    s->setReadTimeout(10000);
    s->setWriteTimeout(10000);
    connectTo(*s, tls.port());
    // This peer expects TLS from the first byte, so the handshake directly follows the connect.
    s->startTls();
    s->write(StringDsc("hello tls\n"));
    s->flush();
    EXPECT_EQ(getLine(*s), "hello tls\n");
    char* line;
    EXPECT_EQ(s->tryGetLine(line, 100), 0);
    std::string all = trace->all();
    // The trace sits above the encryption: the records hold the 10 bytes of "hello tls\n" in both
    // directions and not the TLS records on the wire.
    EXPECT_NE(all.find("<<< wr 10\n68656C6C6F20746C730A"), std::string::npos) << all;
    EXPECT_NE(all.find(">>> rd 10\n68656C6C6F20746C730A"), std::string::npos) << all;
    s->close();
}

// STARTTLS on a plain connection: the go-ahead is read in plain text, the
// AUTH exchange that follows runs over TLS, and the trace shows its plain
// side with the secret masked.
TEST(Socket, StartTlsAfterPlainGreetingThenAuth)
{
    OpenSSL::initialize();
    const std::string auth = "AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n";
    tlstest::RawPeer peer([&](int fd) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // whole test process, as the peer runs inside it.
        auto sendText = [fd](const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
        sendText("220 hi\r\n");
        char command[10];
        // Takes exactly the 10 bytes of "STARTTLS\r\n". Reading further in plain text could
        // swallow the start of the handshake, which must be left for PeerSsl on the same
        // descriptor.
        if (::recv(fd, command, sizeof command, MSG_WAITALL) != 10 || std::string(command, 10) != "STARTTLS\r\n")
            return;
        sendText("220 go ahead\r\n");
        tlstest::PeerSsl ssl(fd, true);
        std::string request;
        if (ssl.ok() && ssl.readExactly(request, auth.size()) && request == auth && ssl.write("235 ok\r\n")) {
            request.clear();
            if (ssl.readExactly(request, 6) && request == "QUIT\r\n")
                ssl.write("221 bye\r\n");
        }
        // Sends the TLS closing alert, which the client sees as the "<eof>" after the last reply.
        SSL_shutdown(ssl.get());
        tlstest::drain(fd);
    });
    Ptr<Socket> s(new Socket());
    Ptr<RecordingSink> trace(new RecordingSink);
    s->setDataTrace(trace.get());
    s->setReadTimeout(10000);
    s->setWriteTimeout(10000);
    connectTo(*s, peer.port());
    EXPECT_EQ(getLine(*s), "220 hi\r\n");
    s->write(StringDsc("STARTTLS\r\n"));
    s->flush();
    EXPECT_EQ(getLine(*s), "220 go ahead\r\n");
    // Allowed only after the go-ahead has been read in plain text; from here on the same
    // connection carries TLS.
    s->startTls();
    EXPECT_TRUE(s->getHandle()->isTlsActive());
    s->write(StringDsc(auth.c_str()));
    s->flush();
    EXPECT_EQ(getLine(*s), "235 ok\r\n");
    s->write(StringDsc("QUIT\r\n"));
    s->flush();
    EXPECT_EQ(getLine(*s), "221 bye\r\n");
    EXPECT_EQ(getLine(*s), "<eof>");
    s->close();
    std::string all = trace->all();
    EXPECT_EQ(all.find("AGFsaWNl"), std::string::npos) << all;
    EXPECT_EQ(all.find("4147466C"), std::string::npos) << all;
    EXPECT_NE(all.find("AUTH PLAIN *****"), std::string::npos) << all;
    // The reply "235 ok\r\n" is 8 bytes long and appears decrypted, so reads are traced in plain
    // form as well.
    EXPECT_NE(all.find(">>> rd 8\n323335206F6B0D0A"), std::string::npos) << all;
}
