// The inbound command layer against a real client: python3 smtplib drives
// sessions of the session base over loopback: EHLO, AUTH with each
// mechanism, refusals, and an over-long line, which is answered at once
// while the client waits for the reply.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <thread>

#include "lib/status.h"
#include "smtp/SmtpLoopback.h"
#include "smtp/SmtpSessionBase.h"

using namespace smtptest;

namespace {

// The handlers of the message store are not part of this layer: the client
// uses only what the session base answers itself.
class SimpleEngine : public SmtpSessionBase {
public:
    explicit SimpleEngine(SMTPSocket& socket) : SmtpSessionBase(socket)
    {
        _hostname = SSTR("mx.test");
        settings.allowUnencryptedPlainAuth.set(true);
        settings.maxMessageSize.set(1000000);
        // The client's handling of a refusal is what counts here, not the pause.
        _authFailurePause = 0;
    }
    SourceSettings settings;
    int resets = 0;
    std::string loggedIn;

protected:
    const SourceSettings& getSourceSettings() const override { return settings; }
    void handleBdat(const StringDsc&) override { unexpected(); }
    void handleData() override { unexpected(); }
    void handleMail(const StringDsc&) override { unexpected(); }
    void handleRcpt(const StringDsc&) override { unexpected(); }
    void handleRset() override { unexpected(); }
    void handleXdfn(const StringDsc&) override { unexpected(); }
    void handleXprt(const StringDsc&) override { unexpected(); }
    void reset() override { ++resets; }
    Ptr<SmtpUser> getSmtpUser(const StringDsc& name) override
    {
        if (!name.equals(SSTR("joe")))
            return nullptr;
        return Ptr<SmtpUser>(new SmtpUser(SSTR("s3cret pass"), SSTR("submitters")));
    }
    void authenticated(const SmtpUser& user) override { loggedIn = text(user.getSource()); }

private:
    static void unexpected() { throw TransientSystemFailure(SSTR("451 4.3.0"), SSTR("not in this test")); }
};

// The session loop: greeting, commands until QUIT, refusals answered, and
// "500 5.5.0 command line too long" for a line that does not fit.
void serve(SimpleEngine& e, SMTPSocket& s)
{
    s.sendCommand(SSTR("220 mx.test ESMTP service ready"));
    for (;;) {
        StringDsc line;
        try {
            s.recvCommandLine(line, true);
        } catch (const IOException& x) {
            if (x.getStatus() == StatusLineTooLong) {
                s.sendCommand(SSTR("500 5.5.0 command line too long"));
                s.flush();
            }
            return;
        }
        if (!e.processLine(line))
            return;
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
    const int sessions = 6;
    int port = sockettest::freeTcpPort();
    TcpSocket listener;
    listener.bind(loopback, port);
    std::vector<std::string> loggedIn;
    std::vector<std::string> traces;
    std::thread server([&] {
        for (int i = 0; i < sessions; ++i) {
            Ptr<Socket> socket(new Socket());
            SMTPSocket s(socket);
            s.setReadTimeout(10000);
            s.setWriteTimeout(10000);
            Ptr<RecordingSink> commands(new RecordingSink);
            s.setCommandTrace(commands);
            SimpleEngine e(s);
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
            loggedIn.push_back(e.loggedIn);
            for (const std::string& r : commands->records)
                traces.push_back(r);
        }
    });
    const std::string script =
        "import smtplib\n"
        "def session():\n"
        "    s = smtplib.SMTP('127.0.0.1', " + std::to_string(port) + ", timeout=10)\n"
        "    s.ehlo('client.example')\n"
        "    s.user, s.password = 'joe', 's3cret pass'\n"
        "    return s\n"
        "s = session()\n"
        "print(s.ehlo_resp.decode())\n"
        "for r in (s.noop(), s.docmd('VRFY', 'joe'), s.docmd('XACK', 'maybe'), s.docmd('XACK', 'off'),\n"
        "          s.docmd('FOO'), s.docmd('NOOP', 'x' * 9000)):\n"
        "    print(r[0], r[1].decode())\n"
        "try:\n"
        "    s.noop()\n"
        "except smtplib.SMTPServerDisconnected:\n"
        "    print('disconnected')\n"
        "for mechanism in ('CRAM-MD5', 'PLAIN', 'LOGIN'):\n"
        "    s = session()\n"
        "    r = s.auth(mechanism, getattr(s, 'auth_' + mechanism.lower().replace('-', '_')))\n"
        "    print(mechanism, r[0], r[1].decode(), s.docmd('AUTH', 'PLAIN')[0])\n"
        "    s.quit()\n"
        // login() tries each mechanism in turn: the third failure ends
        // the session.
        "s = session()\n"
        "try:\n"
        "    s.login('joe', 'wrong')\n"
        "except smtplib.SMTPAuthenticationError as e:\n"
        "    print('refused', e.smtp_code, e.smtp_error.decode())\n"
        "try:\n"
        "    s.noop()\n"
        "except smtplib.SMTPServerDisconnected:\n"
        "    print('disconnected')\n"
        "s = session()\n"
        "print(s.docmd('AUTH', 'DIGEST-MD5'))\n"
        "print(s.docmd('AUTH', 'PLAIN bad*chars'))\n"
        "s.quit()\n";
    std::string out = run("timeout 30 /usr/bin/python3 -c \"" + script + "\" 2>&1");
    // Unblocks an accept still waiting when the client gave up early.
    for (int i = 0; i < sessions; ++i) {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(probe);
    }
    server.join();
    listener.close();
    EXPECT_EQ(out,
              "mx.test says hello\n"
              "ENHANCEDSTATUSCODES\nPIPELINING\nCHUNKING\n8BITMIME\nAUTH CRAM-MD5 PLAIN LOGIN\n"
              "AUTH=CRAM-MD5 PLAIN LOGIN\nXACK\nSIZE 1000000\nVERP\nDSN\n"
              "250 2.0.0 NOOP ok\n"
              "502 5.5.1 command not supported in \"VRFY joe\"\n"
              "501 5.5.4 invalid argument \"maybe\" in \"XACK maybe\"\n"
              "250 2.0.0 ok\n"
              "500 5.5.1 command unknown in \"FOO\"\n"
              "500 5.5.0 command line too long\n"
              "disconnected\n"
              "CRAM-MD5 235 2.7.0 authentication succeeded 503\n"
              "PLAIN 235 2.7.0 authentication succeeded 503\n"
              "LOGIN 235 2.7.0 authentication succeeded 503\n"
              "refused 421 4.7.0 too many authentication failures\n"
              "disconnected\n"
              "(504, b'5.5.4 unsupported mechanism')\n"
              "(501, b'5.5.2 invalid base64 encoding: invalid character (\\'*\\', 0x2A) in base64 data in \"AUTH "
              "PLAIN\"')\n");
    EXPECT_EQ(loggedIn, (std::vector<std::string>{"", "submitters", "submitters", "submitters", "", ""}));
    // No secret in any command trace.
    for (const std::string& t : traces) {
        EXPECT_EQ(t.find("czNjcmV0"), std::string::npos) << t;  // base64 of the password's start
        EXPECT_EQ(t.find("bad*chars"), std::string::npos) << t;
    }
}
