// The SMTP client's connection set-up against real servers on loopback:
// greeting, EHLO or HELO, STARTTLS, AUTH and QUIT.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "delivery/SMTPEmailSender.h"
#include "delivery/SmtpClientPeers.h"
#include "delivery/SmtpOutcomeExceptions.h"
#include "net/Base64Encoder.h"
#include "net/TlsTestPeers.h"

using namespace smtpclient;

namespace {

// A sender that records every reply it is told about.
class NotingSender : public SMTPEmailSender {
public:
    using SMTPEmailSender::SMTPEmailSender;
    // Entries stand in order of arrival, so after a plain set-up index 0 holds the greeting and
    // index 1 the EHLO reply.
    std::vector<std::string> replies;

protected:
    void notifyReply(const StringDsc& reply) override { replies.push_back(str(reply)); }
};

// A second sender on the channel that Client owns. The base is built before the member, so channel
// exists when noting is set up with it.
struct NotingClient : Client {
    NotingSender noting{channel};
    void connectNoting(int port)
    {
        noting.setCommandTimeout(5000);
        noting.setGreetingTimeout(5000);
        // Local port 0 leaves the choice of port to the system. The local name is the one given in
        // the dialogue, and the server has only an address.
        noting.connect(SMTPHost(SSTR("client.test"), IpAddress(SSTR("127.0.0.1")), 0),
                       SMTPHost(StringDsc(), IpAddress(SSTR("127.0.0.1")), port), 5000);
    }
};

// What connect throws, as "<kind>: <toString>" and the report's status.
template <class F>
std::string outcome(F&& call)
{
    // Handlers are tried from the top, so the broad IOException stands last and takes what the
    // kinds above did not match, such as a SocketTimeoutException. An exception of another type
    // passes through and fails the test.
    try {
        call();
    } catch (const SMTPServiceUnavailableException& e) {
        // substr(1) drops the first character of the described report, so the status follows the
        // kind directly, as in "unavailable 04030200 smtp;421 busy | ...".
        return "unavailable " + RecordingEmail::describe("", e.getReportData()).substr(1) + " | " + str(e.toString());
    } catch (const SMTPServiceDeniedException& e) {
        return "denied " + RecordingEmail::describe("", e.getReportData()).substr(1);
    } catch (const Smtp420GreetingException& e) {
        return "420 " + RecordingEmail::describe("", e.getReportData()).substr(1);
    } catch (const SMTPProtocolException& e) {
        return "protocol " + str(e.getDescription());
    } catch (const IOException& e) {
        return "io " + str(e.toString());
    }
    return "ok";
}

// A server that greets with greeting and answers EHLO with ehlo, then QUIT.
std::function<void(ScriptPeer::Conn&)> greeter(std::string greeting, std::string ehlo = "250 peer\r\n")
{
    // Both strings are captured by copy, because the script runs after greeter has returned and
    // its parameters are gone.
    return [greeting, ehlo](ScriptPeer::Conn& c) {
        c.send(greeting);
        // Only a greeting that starts with 2 can lead to an EHLO. After a 4xx or 5xx greeting the
        // next line is QUIT at best, and reading it here would hide it from until.
        if (greeting[0] == '2') {
            c.line();
            c.send(ehlo);
        }
        c.until("QUIT");
        c.send("221 bye\r\n");
    };
}

TEST(SmtpDialogueTest, GreetingOutcomes)
{
    struct Case {
        // Sent as it stands, so each entry brings its own line end.
        std::string greeting;
        std::string expected;
        bool quit;   // the client ended with QUIT (else it aborted)
    } cases[] = {
        {"420 not now\r\n", "420 04000000 x-orvn;SMTP greeting: 420 not now", false},
        {"421 busy\r\n", "unavailable 04030200 smtp;421 busy | SMTP service unavailable: \"421 busy\" received from", true},
        {"554 no service\r\n", "denied 05030200 smtp;554 no service", true},
        {"354 odd\r\n", "protocol Unexpected greeting code", false},
        {"22\r\n", "protocol reply line too short", false},
        {"2x0 hi\r\n", "protocol syntax error: 3-digit code not found", false},
        {"220_hi\r\n", "protocol syntax error: invalid continuation", false},
    };
    for (const Case& c : cases) {
        ScriptPeer peer(greeter(c.greeting));
        Client client;
        std::string got = outcome([&] { client.connect(peer.port()); });
        // Wait for the script to end before looking at peer.seen, so that a QUIT still on its way
        // is counted.
        peer.join();
        // rfind from position 0 yields 0 only when got begins with the expected text. The 421 text
        // goes on after "received from", and that tail is not compared.
        EXPECT_EQ(0u, got.rfind(c.expected, 0)) << got;
        // A client that aborts on the greeting may have sent no line at all, and back() on an
        // empty list is undefined.
        bool quit = !peer.seen.empty() && peer.seen.back() == "QUIT";
        EXPECT_EQ(c.quit, quit) << c.greeting;
        EXPECT_FALSE(client.sender.isConnected());
        EXPECT_EQ("close 127.0.0.1:" + std::to_string(peer.port()), str(client.sender.getState()));
    }
}

TEST(SmtpDialogueTest, MaskedGreetingAndState)
{
    Client fresh;
    EXPECT_EQ("not connected ", str(fresh.sender.getState()));
    // The two sides of the limit: nine stars are still an ordinary greeting, ten count as masked.
    for (int stars : {9, 10}) {
        ScriptPeer peer(greeter("220 " + std::string(stars, '*') + " ready\r\n"));
        Client client;
        client.connect(peer.port(), "mx.test");
        EXPECT_EQ(stars >= 10, client.sender.hasMaskedGreeting());
        // The name given to connect comes first with the address in brackets; a connection without
        // a name shows the bare address and port.
        EXPECT_EQ("HELO mx.test (127.0.0.1:" + std::to_string(peer.port()) + ")", str(client.sender.getState()));
        client.sender.close();
        EXPECT_FALSE(client.sender.isConnected());
    }
}

TEST(SmtpDialogueTest, ControlBytesOfRepliesAreEscapedInTheTrace)
{
    ScriptPeer peer(greeter("220 peer\x1b[2J\rforged\x7f\tend\r\n"));
    Client client;
    client.connect(peer.port());
    client.sender.close();
    // The escape, the lone CR and DEL become \x1B, \x0D and \x7F while the tab stays, so a reply
    // cannot pose as a second trace line.
    EXPECT_EQ(">>> 220 peer\\x1B[2J\\x0Dforged\\x7F\tend", client.commands->records.at(0));
    // Escaping concerns the trace alone: the greeting handed to callers keeps its original bytes.
    EXPECT_EQ("220 peer\x1b[2J\rforged\x7f\tend", str(client.sender.getGreeting()));
}

TEST(SmtpDialogueTest, EhloKeywordsAndReportedText)
{
    ScriptPeer peer(greeter("220 peer\r\n",
                            "250-peer.test hello\r\n250-size 1000\r\n250-DELIVERBY 300\r\n250-AUTH=LOGIN\r\n"
                            "250-auth plain login XOAUTH\r\n250-PIPELINING\r\n250-X-UNKNOWN\r\n250-Dsn\r\n"
                            "250 ENHANCEDSTATUSCODES\r\n"));
    NotingClient client;
    client.connectNoting(peer.port());
    // The comparison is exact, so DELIVERBY, XOAUTH and X-UNKNOWN must add no flag. Keywords count
    // in any letter case, as "size" and "Dsn" show.
    EXPECT_EQ(Esmtp::Size | Esmtp::Auth | Esmtp::AuthPlain | Esmtp::AuthLogin | Esmtp::Pipelining | Esmtp::Dsn |
                  Esmtp::EnhancedStatusCodes,
              client.noting.getEsmtp());
    EXPECT_TRUE(client.noting.isPipelining());
    // An assertion that stops the test, since replies[1] is read next.
    ASSERT_EQ(2u, client.noting.replies.size());
    EXPECT_EQ("250 peer.test hello size 1000 DELIVERBY 300 AUTH=LOGIN auth plain login XOAUTH PIPELINING "
              "X-UNKNOWN Dsn ENHANCEDSTATUSCODES",
              client.noting.replies[1]);
    client.noting.close();
}

TEST(SmtpDialogueTest, ReplyLinesAreJoinedAndLimited)
{
    // Thirty lines make one reply; the thirty-first line of a reply fails.
    for (int lines : {30, 31}) {
        std::string greeting;
        // Writes lines - 1 continuation lines, and the closing "220 last" completes the count: 29
        // + 1 for the reply that fits, 30 + 1 for the one that fails.
        for (int i = 1; i < lines; ++i)
            greeting += "220-line " + std::to_string(i) + "\r\n";
        greeting += "220 last\r\n";
        ScriptPeer peer(greeter(greeting));
        NotingClient client;
        std::string got = outcome([&] { client.connectNoting(peer.port()); });
        EXPECT_EQ(lines == 30 ? "ok" : "protocol too many continuation lines", got);
        if (lines == 30) {
            EXPECT_EQ(0, client.noting.getGreeting().indexOf(SSTR("220 line 1 line 2 ")));
        }
        client.noting.close();
    }
    // The enhanced code of a continuation line is dropped once the server
    // offered enhanced status codes.
    for (bool enhanced : {true, false}) {
        // A script of its own, because greeter's goodbye is a single line and this case needs two
        // lines with an enhanced code in each.
        ScriptPeer peer([enhanced](ScriptPeer::Conn& c) {
            c.send("220 peer\r\n");
            c.line();
            c.send(enhanced ? "250-peer\r\n250 ENHANCEDSTATUSCODES\r\n" : "250 peer\r\n");
            c.until("QUIT");
            c.send("221-2.0.0 first\r\n221 2.0.0 second\r\n");
        });
        NotingClient client;
        client.connectNoting(peer.port());
        // close sends QUIT and reads the answer, which makes the 221 reply the last one recorded.
        client.noting.close();
        EXPECT_EQ(enhanced ? "221 2.0.0 first second" : "221 2.0.0 first 2.0.0 second", client.noting.replies.back());
    }
}

TEST(SmtpDialogueTest, EhloReplyIsBoundedInLines)
{
    std::string ehlo = "250-peer\r\n";
    // The fillers stand between a first and a last line, so the reply has maxEhloLines + 2 lines
    // and is over the limit whatever its value.
    for (int i = 0; i < SMTPEmailSender::maxEhloLines; ++i)
        ehlo += "250-X-FILLER-" + std::to_string(i) + "\r\n";
    ehlo += "250 PIPELINING\r\n";
    ScriptPeer peer(greeter("220 peer\r\n", ehlo));
    Client client;
    EXPECT_EQ("protocol EHLO reply too long", outcome([&] { client.connect(peer.port()); }));
    EXPECT_FALSE(client.sender.isConnected());
}

TEST(SmtpDialogueTest, HeloFallbackOutcomes)
{
    struct Case {
        // An empty helo means that the client must not fall back: 451 ends the attempt, whereas
        // 502 and 550 lead to HELO.
        std::string ehlo, helo, expected;
    } cases[] = {
        {"502 5.5.1 no EHLO\r\n", "250 ok\r\n", "ok"},
        {"550-no\r\n550 EHLO\r\n", "250 ok\r\n", "ok"},
        {"451 later\r\n", "", "unavailable 04030200 smtp;451 later"},
        {"502 no\r\n", "554 go away\r\n", "denied 05030200 smtp;554 go away"},
        {"502 no\r\n", "421 later\r\n", "unavailable 04030200 smtp;421 later"},
        {"502 no\r\n", "354 what\r\n", "protocol Unexpected response to HELO command"},
    };
    for (const Case& c : cases) {
        ScriptPeer peer([c](ScriptPeer::Conn& conn) {
            conn.send("220 peer\r\n");
            conn.line();
            conn.send(c.ehlo);
            // With an empty helo the test stops before conn.line(), which would otherwise swallow
            // the QUIT that until waits for. A line other than HELO with the client's name gets no
            // answer, so the case then fails.
            if (!c.helo.empty() && conn.line().rfind("HELO client.test", 0) == 0)
                conn.send(c.helo);
            conn.until("QUIT");
            conn.send("221 bye\r\n");
        });
        Client client;
        std::string got = outcome([&] { client.connect(peer.port()); });
        EXPECT_EQ(0u, got.rfind(c.expected, 0)) << got;
        if (got == "ok") {
            // HELO announces no extensions, so no flag may be set after the fallback.
            EXPECT_EQ(0u, client.sender.getEsmtp());
            client.sender.close();
        }
    }
}

// Sends lead, then piece every 100 ms, until the client is gone or six
// seconds have passed.
void trickle(ScriptPeer::Conn& c, const std::string& lead, const std::string& piece = "x")
{
    // Pieces come far more often than the one-second time-outs, so a limit that started anew with
    // each read would not expire. The six seconds keep a client that waits on from hanging the
    // test.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    for (bool open = c.send(lead); open && std::chrono::steady_clock::now() < end; open = c.send(piece))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Sends text byte by byte over 600 ms.
void slowly(ScriptPeer::Conn& c, const std::string& text)
{
    for (char byte : text) {
        c.send(std::string(1, byte));
        // Whole milliseconds per byte: the ten bytes of "220 peer\r\n" take 60 ms each. An empty
        // text never gets to the division.
        std::this_thread::sleep_for(std::chrono::milliseconds(600 / text.size()));
    }
}

// One slow reply takes about 600 ms and fits into the limit of 1000 ms, but two together do not.
// The last case therefore passes only if the clock starts again for each reply.
TEST(SmtpDialogueTest, EachReplyMustBeWholeWithinItsTimeOut)
{
    using Script = std::function<void(ScriptPeer::Conn&)>;
    struct Case {
        const char* step;
        Script script;
        bool inConnect;   // the reply belongs to the set-up of the connection
        bool timesOut;
    } cases[] = {
        {"greeting", [](ScriptPeer::Conn& c) { trickle(c, "220 "); }, true, true},
        {"EHLO",
         [](ScriptPeer::Conn& c) {
             c.send("220 peer\r\n");
             c.line();
             // Complete lines keep coming here, so the limit must cover the whole multi-line reply
             // and not just one line.
             trickle(c, "250-peer\r\n", "250-X-MORE\r\n");
         },
         true, true},
        {"MAIL",
         [](ScriptPeer::Conn& c) {
             c.send("220 peer\r\n");
             c.line();
             c.send("250 peer\r\n");
             c.line();
             trickle(c, "250 ");
         },
         false, true},
        {"end of DATA",
         [](ScriptPeer::Conn& c) {
             c.upToFinalDot();
             trickle(c, "250 ");
         },
         false, true},
        {"last BDAT chunk",
         [](ScriptPeer::Conn& c) {
             std::string bdat = c.upToFirstChunk();
             // The size follows the five characters of "BDAT ", and stoul stops at the first
             // character that is no digit. The chunk must be read in full before the reply begins.
             c.bytes(std::stoul(bdat.substr(5)));
             trickle(c, "250 ");
         },
         false, true},
        // Every reply slow but in time: each gets its own time-out.
        {"slow replies",
         [&](ScriptPeer::Conn& c) {
             slowly(c, "220 peer\r\n");
             c.line();
             slowly(c, "250 peer\r\n");
             // Answers to MAIL, RCPT and DATA. The EHLO reply offers no PIPELINING, so each
             // command waits for the reply before it.
             for (const char* reply : {"250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
                 c.line();
                 slowly(c, reply);
             }
             c.until(".");
             slowly(c, "250 stored\r\n");
             c.until("QUIT");
             c.send("221 bye\r\n");
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        ScriptPeer peer(c.script);
        Client client;
        client.sender.setCommandTimeout(1000);
        client.sender.setGreetingTimeout(1000);
        client.sender.setDataTerminationTimeout(1000);
        Ptr<RecordingEmail> m = email({"a@y"});
        auto start = std::chrono::steady_clock::now();
        std::string got = outcome([&] {
            client.connect(peer.port());
            // Restarts the clock once connected, so that seconds measures the message and not the
            // set-up.
            if (!c.inConnect)
                start = std::chrono::steady_clock::now();
            client.sender.send(m);
            client.sender.close();
        });
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peer.join();
        if (c.timesOut) {
            EXPECT_EQ("io " + str(SocketTimeoutException().toString()), got);
            // One second of time-out plus some room, well below the six seconds for which trickle
            // would go on.
            EXPECT_LT(seconds, 2.0);
            // A failure during set-up happens before send is called, so the message is untouched;
            // a later one must abort it.
            EXPECT_EQ(!c.inConnect, m->aborted);
        } else {
            EXPECT_EQ("ok", got);
            EXPECT_EQ("relayed 02000000 smtp;250 stored notify", m->deliveryType);
        }
        EXPECT_FALSE(client.sender.isConnected());
    }
}

TEST(SmtpDialogueTest, QuitWithoutAnswerStillEndsTheConnection)
{
    ScriptPeer peer([](ScriptPeer::Conn& c) {
        c.send("220 peer\r\n");
        c.line();
        c.send("250 peer\r\n");
        c.until("QUIT");
        c.line();   // no answer; returns when the client resets the connection
    });
    Client client;
    // Short, because close has to sit out this time-out before it gives up on the answer to QUIT.
    client.sender.setCommandTimeout(300);
    client.connect(peer.port());
    auto start = std::chrono::steady_clock::now();
    client.sender.close();
    EXPECT_FALSE(client.sender.isConnected());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Returns only if the client really dropped the connection, since the script is still waiting
    // in its last line().
    peer.join();
    EXPECT_EQ("QUIT", peer.seen.back());
}

}  // namespace
