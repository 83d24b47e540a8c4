// EHLO and AUTH of the session base: the extension list by source
// settings, and every way an AUTH exchange succeeds or fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/SocketEOFException.h"
#include "smtp/SmtpLoopback.h"
#include "smtp/SmtpSessionBase.h"

using namespace smtptest;

namespace {

// Keeps each text traced by the session as one entry, so that a test can compare the whole log
// with a vector and an extra line fails as surely as a missing one.
class LogSink : public TraceSink {
public:
    void writeLines(const StringDsc& t) override { lines.push_back(text(t)); }
    std::vector<std::string> lines;
};

// Users: joe (s3cret, source "submitters"), tim (the password of the
// RFC 2195 example), empty (no password). The CRAM-MD5 challenge is the
// one of that example.
class AuthEngine : public SmtpSessionBase {
public:
    // The body runs after the member initializers below, so log already points to its sink when
    // _trace takes it.
    explicit AuthEngine(SMTPSocket& socket) : SmtpSessionBase(socket)
    {
        _hostname = SSTR("mx.test");
        _trace = log;
        // No wait by default, so the table of failing exchanges runs at full speed; tests that
        // measure the wait set it with pauseAfterFailure before the first AUTH.
        _authFailurePause = 0;
    }
    // Handed out by reference through getSourceSettings, so a change made after construction
    // counts from the next line that is processed.
    SourceSettings settings;
    Ptr<LogSink> log{new LogSink};
    // Set only by authenticated(), and only when that does not throw; an empty value therefore
    // means that no login was completed.
    std::string source;
    int resets = 0;
    // While true, authenticated() throws, which stands for a user whose credentials are right but
    // whose source settings cannot be had.
    bool refuseSettings = false;

    // The loop's part for one line; false when the session ends.
    bool run(const StringDsc& line)
    {
        // The result is held until after the flush, so that the last reply, such as the 421, also
        // leaves when the session ends. An exception from processLine skips the flush.
        bool more = processLine(line);
        _socket.flush();
        return more;
    }
    void pauseAfterFailure(uint32_t ms) { _authFailurePause = ms; }

protected:
    const SourceSettings& getSourceSettings() const override { return settings; }
    void handleBdat(const StringDsc&) override {}
    void handleData() override {}
    void handleMail(const StringDsc&) override {}
    void handleRcpt(const StringDsc&) override {}
    void handleRset() override {}
    void handleXdfn(const StringDsc&) override {}
    void handleXprt(const StringDsc&) override {}
    void reset() override { ++resets; }
    // The same challenge on every call makes the digest predictable, so the client's answers can
    // be fixed strings in the tables.
    String cramChallenge() override { return SSTR("<1896.697170952@postoffice.reston.mci.net>"); }
    // Makes a new user for each lookup. A null result means that the name is unknown; the LOGIN
    // case with such a name expects the same 535 as a wrong password.
    Ptr<SmtpUser> getSmtpUser(const StringDsc& name) override
    {
        if (name.equals(SSTR("joe")))
            return Ptr<SmtpUser>(new SmtpUser(SSTR("s3cret"), SSTR("submitters")));
        if (name.equals(SSTR("tim")))
            return Ptr<SmtpUser>(new SmtpUser(SSTR("tanstaaftanstaaf"), SSTR("{auth}")));
        if (name.equals(SSTR("empty")))
            return Ptr<SmtpUser>(new SmtpUser(SSTR(""), SSTR("{auth}")));
        return nullptr;
    }
    void authenticated(const SmtpUser& user) override
    {
        // Throws before source is assigned, so a refused login leaves no trace of the user's
        // source in the engine.
        if (refuseSettings)
            throw TransientSystemFailure(SSTR("451 4.3.0"), SSTR("source settings unavailable"));
        source = text(user.getSource());
    }
};

// Sends sent, then runs one command line after the other as the loop would
// read them, while the session goes on; what each run returned.
std::vector<bool> feed(Connection& c, AuthEngine& e, const std::string& sent)
{
    std::vector<bool> results;
    // Everything goes out before the first line is read, so an exchange finds the client's answers
    // waiting and needs no second thread.
    c.send(sent);
    std::string rest = sent;
    // The test for an empty vector comes first because back() must not be called before the first
    // result. A false result leaves the remaining input unread.
    while (!rest.empty() && (results.empty() || results.back())) {
        // Straight from the channel's buffer, as the loop does.
        StringDsc line;
        c.server.recvCommandLine(line, true);
        results.push_back(e.run(line));
        // Its answers were consumed by the exchange.
        size_t consumed = static_cast<size_t>(c.server.bytesIn());
        // bytesIn counts from the start of the connection, so the rest is cut from the full text
        // each time. With "AUTH GSSAPI\r\nAUTH\r\n" the first line takes 13 bytes and "AUTH\r\n"
        // remains. The position is capped at the size because substr throws beyond it; at the size
        // it gives an empty string, which ends the loop.
        rest = sent.substr(consumed < sent.size() ? consumed : sent.size());
    }
    return results;
}

}  // namespace

// Each case gets its own session, changes the settings and compares the complete EHLO reply, so
// the order of the extensions is checked along with their presence.
TEST(SmtpSessionAuth, EhloListBySettings)
{
    const std::string head = "250-mx.test says hello\r\n250-ENHANCEDSTATUSCODES\r\n250-PIPELINING\r\n"
                             "250-CHUNKING\r\n250-8BITMIME\r\n";
    // The last line has a blank after the code where the others have a hyphen; this is how an SMTP
    // client knows that the reply is complete.
    const std::string tail = "250-VERP\r\n250 DSN\r\n";
    // set changes the default settings of a fresh engine, and middle holds the lines expected
    // between head and tail, which are the same for all cases.
    struct Case {
        const char* name;
        std::function<void(SourceSettings&)> set;
        std::string middle;
    };
    const std::vector<Case> cases = {
        // SIZE names the spool format's bound where no smaller limit is set.
        {"defaults", [](SourceSettings&) {},
         "250-AUTH CRAM-MD5\r\n250-AUTH=CRAM-MD5\r\n250-XACK\r\n250-SIZE 1073741824\r\n"},
        {"no AUTH", [](SourceSettings& s) { s.allowAuth.set(false); }, "250-XACK\r\n250-SIZE 1073741824\r\n"},
        {"clear-text mechanisms, no twin line",
         [](SourceSettings& s) {
             // PLAIN and LOGIN join CRAM-MD5 on the AUTH line only with this setting.
             s.allowUnencryptedPlainAuth.set(true);
             // Without this setting the second line, "AUTH=", is left out; the default list has
             // both.
             s.brokenAuthClients.set(false);
         },
         "250-AUTH CRAM-MD5 PLAIN LOGIN\r\n250-XACK\r\n250-SIZE 1073741824\r\n"},
        {"merge, old names",
         [](SourceSettings& s) {
             s.allowMailmerge.set(true);
             // Together with allowMailmerge this announces the two XLSMTP names, and XMRG is not
             // in the list.
             s.oldMailmergeProtocol.set(true);
             // The largest 32-bit number lies above the bound of 1073741824, so the bound is
             // announced. The 10485760 of the next case lies below it and is announced as set.
             s.maxMessageSize.set(4294967295u);
         },
         "250-AUTH CRAM-MD5\r\n250-AUTH=CRAM-MD5\r\n250-XACK\r\n250-XLSMTP-ACKRCPT\r\n250-XLSMTP-MMERGE\r\n"
         "250-SIZE 1073741824\r\n"},
        {"API submission",
         [](SourceSettings& s) {
             // This setting is enough for XMRG; allowMailmerge keeps its default here.
             s.alwaysAllowApiSubmission.set(true);
             s.maxMessageSize.set(10485760u);
         },
         "250-AUTH CRAM-MD5\r\n250-AUTH=CRAM-MD5\r\n250-XACK\r\n250-XMRG\r\n250-SIZE 10485760\r\n"},
    };
    for (const Case& k : cases) {
        // The connection is declared before the engine, so it is destroyed after it and the socket
        // the engine was given outlives it.
        Connection c;
        AuthEngine e(c.server);
        k.set(e.settings);
        // The second word shows that only the first one after EHLO becomes the client's name.
        e.run(SSTR("EHLO client.example more"));
        std::string expected = head + k.middle + tail;
        EXPECT_EQ(c.receive(expected.size()), expected) << k.name;
        EXPECT_EQ(text(e.getClientName()), "client.example") << k.name;
        EXPECT_EQ(e.resets, 1) << k.name;
    }
    // EHLO without an argument is accepted by the session as well and leaves the client's name
    // empty.
    Connection c;
    AuthEngine e(c.server);
    e.run(SSTR("EHLO"));
    EXPECT_EQ(text(e.getClientName()), "");
}

// Runs each exchange in a session of its own and checks four results together: the replies, the
// source of the user, the authenticated state and the log. No case has more than one failed
// credential check, so the limit of three failures plays no part here.
TEST(SmtpSessionAuth, Exchanges)
{
    struct Case {
        const char* name;
        bool plainAllowed;
        std::string sent;       // the AUTH line and the answers, sent at once
        std::string replies;    // what the client receives
        // Also decides whether the session must count as authenticated afterwards: an empty source
        // expects false, any other true.
        std::string source;     // of the user logged in, "" when none
        // Only a failed check of credentials writes a line. Refused mechanisms, a cancelled
        // exchange and bad base64 expect an empty log.
        std::vector<std::string> log;
    };
    const std::string failed = "Authentication failed for user \"";
    // The answers stand behind the AUTH line in one string. For LOGIN with the name in the AUTH
    // line only the password is asked for, so one 334 is expected in place of two. The word after
    // CRAM-MD5 is ignored, and the mechanism name may be in lower case.
    const std::vector<Case> cases = {
        {"PLAIN with initial response", true, "AUTH PLAIN AGpvZQBzM2NyZXQ=\r\n",
         "235 2.7.0 authentication succeeded\r\n", "submitters", {}},
        {"PLAIN after an empty challenge", true, "AUTH plain\r\nAGpvZQBzM2NyZXQ=\r\n",
         "334 \r\n235 2.7.0 authentication succeeded\r\n", "submitters", {}},
        {"PLAIN with a NUL in the password", true, "AUTH PLAIN AGpvZQBzM2NyZXQAeA==\r\n",
         "535 5.7.8 credentials invalid\r\n", "", {failed + "joe\" from 127.0.0.1"}},
        // An authorization identity other than the user fails as a wrong
        // password does, whoever it names; the user's own name is no other.
        {"PLAIN acting as another user", true, "AUTH PLAIN dGltAGpvZQBzM2NyZXQ=\r\n",
         "535 5.7.8 credentials invalid\r\n", "", {failed + "joe\" from 127.0.0.1"}},
        {"PLAIN acting as an unknown user", true, "AUTH PLAIN bm9zdWNodXNlcgBqb2UAczNjcmV0\r\n",
         "535 5.7.8 credentials invalid\r\n", "", {failed + "joe\" from 127.0.0.1"}},
        {"PLAIN acting as the user", true, "AUTH PLAIN am9lAGpvZQBzM2NyZXQ=\r\n",
         "235 2.7.0 authentication succeeded\r\n", "submitters", {}},
        {"PLAIN explicitly empty", true, "AUTH PLAIN =\r\n", "535 5.7.8 credentials invalid\r\n", "",
         {failed + "\" from 127.0.0.1"}},
        {"LOGIN", true, "AUTH LOGIN\r\nam9l\r\nczNjcmV0\r\n",
         "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 2.7.0 authentication succeeded\r\n", "submitters", {}},
        {"LOGIN of an unknown user still asks for the password", true, "AUTH LOGIN am8BZQ==\r\nd3Jvbmc=\r\n",
         "334 UGFzc3dvcmQ6\r\n535 5.7.8 credentials invalid\r\n", "", {failed + "jo\\x01e\" from 127.0.0.1"}},
        {"user without password", true, "AUTH PLAIN AGVtcHR5AA==\r\n", "535 5.7.8 credentials invalid\r\n", "",
         {failed + "empty\" from 127.0.0.1"}},
        {"CRAM-MD5", false, "AUTH CRAM-MD5 ignored\r\ndGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n",
         "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n235 2.7.0 authentication succeeded\r\n",
         "{auth}", {}},
        {"CRAM-MD5 digest in upper case", false, "AUTH CRAM-MD5\r\ndGltIEI5MTNBNjAyQzdFREE3QTQ5NUI0RTZFNzMzNEQzODkw\r\n",
         "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n535 5.7.8 credentials invalid\r\n", "",
         {failed + "tim\" from 127.0.0.1"}},
        {"clear-text mechanisms refused", false, "AUTH PLAIN AGpvZQBzM2NyZXQ=\r\nAUTH LOGIN\r\n",
         "538 5.7.11 encryption required for requested mechanism\r\n"
         "538 5.7.11 encryption required for requested mechanism\r\n",
         "", {}},
        {"unknown and missing mechanism", true, "AUTH GSSAPI\r\nAUTH\r\n",
         "504 5.5.4 unsupported mechanism\r\n504 5.5.4 unsupported mechanism\r\n", "", {}},
        {"cancelled", true, "AUTH LOGIN\r\n*\r\n",
         "334 VXNlcm5hbWU6\r\n501 5.5.2 authentication cancelled in \"AUTH LOGIN\"\r\n", "", {}},
        {"bad base64 answer", true, "AUTH LOGIN\r\nam9l\r\n!!\r\n",
         "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n501 5.5.2 invalid base64 encoding: invalid character ('!', 0x21) "
         "in base64 data in \"AUTH LOGIN\"\r\n",
         "", {}},
    };
    for (const Case& k : cases) {
        Connection c;
        AuthEngine e(c.server);
        // CRAM-MD5 is tested with the setting off, which shows that it does not depend on it;
        // PLAIN and LOGIN are refused with 538 then.
        e.settings.allowUnencryptedPlainAuth.set(k.plainAllowed);
        feed(c, e, k.sent);
        EXPECT_EQ(c.receive(k.replies.size()), k.replies) << k.name;
        EXPECT_EQ(e.source, k.source) << k.name;
        EXPECT_EQ(e.isAuthenticated(), !k.source.empty()) << k.name;
        EXPECT_EQ(e.log->lines, k.log) << k.name;
        // Nothing the client sent after the AUTH word reached a log line.
        for (const std::string& line : e.log->lines)
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << k.name;
    }
}

// Every failed AUTH is answered after the pause, whatever its mechanism; the
// third ends the session with 421 and a log line. Refusals that check no
// credentials neither wait nor count, and a success after failures stands.
TEST(SmtpSessionAuth, FailuresArePausedAndTheThirdEndsTheSession)
{
    const std::string joeWrong = "AUTH PLAIN AGpvZQB3cm9uZw==\r\n";  // NUL joe NUL wrong
    // Gives the user name in the AUTH line, so the exchange has one challenge and one answer.
    const std::string loginWrong = "AUTH LOGIN am9l\r\nd3Jvbmc=\r\n";
    const std::string cramWrong = "AUTH CRAM-MD5\r\ndGltIDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAw\r\n";
    const std::string refused = "535 5.7.8 credentials invalid\r\n";
    const std::string cramChallenge = "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n";
    // Takes the place of the 535 at the third failure; the client does not get both.
    const std::string closed = "421 4.7.0 too many authentication failures\r\n";
    const std::string failed = "Authentication failed for user \"";
    // Follows the third failure's own log line, so a session that is closed this way leaves four
    // lines.
    const std::string closing = "SMTP connection from 127.0.0.1 closed after 3 authentication failures";
    struct Case {
        const char* name;
        std::string sent;
        std::string replies;
        std::vector<bool> results;  // of each command line
        // The number of failed credential checks, each of which must take at least one pause.
        int pauses;
        std::vector<std::string> log;
        bool authenticated;
    };
    // In the first case the third failure returns false, so NOOP is sent but gets no result and no
    // reply. The second case has six command lines, of which three are refused without a check and
    // two fail; the count thus stands at two when the right password comes, and the login
    // succeeds.
    const std::vector<Case> cases = {
        {"three mechanisms", joeWrong + loginWrong + cramWrong + "NOOP\r\n",
         refused + "334 UGFzc3dvcmQ6\r\n" + refused + cramChallenge + closed,
         {true, true, false}, 3,
         {failed + "joe\" from 127.0.0.1", failed + "joe\" from 127.0.0.1", failed + "tim\" from 127.0.0.1", closing},
         false},
        {"other refusals do not count",
         "AUTH GSSAPI\r\nAUTH LOGIN\r\n*\r\nAUTH PLAIN !!\r\n" + joeWrong + joeWrong + "AUTH PLAIN AGpvZQBzM2NyZXQ=\r\n",
         "504 5.5.4 unsupported mechanism\r\n334 VXNlcm5hbWU6\r\n501 5.5.2 authentication cancelled in \"AUTH LOGIN\"\r\n"
         "501 5.5.2 invalid base64 encoding: invalid character ('!', 0x21) in base64 data in \"AUTH PLAIN\"\r\n" +
             refused + refused + "235 2.7.0 authentication succeeded\r\n",
         {true, true, true, true, true, true}, 2, {failed + "joe\" from 127.0.0.1", failed + "joe\" from 127.0.0.1"},
         true},
    };
    const long pauseMs = 100;
    for (const Case& k : cases) {
        Connection c;
        AuthEngine e(c.server);
        e.settings.allowUnencryptedPlainAuth.set(true);
        // Must be set before feed, as the constructor has left the pause at zero.
        e.pauseAfterFailure(pauseMs);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(feed(c, e, k.sent), k.results) << k.name;
        // Taken before the replies are read, so that the time covers only the session's work.
        long elapsed = msSince(start);
        EXPECT_EQ(c.receive(k.replies.size()), k.replies) << k.name;
        // Three failures must take at least 300 ms and two at least 200 ms. There is no upper
        // limit, as a busy machine may take any time longer.
        EXPECT_GE(elapsed, k.pauses * pauseMs) << k.name;
        EXPECT_EQ(e.log->lines, k.log) << k.name;
        EXPECT_EQ(e.isAuthenticated(), k.authenticated) << k.name;
    }
}

// The pause waits on the connection: a client that closes after a wrong
// answer, whole or only its sending side, ends the pause and the session at
// once, whatever it sent behind the answer.
TEST(SmtpSessionAuth, AClientThatClosesEndsThePauseAtOnce)
{
    // In both ways the server reads the end of the stream; with SHUT_WR the client could still
    // receive a reply, yet the session must end all the same.
    for (int how : {SHUT_RDWR, SHUT_WR}) {
        SCOPED_TRACE(how == SHUT_WR ? "sending side" : "whole");
        Connection c;
        AuthEngine e(c.server);
        e.settings.allowUnencryptedPlainAuth.set(true);
        // Far above the limit of 1000 ms checked below, so the test can pass only if the pause is
        // cut short.
        e.pauseAfterFailure(5000);
        // NOOP remains unread in front of the end of the stream, so the pause has to notice the
        // close although there is still input waiting.
        c.send("AUTH PLAIN AGpvZQB3cm9uZw==\r\nNOOP\r\n");
        ASSERT_EQ(0, ::shutdown(c.client, how));
        StringDsc line;
        // Read before the clock starts, so that only the AUTH command and its pause are timed.
        c.server.recvCommandLine(line, true);
        Clock::time_point start = Clock::now();
        // The end arrives as an exception and not as a false result, so a caller of processLine
        // must be ready for both.
        EXPECT_THROW(e.run(line), SocketEOFException);
        EXPECT_LT(msSince(start), 1000);
        // The failure is logged even though its pause was not waited out.
        EXPECT_EQ(e.log->lines, std::vector<std::string>{"Authentication failed for user \"joe\" from 127.0.0.1"});
    }
}

// Sends the same right credentials three times in one session: they are refused for want of
// settings, then accepted, then out of sequence.
TEST(SmtpSessionAuth, OnceOnlyAndOnlyWithTheSettings)
{
    Connection c;
    AuthEngine e(c.server);
    e.refuseSettings = true;
    e.settings.allowUnencryptedPlainAuth.set(true);
    e.run(SSTR("AUTH PLAIN AGpvZQBzM2NyZXQ="));
    // Right credentials alone are not enough: when authenticated() throws, the session must stay
    // logged out, or it would go on without the settings of the user's source.
    EXPECT_FALSE(e.isAuthenticated());
    e.refuseSettings = false;
    e.run(SSTR("AUTH PLAIN AGpvZQBzM2NyZXQ="));
    EXPECT_TRUE(e.isAuthenticated());
    e.run(SSTR("AUTH PLAIN AGpvZQBzM2NyZXQ="));
    // The first reply quotes the command only up to the mechanism, so the credentials that
    // followed are not sent back.
    const std::string expected = "451 4.3.0 source settings unavailable in \"AUTH PLAIN\"\r\n"
                                 "235 2.7.0 authentication succeeded\r\n"
                                 "503 5.5.1 command out of sequence: already authenticated\r\n";
    EXPECT_EQ(c.receive(expected.size()), expected);
    EXPECT_EQ(e.source, "submitters");
}

// loggable turns text from the client into something that fits on one log line, so that a name
// with a line break cannot start a line of its own.
TEST(SmtpSessionAuth, LoggableClientText)
{
    EXPECT_EQ(text(SmtpSessionBase::loggable(SSTR("joe"))), "joe");
    // The length counts bytes: the two bytes C3 A9 are escaped one by one, like the control
    // characters and 7F, as a backslash, x and two upper-case hex digits.
    EXPECT_EQ(text(SmtpSessionBase::loggable(StringDsc("a\r\nb\x7f\xc3\xa9\t", 8))), "a\\x0D\\x0Ab\\x7F\\xC3\\xA9\\x09");
    // Longer than the limit: of 300 characters the first 200 are kept, with no mark for the cut.
    std::string longName(300, 'n');
    EXPECT_EQ(text(SmtpSessionBase::loggable(StringDsc(longName.c_str()))), std::string(200, 'n'));
}
