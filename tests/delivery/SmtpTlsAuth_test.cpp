// STARTTLS and AUTH of the SMTP client against aiosmtpd and scripted peers;
// no secret of an AUTH exchange reaches any trace.
#include <gtest/gtest.h>

#include "delivery/SMTPEmailSender.h"
#include "delivery/SmtpClientPeers.h"
#include "delivery/SmtpOutcomeExceptions.h"
#include "lib/status.h"
#include "net/Base64Encoder.h"
#include "net/TlsTestPeers.h"

using namespace smtpclient;

namespace {

// The literal in expectNoSecret repeats this pair as "robot\0s3cret-Pw"; change them together, or
// that check looks for a secret that no test used.
constexpr const char* user = "robot";
constexpr const char* password = "s3cret-Pw";

// The certificate and key of the TLS tests, as files for the peer.
struct TlsFiles {
    // writeCredentialFiles fills cert and key and returns their directory, which the destructor
    // removes with everything in it. An instance therefore has to outlive the peers that were
    // given its paths.
    TlsFiles() { dir = tlstest::writeCredentialFiles(cert, key); }
    ~TlsFiles() { std::filesystem::remove_all(dir); }
    std::string dir, cert, key;
};

// Empty mechs leaves authentication off, and the files matter only with tls. The default
// credentials match what the client logs in with; RefusedOrImpossibleLogin passes "robot:other"
// instead to make the same login fail.
std::vector<std::string> peerOptions(bool tls, const std::string& mechs, const TlsFiles& files,
                                     const std::string& credentials = std::string(user) + ":" + password)
{
    std::vector<std::string> o;
    if (tls)
        o.insert(o.end(), {"--tls", files.cert, files.key});
    if (!mechs.empty())
        o.insert(o.end(), {"--auth", credentials, "--mechs", mechs});
    return o;
}

// "<status hex> <diag>" of an unavailable outcome, "ok" without one.
template <class F>
std::string unavailable(F&& call)
{
    // An exception of another type passes through and fails the test. With an empty first argument
    // describe() puts one character ahead of the status, which substr(1) drops. The status holds
    // one byte per part: 04070400 is 4.7.4.
    try {
        call();
    } catch (const SMTPServiceUnavailableException& e) {
        return RecordingEmail::describe("", e.getReportData()).substr(1);
    }
    return "ok";
}

void expectNoSecret(const Client& c)
{
    // Twelve base64 characters stand for exactly nine bytes, here "robot", the NUL and "s3c", so
    // the prefix searched for below has no padding and does not depend on what follows.
    std::string b64 = str(Base64Encoder::encode(SSTR("robot\0s3cret-Pw")));
    for (const RecordingSink* sink : {c.commands.get(), c.connection.get(), c.data.get()}) {
        std::string all = sink->joined();
        EXPECT_EQ(std::string::npos, all.find(password));
        EXPECT_EQ(std::string::npos, all.find(b64.substr(0, 12)));
        // LOGIN sends the password and the user name as two separate base64 lines, so each is also
        // searched for on its own.
        EXPECT_EQ(std::string::npos, all.find(str(Base64Encoder::encode(StringDsc(password)))));
        EXPECT_EQ(std::string::npos, all.find(str(Base64Encoder::encode(StringDsc(user)))));
    }
}

TEST(SmtpTlsTest, StartTlsRequiredOrOpportunistic)
{
    TlsFiles files;
    {
        // Offered: TLS becomes active, EHLO is sent again, no pipelining.
        PythonPeer peer(peerOptions(true, "", files));
        Client c;
        c.sender.setUseStartTls(true);
        c.connect(peer.port());
        EXPECT_TRUE(c.sender.isTlsActive());
        EXPECT_FALSE(c.sender.isPipelining());
        EXPECT_TRUE(c.sender.getEsmtp() & Esmtp::StartTls);
        EXPECT_EQ(Esmtp::StartTls, c.sender.getEsmtpUsed());
        // What a server offers before TLS does not hold after it, so the client has to ask again:
        // one EHLO in plain text, one under TLS.
        EXPECT_EQ(2, c.commands->count("<<< EHLO client.test"));
        c.sender.close();
    }
    // The same server, without STARTTLS, ends the attempt with 4.7.4 and a QUIT when TLS is
    // required, and otherwise leaves a usable plain connection with no extension bit marked as
    // used.
    for (bool required : {true, false}) {
        // Not offered.
        PythonPeer peer(peerOptions(false, "", files));
        Client c;
        c.sender.setUseStartTls(true);
        c.sender.setRequireStartTls(required);
        std::string got = unavailable([&] { c.connect(peer.port()); });
        if (required) {
            EXPECT_EQ("04070400 x-orvn;STARTTLS required but not available", got);
            EXPECT_EQ(1, c.commands->count("<<< QUIT"));
        } else {
            EXPECT_EQ("ok", got);
            EXPECT_FALSE(c.sender.isTlsActive());
            EXPECT_EQ(0u, c.sender.getEsmtpUsed());
            c.sender.close();
        }
    }
}

TEST(SmtpTlsTest, RefusedFailedAndInjectedStartTls)
{
    // Builds a peer script around one reply to STARTTLS. The reply is captured by copy because the
    // script runs after this call has returned.
    auto script = [](std::string afterStartTls) {
        return [afterStartTls](ScriptPeer::Conn& c) {
            c.send("220 peer\r\n");
            c.line();
            c.send("250-peer\r\n250 STARTTLS\r\n");
            if (c.line() != "STARTTLS")
                return;
            c.send(afterStartTls);
            // A reply starting with '2' makes the client begin its handshake, so the script then
            // answers with plain text; with another reply the client stays in plain SMTP and just
            // quits.
            if (afterStartTls[0] == '2') {
                // Waiting for the first bytes of the handshake keeps the text below from arriving
                // together with the go-ahead, which is the separate case of injected text further
                // down.
                c.bytes(5);   // the client's hello
                c.send("this is not TLS at all\r\n");
                // The rest of the hello runs into the QUIT line.
                while (!c.eof() && c.line().find("QUIT") == std::string::npos) {
                }
                c.send("221 bye\r\n");
                return;
            }
            c.until("QUIT");
            c.send("221 bye\r\n");
        };
    };
    {
        ScriptPeer peer(script("454 4.7.0 TLS not available\r\n"));
        Client c;
        c.sender.setUseStartTls(true);
        EXPECT_EQ("04070000 x-orvn;STARTTLS failed with \"454 4.7.0 TLS not available\"",
                  unavailable([&] { c.connect(peer.port()); }));
    }
    {
        // A handshake the server answers with plain text.
        ScriptPeer peer(script("220 go ahead\r\n"));
        Client c;
        c.sender.setUseStartTls(true);
        std::string got = unavailable([&] { c.connect(peer.port()); });
        // Only the start is compared, because the rest is the TLS library's own error text.
        // 04070100 is 4.7.1, against 4.7.4 for a server that does not offer STARTTLS.
        EXPECT_EQ(0u, got.rfind("04070100 x-orvn;STARTTLS required but failed: SSL error", 0)) << got;
    }
    for (bool required : {true, false}) {
        // Text sent behind the go-ahead, before TLS: the connection is
        // dropped without QUIT and without any outcome exception.
        ScriptPeer peer([](ScriptPeer::Conn& c) {
            c.send("220 peer\r\n");
            c.line();
            c.send("250-peer\r\n250 STARTTLS\r\n");
            c.line();
            // Both lines leave in one send, so the second is already there in plain text when the
            // client has read the go-ahead.
            c.send("220 go ahead\r\n250 injected\r\n");
            c.line();
        });
        Client c;
        c.sender.setUseStartTls(true);
        c.sender.setRequireStartTls(required);
        // The result must be the same for both values of required: a protocol error. An outcome
        // exception would mean the injected text was handled like an ordinary TLS failure, so the
        // first handler reports it as a test failure.
        try {
            c.connect(peer.port());
            ADD_FAILURE() << "connected";
        } catch (const SMTPServiceUnavailableException& e) {
            ADD_FAILURE() << str(e.toString());
        } catch (const IOException& e) {
            EXPECT_EQ(StatusProtocolError, e.getStatus());
        }
        // The script has to be over before the traces are judged; its last line() returns when the
        // client drops the connection.
        peer.join();
        EXPECT_EQ(0, c.commands->count("<<< QUIT"));
        EXPECT_FALSE(c.sender.isConnected());
    }
}

TEST(SmtpTlsTest, PeerVerificationRefusesAnUnverifiedServer)
{
    TlsFiles files;
    // Verification alone, without use-starttls, uses STARTTLS as required.
    struct Case {
        bool tls, use;
        const char* lead;
    } cases[] = {
        {true, true, "04070100 x-orvn;STARTTLS required but failed: SSL error"},
        {true, false, "04070100 x-orvn;STARTTLS required but failed: SSL error"},
        {false, false, "04070400 x-orvn;STARTTLS required but not available"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "tls " << k.tls << " use " << k.use);
        PythonPeer peer(peerOptions(k.tls, "", files));
        Client c;
        c.sender.setUseStartTls(k.use);
        // TLS is explicitly optional here, so the refusals below come from verification alone. If
        // the client fell back to plain text, unavailable() would return "ok" and the prefix check
        // would fail.
        c.sender.setRequireStartTls(false);
        c.sender.setVerifyTlsPeer(true);
        std::string got = unavailable([&] { c.connect(peer.port(), "localhost"); });
        EXPECT_EQ(0u, got.rfind(k.lead, 0)) << got;
        EXPECT_FALSE(c.sender.isConnected());
    }
}

TEST(SmtpAuthTest, MechanismsLogIn)
{
    TlsFiles files;
    struct Case {
        bool tls;
        const char* mechs;
        bool unencrypted;
        unsigned used;
    } cases[] = {
        {false, "CRAM-MD5,PLAIN,LOGIN", false, Esmtp::AuthCramMd5},
        {true, "PLAIN,LOGIN", false, Esmtp::AuthPlain},
        {false, "LOGIN", true, Esmtp::AuthLogin},
    };
    // The table fixes the choice of mechanism: CRAM-MD5 wins over PLAIN and LOGIN without TLS,
    // PLAIN wins over LOGIN under TLS, and LOGIN without TLS needs the explicit permission.
    for (const Case& k : cases) {
        PythonPeer peer(peerOptions(k.tls, k.mechs, files));
        Client c;
        c.sender.setUseStartTls(k.tls);
        c.sender.setUseUnencryptedPlainAuth(k.unencrypted);
        c.sender.setCredentials(StringDsc(user), StringDsc(password));
        c.connect(peer.port());
        EXPECT_TRUE(c.sender.isAuthenticated()) << k.mechs;
        // The mask is compared as a whole, so a second mechanism bit would fail too. The TLS case
        // expects AuthPlain, Auth and StartTls together.
        EXPECT_EQ(k.used | Esmtp::Auth | (k.tls ? Esmtp::StartTls : 0u), c.sender.getEsmtpUsed()) << k.mechs;
        c.sender.close();
        expectNoSecret(c);
        // The mask must show up in the trace; otherwise expectNoSecret would also pass if the
        // exchange had not been traced at all.
        EXPECT_GE(c.commands->count("<<< " + std::string(SMTPSocket::confidentialMask)), 1);
    }
}

TEST(SmtpAuthTest, RefusedOrImpossibleLogin)
{
    TlsFiles files;
    for (const char* mechs : {"CRAM-MD5", "LOGIN"}) {
        // The peer knows the user under the password "other", so the login runs through and ends
        // in a 535, which becomes a 4.7.0 outcome followed by QUIT.
        PythonPeer peer(peerOptions(false, mechs, files, std::string(user) + ":other"));
        Client c;
        c.sender.setUseUnencryptedPlainAuth(true);
        c.sender.setCredentials(StringDsc(user), StringDsc(password));
        std::string got = unavailable([&] { c.connect(peer.port()); });
        EXPECT_EQ(0u, got.rfind("04070000 x-orvn;AUTH failed with \"535", 0)) << got;
        EXPECT_EQ(1, c.commands->count("<<< QUIT"));
        expectNoSecret(c);
    }
    {
        // LOGIN alone on a plain connection is not used.
        PythonPeer peer(peerOptions(false, "LOGIN", files));
        Client c;
        c.sender.setCredentials(SSTR(""), StringDsc(password));
        // Without the permission for unencrypted logins no mechanism is left. The client gives up
        // with 4.7.4 before it sends an AUTH command, and still says QUIT.
        EXPECT_EQ("04070400 x-orvn;No usable authentication methods", unavailable([&] { c.connect(peer.port()); }));
        EXPECT_EQ(1, c.commands->count("<<< QUIT"));
        EXPECT_EQ(0, c.commands->count("<<< AUTH"));
    }
}

TEST(SmtpAuthTest, CramMd5ChallengeThatIsNotBase64)
{
    ScriptPeer peer([](ScriptPeer::Conn& c) {
        c.send("220 peer\r\n");
        c.line();
        c.send("250-peer\r\n250 AUTH CRAM-MD5\r\n");
        c.line();
        c.send("334 not base64!\r\n");
        // A lone "*" is how a client cancels an AUTH exchange. The server's 501 to it is the reply
        // line the exception carries, not the 334 with the bad challenge.
        if (c.line() == "*")
            c.send("501 5.7.0 cancelled\r\n");
        c.until("QUIT");
        c.send("221 bye\r\n");
    });
    Client c;
    c.sender.setCredentials(StringDsc(user), StringDsc(password));
    try {
        c.connect(peer.port());
        ADD_FAILURE() << "connected";
    } catch (const SMTPProtocolException& e) {
        EXPECT_EQ(0u, str(e.getDescription()).rfind("Syntax error in challenge: ", 0));
        EXPECT_EQ("501 5.7.0 cancelled", str(e.getReplyLine()));
    }
    peer.join();
    // peer.seen is read after join(), when the script no longer adds to it. QUIT as the last line
    // shows that the client left in order after cancelling.
    EXPECT_EQ("QUIT", peer.seen.back());
    EXPECT_FALSE(c.sender.isConnected());
}

}  // namespace
