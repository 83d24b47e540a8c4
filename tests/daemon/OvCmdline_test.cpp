/*
 * Checks how start options are parsed, what the output-only command lines print, and how listening
 * ports are probed. The parsing tests go through parse(), which supplies the program name and
 * collects standard output, so flags and text can be compared from one Parsed value. The port
 * tests hold real loopback sockets through Listener and compare the answer while a port is taken
 * and after it is released. Where log text is compared, the global log must write to standard
 * output and be flushed before the captured text is read.
 */
#include "daemon/ov_cmdline.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/DaemonFixture.h"
#include "runtime/ov.h"

namespace {

struct Parsed {
    bool result;
    StartOptions options;
    std::string out;
};

// Returns the parser's result, the options it filled in and what it printed. The log is sent to
// standard output too, so error lines and usage text arrive in one string, in the order written.
Parsed parse(std::vector<const char*> args)
{
    // The parser gets an argv laid out like main's, so slot 0 must hold a program name; usage()
    // builds its expected text with the same name.
    args.insert(args.begin(), "orvn");
    gMainLog.OpenStdout();
    Parsed p;
    testing::internal::CaptureStdout();
    p.result = p.options.parse(static_cast<int>(args.size()), const_cast<char* const*>(args.data()));
    gMainLog.flush();
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

std::string usage()
{
    return usageText("orvn").c_str();
}

TEST(OvCmdlineTest, OptionsSetTheirFlags)
{
    // Option names match in any case, --debug also turns on logToStdout, and --dontExec sets the
    // same flag as --dontrestart. A repeated --dumpStats keeps the last file: a.xml followed by
    // b.xml leaves "b.xml".
    struct Case {
        std::vector<const char*> args;
        bool debug, dontRestart, dontSend, runAsRoot;
        const char* dumpStats;
    } cases[] = {
        {{}, false, false, false, false, ""},
        {{"--debug"}, true, false, false, false, ""},
        {{"--DEBUG"}, true, false, false, false, ""},
        {{"--Debug", "--dontExec"}, true, true, false, false, ""},
        {{"--dontrestart", "--dontSend", "--runAsRoot"}, false, true, true, true, ""},
        {{"--dumpStats", "a.xml", "--dumpStats", "b.xml"}, false, false, false, false, "b.xml"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        std::string where = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_TRUE(p.result) << where;
        EXPECT_EQ(c.debug, p.options.debug) << where;
        EXPECT_EQ(c.debug, p.options.logToStdout) << where;
        EXPECT_EQ(c.dontRestart, p.options.dontRestart) << where;
        EXPECT_EQ(c.dontSend, p.options.dontSend) << where;
        EXPECT_EQ(c.runAsRoot, p.options.runAsRoot) << where;
        EXPECT_EQ(c.dumpStats, std::string(p.options.dumpStats.c_str())) << where;
        EXPECT_EQ("", p.out) << where;
    }
}

TEST(OvCmdlineTest, OutputOnlyCommandLinesStopWithTheirText)
{
    gCoreDumpRevision = makeRevisionText();
    // The first argument that decides the outcome ends the parsing: "--?" before "--bogus" gives
    // the usage without a complaint, and "--v" before "--help" gives only the version. After
    // --dumpStats, "-x" is not accepted as a file name.
    struct Case {
        std::vector<const char*> args;
        std::string logged;  // the log lines before the text, without stamps
        std::string text;
    } cases[] = {
        {{"--help"}, "", usage()},
        {{"--?", "--bogus"}, "", usage()},
        {{"--version"}, "", std::string(versionLine().c_str()) + "\n"},
        {{"--v", "--help"}, "", std::string(versionLine().c_str()) + "\n"},
        {{"--revision"}, "", std::string(gCoreDumpRevision.c_str()) + "\n"},
        {{"--debug", "--bogus"}, "Unknown option \"--bogus\"\n\n", usage()},
        {{"--"}, "Unknown option \"--\"\n\n", usage()},
        {{"-debug"}, "Unknown parameter \"-debug\"\n\n", usage()},
        {{"debug"}, "Unknown parameter \"debug\"\n\n", usage()},
        {{"--dumpStats"}, "No file name specified\n", usage()},
        {{"--dumpStats", "-x", "--version"}, "No file name specified\n", usage()},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_FALSE(p.result) << c.args[0];
        // The text is expected at the end of the output. Were the output shorter, the unsigned
        // subtraction below would wrap around, so the test stops here first.
        ASSERT_GE(p.out.size(), c.text.size()) << c.args[0];
        std::string head = p.out.substr(0, p.out.size() - c.text.size());
        EXPECT_EQ(c.text, p.out.substr(head.size())) << c.args[0];
        EXPECT_EQ(c.logged, unstamped(head)) << c.args[0];
    }
}

TEST(OvCmdlineTest, UsageTextIsExact)
{
    std::string expected = std::string(versionLine().c_str()) +
                           "\n\nUsage: /usr/sbin/orvn [options]\n\nwhere 'options' are:\n"
                           "    --debug               run in debugging mode\n"
                           "    --dontSend            do not send out messages\n"
                           "    --dumpStats file      dump run status & traffic stats. to file\n"
                           "    --help                display this message\n"
                           "    --version             display version\n\n";
    EXPECT_EQ(expected, usageText("/usr/sbin/orvn").c_str());
    EXPECT_EQ(std::string("Oravane(TM) v") + gOvVersionText + " (" + gOvBuildDate + ")", versionLine().c_str());
}

// A listening socket on 127.0.0.1 and an ephemeral port.
class Listener {
public:
    // The port is left at 0, so bind lets the kernel pick a free one and getsockname reads it
    // back. A failed set-up aborts, as no probe result would mean anything without the socket.
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            std::abort();
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        // Makes a second close() harmless: the destructor also runs after an explicit close, and
        // the old descriptor number may belong to something else by then. The port stays readable
        // for later probes.
        fd = -1;
    }
    int fd;
    int port;
};

TEST(OvCmdlineTest, ProbeTellsFreeFromTakenPorts)
{
    gMainLog.OpenStdout();
    Listener listener;
    EXPECT_EQ(1, probePort(InetSocketAddress(IpAddress(SSTR("127.0.0.1")), listener.port)));
    // The any-address is probed on the loopback address.
    EXPECT_EQ(1, probePort(InetSocketAddress(IpAddress(), listener.port)));
    listener.close();
    EXPECT_EQ(0, probePort(InetSocketAddress(IpAddress(SSTR("127.0.0.1")), listener.port)));
    // checkFreePort ends the process with status 1 when the port is taken, so it runs in a child
    // process, which opens its own listener.
    EXPECT_EXIT(
        {
            Listener again;
            checkFreePort(InetSocketAddress(IpAddress(), again.port));
        },
        testing::ExitedWithCode(1), "");
}

TEST(OvCmdlineTest, CheckPortUsesTheConfiguredAddresses)
{
    gMainLog.OpenStdout();
    Listener taken;
    // Bound only to have the kernel assign a port number, then closed, which leaves a port where
    // nothing listens.
    Listener freed;
    int freePort = freed.port;
    freed.close();
    ConfigDir dir;
    auto config = [&](const std::string& extra) {
        return Ptr<OvConfig const>(loadTestConfig(
            dir, "host-name mta.example.com\nspool " + dir.root + "/spool\nlog-file " + dir.root + "/orvn.log\n" + extra));
    };
    std::string takenText = std::to_string(taken.port);
    std::string freeText = std::to_string(freePort);
    // Status 0 means free or nothing to check, 1 taken, 2 an unknown target. In the second row the
    // first listener's port is free and the second's is taken, and the result is 1, so one free
    // port does not settle the answer.
    struct Case {
        std::string extra;
        const char* target;
        int status;
    } cases[] = {
        {"smtp-listener 127.0.0.1:" + freeText + "\n", "smtp", 0},
        {"smtp-listener 127.0.0.1:" + freeText + "\nsmtp-listener 0.0.0.0:" + takenText + "\n", "SMTP", 1},
        {"", "dummy", 0},
        {"dummy-smtp-port " + takenText + "\n", "Dummy", 1},
        {"dummy-smtp-port " + freeText + "\n", "dummy", 0},
        {"http-mgmt-port " + takenText + "\n", "http", 1},
        {"http-mgmt-port 0\n", "http", 0},
        {"", "ftp", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, checkPortStatus(CString(c.target), false, config(c.extra))) << c.extra << c.target;

    // Without a configuration the defaults: nothing for dummy (port 0).
    EXPECT_EQ(0, checkPortStatus(SSTR("dummy"), false, nullptr));
    testing::internal::CaptureStdout();
    EXPECT_EQ(2, checkPortStatus(SSTR("ftp"), false, nullptr));
    // With true as the second argument the status is the same but nothing is logged, so the two
    // calls together leave a single message.
    EXPECT_EQ(2, checkPortStatus(SSTR("ftp"), true, nullptr));
    gMainLog.flush();
    EXPECT_EQ("Invalid port \"ftp\" specified\n", unstamped(testing::internal::GetCapturedStdout()));
}

}  // namespace
