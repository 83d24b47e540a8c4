// The inbound command layer against a real client: python3 smtplib drives a
// session of the session base over loopback, including an over-long line,
// which is answered at once while the client waits for the reply.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <thread>

#include "SmtpSessionBase.h"
#include "SmtpLoopback.h"
#include "lib/status.h"

using namespace smtptest;

namespace {

// The engine's handlers are not part of this layer: the client here uses
// only commands that the session base answers itself.
class SimpleEngine : public SmtpSessionBase {
public:
    explicit SimpleEngine(SMTPSocket& socket) : SmtpSessionBase(socket) { _hostname = SSTR("mx.test"); }
    SourceSettings settings;
    int resets = 0;

protected:
    const SourceSettings& getSourceSettings() const override { return settings; }
    void handleAuth(const StringDsc&) override { unexpected(); }
    void handleBdat(const StringDsc&) override { unexpected(); }
    void handleData() override { unexpected(); }
    void handleEhlo(const StringDsc&) override { unexpected(); }
    void handleMail(const StringDsc&) override { unexpected(); }
    void handleRcpt(const StringDsc&) override { unexpected(); }
    void handleRset() override { unexpected(); }
    void handleXdfn(const StringDsc&) override { unexpected(); }
    void handleXprt(const StringDsc&) override { unexpected(); }
    void reset() override { ++resets; }

private:
    static void unexpected() { throw TransientSystemFailure(SSTR("451 4.3.0"), SSTR("not in this test")); }
};

// The session loop: greeting, commands until QUIT, refusals answered, and
// "500 5.5.0 command line too long" for a line that does not fit.
void serve(SimpleEngine& e, SMTPSocket& s)
{
    s.sendCommand(SSTR("220 mx.test ESMTP service ready"));
    for (;;) {
        String line;
        try {
            StringDsc received;
            s.recvCommandLine(received, true);
            line = received;
        } catch (const IOException& x) {
            if (x.getStatus() == StatusLineTooLong) {
                s.sendCommand(SSTR("500 5.5.0 command line too long"));
                s.flush();
            }
            return;
        }
        try {
            if (!e.handleCommand(line))
                return;
        } catch (const SMTPCommandException& x) {
            if (!e.replyToError(x, line))
                return;
        }
    }
}

std::string run(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return "popen failed";
    char buffer[4096];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    ::pclose(p);
    return out;
}

}  // namespace

TEST(SmtpSessionClients, PythonSmtplib)
{
    int port = sockettest::freeTcpPort();
    TcpSocket listener;
    listener.bind(loopback, port);
    Ptr<Socket> socket(new Socket());
    SMTPSocket s(socket);
    s.setReadTimeout(10000);
    s.setWriteTimeout(10000);
    SimpleEngine e(s);
    std::thread server([&] {
        try {
            listener.accept(*socket->getHandle());
            s.accept();
            serve(e, s);
            // Let the client read the last reply before the connection goes.
            socket->shutdownOutput();
            StringDsc rest;
            while (s.recvCommandLine(rest, true)) {
            }
        } catch (const std::exception&) {
        }
        s.abort();
    });
    const std::string script =
        "import smtplib\n"
        "s = smtplib.SMTP('127.0.0.1', " + std::to_string(port) + ", timeout=10)\n"
        "for r in (s.helo('client.example'), s.noop(), s.docmd('VRFY', 'joe'), s.docmd('XACK', 'maybe'),\n"
        "          s.docmd('XACK', 'off'), s.docmd('FOO'), s.docmd('NOOP', 'x' * 9000)):\n"
        "    print(r[0], r[1].decode())\n"
        "try:\n"
        "    s.noop()\n"
        "except smtplib.SMTPServerDisconnected:\n"
        "    print('disconnected')\n";
    std::string out = run("timeout 20 /usr/bin/python3 -c \"" + script + "\" 2>&1");
    // Unblocks the accept when the client never came.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    server.join();
    ::close(probe);
    listener.close();
    EXPECT_EQ(out,
              "250 mx.test says hello\n"
              "250 2.0.0 NOOP ok\n"
              "502 5.5.1 command not supported in \"VRFY joe\"\n"
              "501 5.5.4 invalid argument \"maybe\" in \"XACK maybe\"\n"
              "250 2.0.0 ok\n"
              "500 5.5.1 command unknown in \"FOO\"\n"
              "500 5.5.0 command line too long\n"
              "disconnected\n");
    EXPECT_EQ(text(e.getClientName()), "client.example");
    EXPECT_FALSE(e.getXack());
    EXPECT_EQ(e.resets, 1);
}
