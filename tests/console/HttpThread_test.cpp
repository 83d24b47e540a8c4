// The console worker's line reader over a real loopback connection, its log
// escaping and its page paths.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "console/ConsoleTestSupport.h"
#include "console/HttpThread.h"
#include "console/ServletException.h"
#include "daemon/DaemonFixture.h"
#include "net/SocketException.h"
#include "crypto/OpenSSL.h"
#include "net/SocketEOFException.h"
#include "support/OneConnectionPeer.h"
#include "support/RecordingSink.h"

using consoletest::str;

namespace {

// A connection whose peer sends input and closes its side.
class Fed {
public:
    // Connects to the peer over loopback. The constructor returns with the connection open, so a
    // reader can be put on handle at once.
    explicit Fed(const std::string& input) : handle(8192, 32768)
    {
        // The lambda copies input, since the peer may still be sending after the caller's string
        // is gone. Shutting down only the write side gives the client an end of input while the
        // connection itself stays open.
        peer.start([input](int fd) {
            ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            // The peer stays in this loop until the client closes, so the connection is not torn
            // down while a test is still reading from it.
            char drain[256];
            while (::recv(fd, drain, sizeof drain, 0) > 0) {
            }
        });
        OpenSSL::initialize();
        handle.bind(IpAddress(SSTR("0.0.0.0")), 0);
        handle.connect(IpAddress(SSTR("127.0.0.1")), peer.port(), 5000);
        handle.setReadTimeout(5000);
        handle.setWriteTimeout(5000);
    }
    ~Fed()
    {
        // The close has to come before the join: the peer's drain loop ends only once recv returns
        // 0 or an error, and joining first would wait for a thread that is waiting for this close.
        handle.TcpSocket::close();
        peer.join();
    }

    OneConnectionPeer peer;
    BufTcpH handle;
};

// Lines until false; "EOF" stands for a SocketEOFException.
std::vector<std::string> readAll(HttpThread::NetLineReader& reader)
{
    // A line cut off by the end of input is not kept, because the exception leaves the loop before
    // push_back. For "one\ntw" the result is "one\n" and "EOF", and "tw" does not appear.
    std::vector<std::string> lines;
    try {
        String line;
        while (reader.readLine(line))
            lines.push_back(str(line));
    } catch (const SocketEOFException&) {
        lines.push_back("EOF");
    }
    return lines;
}

}  // namespace

// Lines end at LF and are returned with their line end, CR included. Input that ends right after a
// line makes readLine return false, while input that ends inside a line raises SocketEOFException.
TEST(NetLineReader, LinesKeepTheirEndsAndEndWhereTheInputEnds)
{
    // At 20000 characters the line is longer than the 8192 that Fed gives its handle, so it has to
    // be put together from more than one part.
    const std::string longLine(20000, 'x');
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"request", "GET / HTTP/1.0\r\nHost: a\n\r\n", {"GET / HTTP/1.0\r\n", "Host: a\n", "\r\n"}},
        {"nothing", "", {}},
        {"longer than the buffer", longLine + "\r\nend\n", {longLine + "\r\n", "end\n"}},
        {"end of input inside a line", "one\ntw", {"one\n", "EOF"}},
        {"end of input inside a long line", "one\n" + longLine, {"one\n", "EOF"}},
        {"a bare CR is no line end", "a\rb\n", {"a\rb\n"}},
    };
    for (const Case& c : cases) {
        // Each input is read with and without a deadline and must give the same lines, so a
        // deadline that is not reached changes nothing.
        for (bool deadline : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (deadline ? ", within a deadline" : ""));
            // The peer sends its input once per connection, so each run needs a new Fed.
            Fed fed(c.input);
            Ptr<HttpThread::NetLineReader> reader(new HttpThread::NetLineReader(fed.handle));
            if (deadline)
                reader->setDeadline(3000);
            EXPECT_EQ(readAll(*reader), c.lines);
        }
    }
}

// A deadline of 500 ms is set against a read time-out of 5 s. A trickling peer satisfies each
// single read within about 50 ms, so only a limit on the total time can stop the reader early.
TEST(NetLineReader, ADeadlineBoundsTheWholeInputNotEachRead)
{
    // The peer sends one byte every 50 ms for 2 s, or nothing, and never
    // ends its line; each read of the connection waits up to 5 s.
    struct Case {
        const char* name;
        std::string input;  // trickled; empty: the peer stays silent
        // Selects the expected ending: true for the ServletException with its message, which
        // trickled input leads to, false for the SocketTimeoutException of a peer that sends
        // nothing.
        bool servletException;
    } cases[] = {
        {"trickling", std::string(40, 'G'), true},
        {"trickling after a whole line", "GET / HTTP/1.0\r\n" + std::string(24, 'H'), true},
        {"silent", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneConnectionPeer peer;
        peer.start([input = c.input](int fd) {
            for (size_t i = 0; i < 40; ++i) {
                // The poll does two jobs. Its 50 ms time-out sets the pace of the bytes, and it
                // notices the client closing: recv then returns 0, the thread leaves early and the
                // join below need not wait for the remaining rounds.
                pollfd closed{fd, POLLIN, 0};
                char byte;
                if (::poll(&closed, 1, 50) == 1 && ::recv(fd, &byte, 1, 0) <= 0)
                    return;
                // With an empty input this condition is false in each round, so the peer sends
                // nothing but keeps the connection open for 40 rounds of 50 ms.
                if (i < input.size() && ::send(fd, input.data() + i, 1, MSG_NOSIGNAL) != 1)
                    return;
            }
        });
        BufTcpH handle(8192, 32768);
        handle.bind(IpAddress(SSTR("0.0.0.0")), 0);
        handle.connect(IpAddress(SSTR("127.0.0.1")), peer.port(), 5000);
        handle.setReadTimeout(5000);
        Ptr<HttpThread::NetLineReader> reader(new HttpThread::NetLineReader(handle));
        // The read time-out is set on the handle before the deadline, since that value is the one
        // expected back once the deadline is taken off.
        reader->setDeadline(500);
        const auto start = std::chrono::steady_clock::now();
        std::string outcome;
        try {
            String line;
            // The lines themselves do not matter here, only the way in which the loop ends.
            while (reader->readLine(line)) {
            }
            outcome = "end of input";
        } catch (const ServletException& e) {
            outcome = "ServletException " + str(e.getMessage());
        } catch (const SocketTimeoutException&) {
            // Handlers are tried in order, so the time-out stands ahead of the general IOException
            // and keeps its own outcome.
            outcome = "SocketTimeoutException";
        } catch (const IOException& e) {
            outcome = "IOException " + str(e.toString());
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(outcome, c.servletException ? "ServletException Request header not received in time"
                                              : "SocketTimeoutException");
        // The lower bound leaves 50 ms of slack below the deadline. The upper bound of 1500 ms is
        // under both the 2 s of trickling and the 5 s read time-out, so waiting for either fails
        // the test.
        EXPECT_GE(ms, 450);
        EXPECT_LT(ms, 1500);
        // The end of the deadline gives the connection its own time-out back.
        reader->setDeadline(-1);
        EXPECT_EQ(handle.getReadTimeout(), 5000);
        handle.TcpSocket::close();
        peer.join();
    }
}

// Once the limit is used up, readLine returns false instead of raising an exception. The line it
// cuts is still returned, without a line end: "hello world\n" with a limit of 5 gives "hello" and
// then the end.
TEST(NetLineReader, ALimitStopsReadingAndCutsTheLastLine)
{
    const std::string longLine(20000, 'y');
    struct Case {
        const char* name;
        std::string input;
        // Bytes read before setLimit do not count. In the header case two lines are read first,
        // and the limit of 7 then covers exactly "a=1&b=2".
        int linesBefore;  // lines read before the limit is set
        // Counts bytes, line ends included: 3 covers "ab\n", so "cd" is not read. Zero and
        // negative values give no lines at all.
        int32_t limit;
        std::vector<std::string> lines;  // after the limit
    } cases[] = {
        {"inside the first line", "hello world\n", 0, 5, {"hello"}},
        {"after a header", "POST / HTTP/1.0\r\n\r\na=1&b=2\r\nrest\r\n", 2, 7, {"a=1&b=2"}},
        {"at a line end", "x\r\nab\ncd\n", 1, 3, {"ab\n"}},
        {"zero", "x\nmore\n", 1, 0, {}},
        {"negative reads nothing", "x\nmore\n", 1, -5, {}},
        {"larger than the input", "x\nab\ncd", 1, 100, {"ab\n", "EOF"}},
        {"across the buffer", longLine + "\n", 0, 15000, {longLine.substr(0, 15000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fed fed(c.input);
        Ptr<HttpThread::NetLineReader> reader(new HttpThread::NetLineReader(fed.handle));
        String line;
        for (int i = 0; i < c.linesBefore; ++i)
            ASSERT_TRUE(reader->readLine(line));
        reader->setLimit(c.limit);
        // A limit that is not reached hides nothing: with 100 allowed, the unfinished "cd" still
        // ends in "EOF".
        EXPECT_EQ(readAll(*reader), c.lines);
    }
}

// Bytes outside printable ASCII become \x and two upper-case hex digits. CR and LF are among them,
// so client text cannot start a new log line. Backslash and quote pass unchanged.
TEST(HttpThread, ClientTextIsEscapedForTheLog)
{
    struct Case {
        // A std::string can carry the NUL of the third-byte case; the explicit length of 5 there
        // keeps the x that follows it.
        std::string in;
        std::string out;
    } cases[] = {
        {"GET /status?format=xml HTTP/1.1", "GET /status?format=xml HTTP/1.1"},
        {"", ""},
        {"a\r\nb", "a\\x0D\\x0Ab"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"tab\there", "tab\\x09here"},
        {"del\x7f", "del\\x7F"},
        {"\xc3\xa9t\xff", "\\xC3\\xA9t\\xFF"},
        {"~ !\\\"", "~ !\\\""},
    };
    for (const Case& c : cases) {
        // The length is passed along with the pointer so that an embedded NUL stays part of the
        // text.
        String escaped = HttpThread::escapeForLog(StringDsc(c.in.data(), static_cast<int32_t>(c.in.size())));
        EXPECT_EQ(str(escaped), c.out) << c.in;
    }
}

// Just one slash goes from each end, so "//status" keeps one in front and "/status//" one behind.
// For "/" the same character is both ends and the result is empty. Percent sequences stay as they
// were sent.
TEST(HttpThread, PagePathDropsOneSlashAtEachEndAndDecodesNothing)
{
    struct Case {
        const char* uri;
        const char* path;
    } cases[] = {
        {"/", ""},         {"", ""},           {"/status", "status"},     {"/status/", "status"},
        {"//status", "/status"}, {"/status//", "status/"}, {"/sta%74us", "sta%74us"}, {"status", "status"},
        {"/a/b", "a/b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str(HttpThread::pagePath(StringDsc(c.uri))), c.path) << c.uri;
}

// Read data can hold a password or a key, and whether it may be logged depends on the path. The
// trace therefore holds its text back until release tells it whether the request is an upload.
TEST(HttpThread, DataTraceHoldsUntilThePathIsKnownAndLeavesOutAnUpload)
{
    const std::string head = ">>> rd 120\nPOST /editConfig HTTP/1.0 ... password NewS3cret";
    const std::string body = ">>> rd 40\nauth-key K3y";
    const std::string answer = "<<< wr 25\nHTTP/1.1 200 Ok";
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "other page");
        Ptr<RecordingSink> log(new RecordingSink());
        Ptr<HttpThread::DataTrace> trace(new HttpThread::DataTrace(Ptr<TraceSink>(log)));
        trace->writeLines(StringDsc(head.c_str()));
        // Nothing may reach the sink before the release, as text already written could not be
        // taken back.
        EXPECT_TRUE(log->lines.empty());
        // With false the held text is passed on in its order. With true one notice takes the place
        // of both the held block and the read block that follows, while the answer is still
        // traced.
        trace->release(upload);
        // Only the first release decides.
        trace->release(!upload);
        trace->writeLines(StringDsc(body.c_str()));
        trace->writeLines(StringDsc(answer.c_str()));
        if (upload)
            EXPECT_EQ(log->lines,
                      (std::vector<std::string>{">>> rd data of a configuration upload not traced", answer}));
        else
            EXPECT_EQ(log->lines, (std::vector<std::string>{head, body, answer}));
    }
}

// An IP address is accepted whatever its value, and so are localhost and the configured host
// names, compared without regard to case. A name has to match as a whole, so "localhost.evil.test"
// is refused. A port is optional but must be digits.
TEST(HttpThread, HostFieldsThatNameTheConsole)
{
    ConfigDir dir;
    // Both the global host-name and the one inside v1 count as names of the console. v2 sets none,
    // and a host field without a name is still refused.
    Ptr<OvConfig> config = loadTestConfig(dir, "host-name mx.example.test\nspool " + dir.root + "/spool\nlog-file " +
                                                   dir.root + "/orvn.log\n"
                                                   "<virtual-mta v1>\nhost-name v1.example.test\n</virtual-mta>\n"
                                                   "<virtual-mta v2>\n</virtual-mta>\n");
    ASSERT_TRUE(config);
    struct Case {
        const char* host;
        bool served;
    } cases[] = {
        {"127.0.0.1:8080", true},
        {"127.0.0.1", true},
        {"10.1.2.3:80", true},
        {"[::1]:8080", true},
        {"[::1]", true},
        {"localhost:9000", true},
        {"LocalHost", true},
        {"mx.example.test", true},
        {"MX.Example.Test:8080", true},
        {"v1.example.test:8080", true},
        {"evil.test", false},
        {"evil.test:8080", false},
        {"localhost.evil.test", false},
        {"127.0.0.1.evil.test", false},
        {"mx.example.test.evil.test", false},
        {"localhost:80:80", false},
        {"localhost:8o", false},
        {"[::1", false},
        {"[evil.test]", false},
        {"1.2.3", false},
        {"", false},
        {":8080", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HttpThread::namesConsole(*config, StringDsc(c.host)), c.served) << c.host;
}
