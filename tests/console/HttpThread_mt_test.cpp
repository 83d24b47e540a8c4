// The console's workers behind a real listener on loopback: answers to good,
// bad, denied and failing requests, the log lines they leave, and the fixed
// answer when every worker is busy.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "config/ConfigBuilder.h"
#include "config/OvConfig.h"
#include "console/ConsoleContent.h"
#include "console/HttpThread.h"
#include "daemon/ov_listener.h"
#include "net/SocketException.h"
#include "runtime/WorkerTestSupport.h"

namespace {

// The text as it stands in the body, with the apostrophe escaped. The status line carries a bare
// apostrophe, so the cases below give both forms to errorAnswer.
const char kDenied[] =
    "Access denied.  Please consult the http-access directive in the User&#x27;s Guide for more information.";
// Nothing in here needs escaping, so status line and body share this one text.
const char kWrongHost[] =
    "Host not served.  The console answers requests for its own host names and addresses only.";

// A connection to the loopback port from the address source (10 s receive
// time-out); -1 when there is none.
int connectFrom(int port, const char* source)
{
    // The time-out set on this socket keeps a server that never answers from hanging the whole
    // test.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both steps share one exit, which closes the socket, so a caller that gets -1 has nothing to
    // clean up.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request over a fresh connection from a loopback address; everything
// that comes back until the server closes ("<RESET>" appended for a reset,
// "<TIMEOUT>" after 10 silent seconds).
std::string exchange(int port, const std::string& request, const char* source = "127.0.0.1", bool shut = true)
{
    int fd = connectFrom(port, source);
    if (fd < 0)
        return "<NO CONNECTION>";
    std::string answer;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Closing the sending side tells the server that no more input will come. An empty request
    // would otherwise look like a client that is still about to write. Callers pass false to keep
    // their side open.
    if (shut)
        ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
        // A result of 0 is the server's orderly close and ends the loop with the answer as it is.
        // A negative result adds a marker, so a cut-off answer cannot pass for a complete one.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0)
            answer += errno == ECONNRESET ? "<RESET>" : "<TIMEOUT>";
        break;
    }
    ::close(fd);
    return answer;
}

// The same layout that sendError writes. Message and body are separate because the body is escaped
// for HTML and the status line is not.
std::string errorAnswer(int code, const std::string& message, const std::string& body)
{
    return "HTTP/1.0 " + std::to_string(code) + " " + message + "\r\nContent-Type: text/html\r\n\r\n<html><body>" +
           body + "</body></html>\r\n";
}

// For messages that read the same escaped and unescaped.
std::string errorAnswer(int code, const std::string& message) { return errorAnswer(code, message, message); }

// Each test gets its own configuration, worker pool and listener, so busy workers and log lines
// from one test cannot reach the next.
class HttpThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        built.set("http-access", {"127.0.0.1", "admin"})
            .set("http-access", {"127.0.0.2", "monitor"})
            .set("http-access", {"127.0.0.3", "none"})
            .set("http-access", {"127.0.0.5", "monitor"})
            .set("http-log-requests", {"yes"});
        // Must be in place before the listener starts, because the answers depend on the access
        // rules and log settings in it.
        OvConfig::setCurrent(Ptr<const OvConfig>(built.config));

        pool = new WorkerPool(&HttpThread::New, OvThreads::getThreadGroup(), Ptr<TraceSink>(new LockedSink()));
        // Two workers for each client address.
        pool->setMaximum(4);
        // The process number as seed lets test programs running side by side try different ports.
        // Being static, the generator goes on from test to test instead of offering the same port
        // again.
        static std::mt19937 random(static_cast<unsigned>(getpid()));
        for (;;) {
            // Gives ports from 20000 to 59999. One that is taken makes the listener's constructor
            // throw BindException, and the loop tries the next.
            port = 20000 + static_cast<int>(random() % 40000);
            try {
                listener = new HttpListenerThread(InetSocketAddress(IpAddress(htonl(INADDR_LOOPBACK)), port), pool);
                break;
            } catch (const BindException&) {
            }
        }
        listener->start();
    }
    void TearDown() override
    {
        // The order matters: the listener hands connections to the pool, so it has to stop before
        // the pool is shut down and deleted. The configuration goes last, when no worker can ask
        // for it any more.
        stopListener(listener);
        pool->shutdown();
        delete pool;
        OvConfig::setCurrent(Ptr<const OvConfig>());
    }
    // The log lines written by the workers, thread prefixes replaced by "(http N)".
    std::vector<std::string> logLines()
    {
        std::vector<std::string> lines;
        for (std::string line : log.lines()) {
            // Which worker takes a request is a matter of chance, so its number is replaced:
            // "(http 3) from" becomes "(http N) from".
            if (line.rfind("(http ", 0) == 0)
                line = "(http N)" + line.substr(line.find(')') + 1);
            // The listener's own messages belong to no request and would upset the comparison line
            // by line.
            if (line.find("HTTP Listener at") == std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }

    // Owns the settings behind the current configuration, so it lives as long as the fixture.
    argfix::ConfigBuilder built;
    MainLogCapture log;
    WorkerPool* pool = nullptr;
    Ptr<HttpListenerThread> listener;
    int port = 0;
};

}  // namespace

TEST_F(HttpThreadTest, AnswersAndLogLines)
{
    const std::string css(cssPage.pointer, static_cast<size_t>(cssPage.length));
    // The log column holds all the lines a request must leave, in order. Requests refused before
    // their request line is accepted leave no "(http N)" line: the denied, the empty and the
    // control byte cases. The bytes of a strange method appear in three forms: raw in the status
    // line, as character references in the body and as \x escapes in the log.
    struct Case {
        const char* name;
        std::string request;
        const char* source;
        std::string answer;  // exact, or the start when prefix is set
        bool prefix;
        std::vector<std::string> log;
    } cases[] = {
        {"style sheet", "GET /css.css HTTP/1.0\r\nHost: localhost:8080\r\n\r\n", "127.0.0.1",
         "HTTP/1.1 200 Ok\r\nContent-Type: text/css\r\n", true, {"(http N) from 127.0.0.1: GET /css.css"}},
        {"another name in Host", "GET /css.css HTTP/1.1\r\nHost: evil.test\r\n\r\n", "127.0.0.1",
         errorAnswer(403, kWrongHost), false,
         {"(http N) from 127.0.0.1: GET /css.css", "Refused WWW console request from 127.0.0.1 for Host \"evil.test\""}},
        {"monitor level", "GET /HOMEHELP/ HTTP/1.0\r\n\r\n", "127.0.0.2", "HTTP/1.1 200 Ok\r\nContent-Type: text/html\r\n",
         true, {"(http N) from 127.0.0.2: GET /HOMEHELP/"}},
        {"unknown path", "GET /sta%74us?x=1 HTTP/1.0\r\n\r\n", "127.0.0.1", errorAnswer(404, "Invalid URL (sta%74us)"),
         false, {"(http N) from 127.0.0.1: GET /sta%74us?x=1"}},
        {"denied", "POST /status HTTP/1.0\r\nContent-Length: 500000\r\n\r\nx", "127.0.0.3",
         errorAnswer(403, "Access denied.  Please consult the http-access directive in the User's Guide for more "
                          "information.",
                     kDenied),
         false, {"Denied access to WWW console from 127.0.0.3"}},
        {"not listed", "GET / HTTP/1.0\r\n\r\n", "127.0.0.4",
         errorAnswer(403, "Access denied.  Please consult the http-access directive in the User's Guide for more "
                          "information.",
                     kDenied),
         false, {"Denied access to WWW console from 127.0.0.4"}},
        {"empty", "", "127.0.0.1", errorAnswer(400, "Protocol error: empty request"), false,
         {"Http request from 127.0.0.1: Protocol error: empty request"}},
        {"method quoted in the message", "P\xc3\x9c\x80T /css.css HTTP/1.0\r\n\r\n", "127.0.0.1",
         errorAnswer(400, "Method \"P\xc3\x9c\x80T\" not supported",
                     "Method &quot;P&#xC3;&#x9C;&#x80;T&quot; not supported"),
         false,
         {"(http N) from 127.0.0.1: P\\xC3\\x9C\\x80T /css.css",
          "Http request from 127.0.0.1: Method \"P\\xC3\\x9C\\x80T\" not supported"}},
        {"control byte", "GET /a\x1b[2J HTTP/1.0\r\n\r\n", "127.0.0.1",
         errorAnswer(400, "Invalid character in request line"), false,
         {"Http request from 127.0.0.1: Invalid character in request line"}},
        {"body too large", "POST / HTTP/1.0\r\nContent-Length: 40000000\r\n\r\n", "127.0.0.1",
         errorAnswer(413, "Request body too large"), false,
         {"(http N) from 127.0.0.1: POST /", "Http request from 127.0.0.1: Request body too large"}},
        // Before start-up the run status fails: the page's fault ends its own
        // request with a 500 answer.
        {"page failure", "GET /status HTTP/1.0\r\n\r\n", "127.0.0.1",
         errorAnswer(500, "Internal Server Error"), false,
         {"(http N) from 127.0.0.1: GET /status", "Http request from 127.0.0.1: Oravane not yet started"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows over all the cases, so only the lines added after this point belong to the
        // request.
        size_t before = logLines().size();
        // Returns once the server has closed the connection. Comparing the log right afterwards
        // relies on the worker writing its lines before it closes.
        std::string answer = exchange(port, c.request, c.source);
        if (c.prefix)
            EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer);
        else
            EXPECT_EQ(answer, c.answer);
        std::vector<std::string> lines = logLines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), c.log);
    }
    std::string styleSheet = exchange(port, "GET /css.css HTTP/1.0\r\n\r\n");
    EXPECT_NE(styleSheet.find("\r\nCache-Control: public, max-age=300\r\n"), std::string::npos);
    EXPECT_NE(styleSheet.find("\r\nConnection: close\r\n"), std::string::npos);
    // The exact size of the style sheet, so a change to the sheet has to be followed here.
    EXPECT_NE(styleSheet.find("\r\nContent-Length: 2186\r\n"), std::string::npos);
    // The body is taken from the end of the answer by its known length, which spares the test from
    // parsing the head.
    EXPECT_EQ(styleSheet.substr(styleSheet.size() - css.size()), css);
    // The workers survived every failure.
    EXPECT_EQ(exchange(port, "GET /logo.gif HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.1 200 Ok");
}

TEST_F(HttpThreadTest, BusyWorkersLeaveTheFixedAnswerToTheListener)
{
    // Clients that never finish their request lines hold all four workers,
    // two from each of two addresses.
    std::vector<int> held;
    for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}) {
        int fd = connectFrom(port, source);
        ASSERT_GE(fd, 0);
        ::send(fd, "GET /st", 7, MSG_NOSIGNAL);
        held.push_back(fd);
    }
    const std::string slots(HttpListenerThread::outOfSlotsResponse);
    std::string answer;
    // The held connections reach their workers a little after connect returns, so early tries may
    // still be served. With 200 tries and pauses of 10 ms this waits about two seconds before it
    // gives up.
    for (int tries = 0; tries < 200 && answer != slots; ++tries) {
        // This address holds no worker itself, so a refusal can only come from the full pool and
        // not from its own share being used up.
        answer = exchange(port, "GET /css.css HTTP/1.0\r\n\r\n", "127.0.0.5", false);
        // Closing a socket while input is still unread makes the system send a reset, which
        // exchange marks at the end. The answer before the mark is complete, so the mark is cut
        // off.
        if (answer.size() > slots.size() && answer.substr(slots.size()) == "<RESET>")
            answer.resize(slots.size());
        if (answer != slots)
            usleep(10000);
    }
    EXPECT_EQ(answer, slots);
    // Pins the length of the fixed answer, so it cannot change unnoticed.
    EXPECT_EQ(slots.size(), 119u);
    // A held client that gives up frees its worker without a log line.
    size_t before = logLines().size();
    for (int fd : held)
        ::close(fd);
    std::string served;
    // A worker is free again only after it has noticed that its client is gone, so the first tries
    // may still be refused.
    for (int tries = 0; tries < 200; ++tries) {
        served = exchange(port, "GET /css.css HTTP/1.0\r\n\r\n");
        if (served.rfind("HTTP/1.1 200 Ok", 0) == 0)
            break;
        usleep(10000);
    }
    EXPECT_EQ(served.substr(0, 15), "HTTP/1.1 200 Ok");
    std::vector<std::string> lines = logLines();
    // The half-sent requests were given up by their clients, which is no protocol error and must
    // not be logged as one. Lines for the requests served meanwhile are allowed.
    for (size_t i = before; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find("Http request"), std::string::npos) << lines[i];
}

TEST_F(HttpThreadTest, OneAddressHoldsAtMostHalfTheWorkersAndADeniedOneNone)
{
    const std::string slots(HttpListenerThread::outOfSlotsResponse);
    // Removes the seven characters that exchange appends when a connection ends in a reset.
    auto withoutReset = [](std::string answer) {
        if (answer.size() >= 7 && answer.substr(answer.size() - 7) == "<RESET>")
            answer.resize(answer.size() - 7);
        return answer;
    };
    // Denied clients are answered at once, although they send nothing, and
    // take no worker.
    std::vector<int> denied;
    // All three connections are open before the first one is read, so each would be holding a
    // worker at once if denied clients were given any.
    for (int i = 0; i < 3; ++i) {
        int fd = connectFrom(port, "127.0.0.3");
        ASSERT_GE(fd, 0);
        denied.push_back(fd);
    }
    for (int fd : denied) {
        std::string answer;
        char buffer[4096];
        // Ends at the server's close, at an error or after the 10 seconds set in connectFrom. In a
        // silent failure the answer stays empty and the next check reports it.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(answer.substr(0, 13), "HTTP/1.0 403 ");
        ::close(fd);
    }
    // The pool has not started a single worker, so the denials came from the listener itself. This
    // must be checked before the connections below, which do start workers.
    EXPECT_EQ(pool->getStartedWorkers(), 0);

    // Two of the four workers are the share of 127.0.0.1: a third connection
    // from there is refused, those from 127.0.0.2 are served.
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        int fd = connectFrom(port, "127.0.0.1");
        ASSERT_GE(fd, 0);
        ::send(fd, "GET /st", 7, MSG_NOSIGNAL);
        held.push_back(fd);
    }
    std::string answer;
    // Repeated for the same reason as in the test before: until both held connections have their
    // workers, a third one may still be served.
    for (int tries = 0; tries < 200 && answer != slots; ++tries) {
        answer = withoutReset(exchange(port, "GET /css.css HTTP/1.0\r\n\r\n", "127.0.0.1"));
        if (answer != slots)
            usleep(10000);
    }
    EXPECT_EQ(answer, slots);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(exchange(port, "GET /css.css HTTP/1.0\r\n\r\n", "127.0.0.2").substr(0, 15), "HTTP/1.1 200 Ok");
    // Its share comes back with the connections.
    for (int fd : held)
        ::close(fd);
    std::string served;
    // The share is given back when the workers notice the closed connections, not at the close
    // itself, hence the tries.
    for (int tries = 0; tries < 200; ++tries) {
        served = exchange(port, "GET /css.css HTTP/1.0\r\n\r\n", "127.0.0.1");
        if (served.rfind("HTTP/1.1 200 Ok", 0) == 0)
            break;
        usleep(10000);
    }
    EXPECT_EQ(served.substr(0, 15), "HTTP/1.1 200 Ok");
}
