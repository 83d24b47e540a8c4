// The command dispatch of inbound sessions over a loopback connection: the
// command table, the simple replies, the source's permissions, when output
// is flushed, XACK and the deferral of RCPT and XDFN refusals, and how the
// session loop answers a refusal.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lang/Exception.h"
#include "net/SocketEOFException.h"
#include "smtp/SmtpLoopback.h"
#include "smtp/SmtpSessionBase.h"
#include "spool/DotUnescapingLineWriter.h"

using namespace smtptest;

namespace {

// An engine whose handlers record their calls, write a reply of their own
// (unflushed, as the real ones do) and refuse lines that contain "bad".
class RecordingEngine : public SmtpSessionBase {
public:
    explicit RecordingEngine(SMTPSocket& socket) : SmtpSessionBase(socket) { _hostname = SSTR("mx.test"); }

    SourceSettings settings;
    // Holds handler calls and resets in one list, so their order against each other can be
    // checked.
    std::vector<std::string> calls;

    // Sets the state of a logged-in client directly, because handleAuth is replaced here and runs
    // no exchange.
    void authenticate() { _authenticated = true; }

protected:
    const SourceSettings& getSourceSettings() const override { return settings; }
    // The result tells the session whether to go on; this handler never ends it.
    bool handleAuth(const StringDsc& line) override
    {
        handled("auth", line);
        return true;
    }
    void handleBdat(const StringDsc& line) override { handled("bdat", line); }
    void handleData() override { handled("data", SSTR("")); }
    void handleEhlo(const StringDsc& line) override { handled("ehlo", line); }
    void handleMail(const StringDsc& line) override
    {
        // A refusal kept from the transaction before must not pass into the new one. It is cleared
        // here because the reset() of this engine only records its call.
        _pendingReply = String();
        handled("mail", line);
    }
    void handleRcpt(const StringDsc& line) override { handled("rcpt", line); }
    void handleRset() override { handled("rset", SSTR("")); }
    void handleXdfn(const StringDsc& line) override { handled("xdfn", line); }
    void handleXprt(const StringDsc& line) override { handled("xprt", line); }
    void reset() override { calls.push_back("reset"); }
    Ptr<SmtpUser> getSmtpUser(const StringDsc&) override { return nullptr; }
    void authenticated(const SmtpUser&) override {}

private:
    // Records the call before it may throw, so a refused command still shows up in calls. The
    // exception carries only code and text; the quoted command line in the reply is added by the
    // session.
    void handled(const std::string& name, const StringDsc& line)
    {
        // For example, "RCPT TO:<b>" gives "rcpt RCPT TO:<b>", while DATA and RSET, which come
        // without a line, give the bare name.
        calls.push_back(name + (line.isEmpty() ? "" : " " + text(line)));
        if (text(line).find("bad") != std::string::npos)
            throw SMTPCommandException(SSTR("550 5.1.1"), SSTR("unknown user"));
        _socket.sendCommand(StringDsc(("250 " + name).c_str()));
    }
};

// The session loop's part for one line: "end" when the session ends.
std::string runLine(RecordingEngine& e, const std::string& line)
{
    // Does not flush, so a test can see what the session itself has sent; whoever wants all
    // replies flushes afterwards.
    return e.processLine(StringDsc(line.c_str())) ? "" : "end";
}

// The next command line, or "<eof>".
std::string readNext(SMTPSocket& s)
{
    // The end of the stream becomes a text, so a missing command shows up as a failed comparison
    // and does not abort the test.
    try {
        StringDsc line;
        s.recvCommandLine(line, true);
        return text(line);
    } catch (const SocketEOFException&) {
        return "<eof>";
    }
}

struct Exchange {
    const char* name;
    std::vector<std::string> lines;
    std::string replies;             // what the client receives
    std::vector<std::string> calls;  // handler calls
};

// Gives each exchange a new connection and engine, so no state passes from one to the next.
// prepare runs before the first line and is a plain function pointer, which a lambda fits only
// without captures.
void runExchanges(const std::vector<Exchange>& exchanges, void (*prepare)(RecordingEngine&) = nullptr)
{
    for (const Exchange& x : exchanges) {
        Connection c;
        RecordingEngine e(c.server);
        if (prepare)
            prepare(e);
        for (const std::string& line : x.lines)
            runLine(e, line);
        // Some commands leave their replies in the buffer, so without this the client would wait
        // for text that was never sent.
        c.server.flush();
        EXPECT_EQ(c.receive(x.replies.size()), x.replies) << x.name;
        EXPECT_EQ(e.calls, x.calls) << x.name;
    }
}

}  // namespace

// Commands are recognized in any case, but only as a whole word followed by a blank or the end of
// the line; a tab or a colon after the word makes it unknown. A known word that is not supported
// gets 502 in place of 500.
TEST(SmtpSessionBase, CommandWordsAndSimpleReplies)
{
    const std::string unknown = "500 5.5.1 command unknown in ";
    // HELO and QUIT have no handler in the engine and show up only by their reset. XMRG is missing
    // from the calls of the last case because the source's permission is checked before any
    // handler runs.
    runExchanges({
        {"quit in lower case", {"quit now"}, "221 2.0.0 mx.test says goodbye\r\n", {"reset"}},
        {"HELO without argument", {"HELO"}, "250 mx.test says hello\r\n", {"reset"}},
        {"NOOP with argument", {"NOOP whatever"}, "250 2.0.0 NOOP ok\r\n", {}},
        {"HELP", {"help me"}, std::string("214 2.0.0 try reading the RFCs: ") + SmtpSessionBase::helpPage + "\r\n", {}},
        {"empty line", {""}, "500 5.5.1 no command entered in \"\"\r\n", {}},
        {"leading blank", {" MAIL FROM:<>"}, "500 5.5.1 no command entered in \" MAIL FROM:<>\"\r\n", {}},
        {"near misses",
         {"RCPTX TO:<a>", "XFOO", "MAILX", "MAI", "RCPT: x", "1ABC", "MAIL\tFROM:<a>", "\xc4UTH"},
         unknown + "\"RCPTX TO:<a>\"\r\n" + unknown + "\"XFOO\"\r\n" + unknown + "\"MAILX\"\r\n" + unknown +
             "\"MAI\"\r\n" + unknown + "\"RCPT: x\"\r\n" + unknown + "\"1ABC\"\r\n" + unknown +
             "\"MAIL\tFROM:<a>\"\r\n" + unknown + "\"\xc4UTH\"\r\n",
         {}},
        {"refused commands",
         {"VRFY joe", "etrn x", "EXPN", "SEND", "SOML", "SAML", "TURN"},
         "502 5.5.1 command not supported in \"VRFY joe\"\r\n502 5.5.1 command not supported in \"etrn x\"\r\n"
         "502 5.5.1 command not supported in \"EXPN\"\r\n502 5.5.1 command not supported in \"SEND\"\r\n"
         "502 5.5.1 command not supported in \"SOML\"\r\n502 5.5.1 command not supported in \"SAML\"\r\n"
         "502 5.5.1 command not supported in \"TURN\"\r\n",
         {}},
        {"handlers get the whole line",
         {"Ehlo client", "mail FROM:<a>", "RCPT TO:<b>", "XDFN x=1", "DATA", "BDAT 10 LAST", "XPRT 1", "RSET",
          "AUTH PLAIN", "XMRG FROM:<a>"},
         "250 ehlo\r\n250 mail\r\n250 rcpt\r\n250 xdfn\r\n250 data\r\n250 bdat\r\n250 xprt\r\n250 rset\r\n"
         "250 auth\r\n550 5.7.0 not allowed from this source in \"XMRG FROM:<a>\"\r\n",
         {"ehlo Ehlo client", "mail mail FROM:<a>", "rcpt RCPT TO:<b>", "xdfn XDFN x=1", "data", "bdat BDAT 10 LAST",
          "xprt XPRT 1", "rset", "auth AUTH PLAIN"}},
    });

    // HELO keeps the first word after the command as the client's name.
    Connection c;
    RecordingEngine e(c.server);
    // The blanks before the name are skipped and the word after it is dropped.
    EXPECT_EQ(runLine(e, "HELO   client.example more"), "");
    EXPECT_EQ(text(e.getClientName()), "client.example");
    EXPECT_EQ(runLine(e, "QUIT"), "end");
}

// Which commands send their replies at once and which leave them for the
// next flush (pipelining).
TEST(SmtpSessionBase, FlushAfterTheCommandsThatNeedIt)
{
    // The flag says whether the output buffer must be empty after the command. AUTH is false
    // because the handler of this engine does not flush; the session leaves that to the handler.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"DATA", true},          {"EHLO x", true},     {"HELO x", true},     {"HELP", true},
        {"NOOP", true},          {"QUIT", true},       {"XPRT 1", true},     {"MAIL FROM:<a>", false},
        {"RCPT TO:<b>", false},  {"RSET", false},      {"XDFN a=b", false},  {"XACK off", false},
        {"BDAT 1", false},       {"AUTH LOGIN", false},
    };
    for (const auto& [line, flushed] : cases) {
        Connection c;
        RecordingEngine e(c.server);
        e.settings.allowMailmerge.set(true);
        runLine(e, line);
        EXPECT_EQ(c.socket->getHandle()->outputBuffered() == 0, flushed) << line;
        // Without this a command that wrote no reply at all would pass for a flushed one. The
        // count also covers bytes that are still in the buffer.
        EXPECT_GT(c.server.bytesOut(), 0) << line;
    }
}

TEST(SmtpSessionBase, SourcePermissions)
{
    // The refusal quotes the line only up to the mechanism, unlike other refusals, which quote it
    // whole.
    runExchanges(
        {
            {"AUTH refused, credentials not echoed", {"AUTH PLAIN AGpvZQBzZWNyZXQ="},
             "550 5.7.0 not allowed from this source in \"AUTH PLAIN\"\r\n", {}},
        },
        [](RecordingEngine& e) { e.settings.allowAuth.set(false); });
    // Merging is off by default, so XMRG has two reasons to be refused; the 530 shows that
    // authentication is checked first.
    runExchanges(
        {
            {"MAIL and XMRG need AUTH first, before the merge check", {"MAIL FROM:<a>", "XMRG FROM:<a>"},
             "530 5.7.0 authentication required in \"MAIL FROM:<a>\"\r\n"
             "530 5.7.0 authentication required in \"XMRG FROM:<a>\"\r\n",
             {}},
        },
        [](RecordingEngine& e) { e.settings.requireAuth.set(true); });
    // The same two commands once the client is logged in: MAIL passes, and XMRG now gets the 550
    // that was hidden behind the 530.
    runExchanges(
        {
            {"after AUTH", {"MAIL FROM:<a>", "XMRG FROM:<a>"},
             "250 mail\r\n550 5.7.0 not allowed from this source in \"XMRG FROM:<a>\"\r\n", {"mail MAIL FROM:<a>"}},
        },
        [](RecordingEngine& e) {
            e.settings.requireAuth.set(true);
            e.authenticate();
        });
    // An allowed XMRG goes to the handler of MAIL, which gets the line with the word as the client
    // wrote it and so can tell the two apart.
    runExchanges({{"merge allowed", {"XMRG FROM:<a>"}, "250 mail\r\n", {"mail XMRG FROM:<a>"}}},
                 [](RecordingEngine& e) { e.settings.allowMailmerge.set(true); });
    // Either of the two settings is enough for XMRG.
    runExchanges({{"API submission allowed", {"xmrg FROM:<a>"}, "250 mail\r\n", {"mail xmrg FROM:<a>"}}},
                 [](RecordingEngine& e) { e.settings.alwaysAllowApiSubmission.set(true); });
}

TEST(SmtpSessionBase, XackAndDeferredRefusals)
{
    // XACK switch values and its refusals.
    {
        Connection c;
        RecordingEngine e(c.server);
        // Replies to each recipient are on until the client switches them off.
        EXPECT_TRUE(e.getXack());
        // Run in this order in one session, each line turns the value over: it starts true and
        // becomes false, true, false, true. A switch that did nothing would be noticed at once.
        const std::vector<std::pair<std::string, bool>> switches = {
            {"XACK off", false}, {"xack ON", true}, {"XLSMTP-ACKRCPT off", false}, {"XACK  On extra", true},
        };
        for (const auto& [line, on] : switches) {
            runLine(e, line);
            EXPECT_EQ(e.getXack(), on) << line;
        }
        // A refused argument must leave the switch as it was, which is on after the last line of
        // the table.
        runLine(e, "XACK maybe");
        runLine(e, "XACK");
        EXPECT_TRUE(e.getXack());
        c.server.flush();
        // Four accepted switches followed by two refusals; a missing argument is quoted as an
        // empty one.
        const std::string expected = "250 2.0.0 ok\r\n250 2.0.0 ok\r\n250 2.0.0 ok\r\n250 2.0.0 ok\r\n"
                                     "501 5.5.4 invalid argument \"maybe\" in \"XACK maybe\"\r\n"
                                     "501 5.5.4 invalid argument \"\" in \"XACK\"\r\n";
        EXPECT_EQ(c.receive(expected.size()), expected);
    }
    // With XACK off the client learns nothing of a refused recipient at this point, and no reset
    // is made, so a good recipient after it is still taken.
    runExchanges({
        {"XACK on: a bad RCPT is answered at once without reset, a bad XDFN after reset",
         {"MAIL FROM:<a>", "RCPT TO:<bad1>", "XDFN bad=1"},
         "250 mail\r\n550 5.1.1 unknown user in \"RCPT TO:<bad1>\"\r\n550 5.1.1 unknown user in \"XDFN bad=1\"\r\n",
         {"mail MAIL FROM:<a>", "rcpt RCPT TO:<bad1>", "xdfn XDFN bad=1", "reset"}},
        {"XACK off: no reply to refused RCPT and XDFN", {"XACK off", "MAIL FROM:<a>", "RCPT TO:<bad1>",
                                                         "RCPT TO:<bad2>", "RCPT TO:<good>", "XDFN bad=2"},
         "250 2.0.0 ok\r\n250 mail\r\n250 rcpt\r\n",
         {"mail MAIL FROM:<a>", "rcpt RCPT TO:<bad1>", "rcpt RCPT TO:<bad2>", "rcpt RCPT TO:<good>",
          "xdfn XDFN bad=2"}},
    });
    // The first deferred refusal is kept, in the form with " for ".
    Connection c;
    RecordingEngine e(c.server);
    // The second refusal must not replace the first, and the accepted recipient at the end must
    // not clear it.
    for (const char* line : {"XLSMTP-ACKRCPT off", "MAIL FROM:<a>", "RCPT TO:<bad1>", "RCPT TO:<bad2>", "RCPT TO:<ok>"})
        EXPECT_EQ(runLine(e, line), "") << line;
    EXPECT_EQ(text(e.getPendingReply()), "550 5.1.1 unknown user for \"RCPT TO:<bad1>\"");
    // A new transaction starts with no refusal kept, so the next one, here from XDFN, is stored
    // again.
    runLine(e, "MAIL FROM:<b>");
    EXPECT_EQ(text(e.getPendingReply()), "");
    runLine(e, "XDFN bad=3");
    EXPECT_EQ(text(e.getPendingReply()), "550 5.1.1 unknown user for \"XDFN bad=3\"");
}

// The loop's answer to a transient refusal when the source disconnects on
// transient errors: nothing is sent and the session ends.
TEST(SmtpSessionBase, TransientRefusalMayEndTheSession)
{
    // sent is all that the client gets before the connection closes, and goesOn is the result of
    // replyToError.
    struct Case {
        const char* code;
        bool disconnect;
        std::string sent;
        bool goesOn;
    };
    // Only a 4xx code together with the setting ends the session silently. The exception is of the
    // same class in all three cases, so it is the code that decides: with 554 the setting has no
    // effect.
    const std::vector<Case> cases = {
        {"451 4.3.0", true, "", false},
        {"451 4.3.0", false, "451 4.3.0 disk full in \"DATA\"\r\n", true},
        {"554 5.5.0", true, "554 5.5.0 disk full in \"DATA\"\r\n", true},
    };
    for (const Case& k : cases) {
        Connection c;
        RecordingEngine e(c.server);
        e.settings.disconnectOnTransientError.set(k.disconnect);
        TransientSystemFailure failure(StringDsc(k.code), SSTR("disk full"));
        EXPECT_EQ(e.replyToError(failure, SSTR("DATA")), k.goesOn) << k.code;
        ::shutdown(c.client, SHUT_WR);
        c.server.close();
        // Asks for more than any of the replies holds, so reading goes on to the end of the stream
        // and anything sent in addition would be seen.
        EXPECT_EQ(c.receive(100), k.sent) << k.code;
    }
}

namespace {

// Lines as the target receives them: pieces joined, one entry per writeln.
class Lines : public LineWriter {
public:
    // Only collects; the line becomes an entry when writeln ends it. Text left in current after a
    // message means that its last line was never ended.
    void write(const StringDsc& t) override { current += text(t); }
    void writeln(const StringDsc& t) override
    {
        all.push_back(current + text(t));
        current.clear();
    }
    std::vector<std::string> all;
    std::string current;
};

}  // namespace

// DATA text: dot-unescaping, lines longer than the buffer, and the end of
// the data only at CR LF "." CR LF, so that a dot line with a bare LF on
// either side cannot end one message and start another. The command after
// the data is read normally.
TEST(SmtpSessionBase, DataTextAndItsEnd)
{
    struct Case {
        const char* name;
        std::string sent;
        std::vector<std::string> stored;
    };
    const std::string big(20000, 'b');
    // With its CR the line fills 8192 bytes, so the LF comes with the next buffer-full. It must be
    // taken as part of the same line end there, or an empty line would be stored.
    const std::string edge(8191, 'e');  // its CR ends the first buffer-full
    // A line that starts with a dot loses it, so "...y" is stored as "..y". A line of one dot that
    // is not the end is stored with its dot. In "a\r\r\nb" the extra CR adds no empty line between
    // a and b.
    const std::vector<Case> cases = {
        {"plain message", "Subject: a\r\n\r\nbody\r\n.\r\n", {"Subject: a", "", "body"}},
        {"stuffed dots", "..\r\n. x\r\n...y\r\n.\r\n", {".", " x", "..y"}},
        {"empty message", ".\r\n", {}},
        {"bare LF lines are text", "a\nb\r\n.\r\n", {"a", "b"}},
        {"only a CR LF before the dot ends", "a\nb\n.\r\n.\r\n", {"a", "b", "."}},
        {"dot with bare LF is text", "body\r\n.\nMAIL FROM:<x@evil>\r\n.\r\n", {"body", ".", "MAIL FROM:<x@evil>"}},
        {"dot after a bare LF is text", "body\n.\r\nMAIL FROM:<x@evil>\r\n.\r\n", {"body", ".", "MAIL FROM:<x@evil>"}},
        {"bare LF on both sides", "body\n.\nRCPT TO:<y>\r\n.\r\n", {"body", ".", "RCPT TO:<y>"}},
        {"a lone CR ends a line, as in BDAT", "a\r.\r\n.\r\n", {"a", "."}},
        {"line longer than the buffer", big + "\r\n.\r\n", {big}},
        {"CR LF split across buffer-fulls", edge + "\r\n.\r\n", {edge}},
        {"CR at a buffer's end, then text", edge + "\rz\r\n.\r\n", {edge, "z"}},
        {"CR before the CR LF", "a\r\r\nb\r\n.\r\n", {"a", "b"}},
    };
    for (const Case& k : cases) {
        Connection c;
        RecordingEngine e(c.server);
        // Sends from a second thread because the longest messages may not fit into the socket's
        // buffers, and then send would block until the server reads. The lambda refers to c and k,
        // so the thread must be joined before this pass of the loop ends.
        std::thread sender([&] { c.send(k.sent + "QUIT\r\n"); });
        Lines target;
        std::string failure;
        // An exception is kept as text so that join is reached in any case; destroying a thread
        // that was not joined would end the whole program.
        try {
            e.recvDATA(target);
        } catch (const std::exception& x) {
            failure = x.what();
        }
        sender.join();
        EXPECT_EQ(failure, "") << k.name;
        EXPECT_EQ(target.all, k.stored) << k.name;
        EXPECT_EQ(target.current, "") << k.name;
        // QUIT must be the next thing read. If the data ended too early, the rest of the message
        // would be read as a command here; if it ended too late, QUIT would be gone.
        EXPECT_EQ(runLine(e, readNext(c.server)), "end") << k.name;
    }
}

TEST(SmtpSessionBase, SkippedDataAndChunks)
{
    {
        Connection c;
        RecordingEngine e(c.server);
        // The skipped text holds a dot line with a bare LF and a stuffed dot, neither of which may
        // end it. Skipping must find the same end as recvDATA does.
        c.send("a\r\n.\nb\r\n..\r\n.\r\nNOOP\r\n");
        e.skipDATA();
        EXPECT_EQ(readNext(c.server), "NOOP");
    }
    {
        Connection c;
        RecordingEngine e(c.server);
        c.send("ab\r\ncdQUIT\r\n");
        // Six bytes cover "ab", CR LF and "cd". The chunk has no line end of its own, so QUIT
        // starts at the very next byte.
        int size = 6;
        e.skipBDAT(size);
        EXPECT_EQ(readNext(c.server), "QUIT");
    }
    {
        Connection c;
        RecordingEngine e(c.server);
        c.send("text without end\r\n");
        ::shutdown(c.client, SHUT_WR);
        Lines target;
        // A message that breaks off ends in an exception, though its finished lines have already
        // reached the target. Whoever stores them must discard them then and not take them for a
        // whole message.
        EXPECT_THROW(e.recvDATA(target), SocketEOFException);
        EXPECT_EQ(target.all, std::vector<std::string>{"text without end"});
    }
}

// Tests the writer alone, without a socket. It learns only where a line ends and not by which
// characters, so the rule about CR LF is not covered here.
TEST(DotUnescapingLineWriter, LinesAndTheEnd)
{
    struct Case {
        const char* name;
        // The text of one line may come in several calls, and only a writeln ends it.
        std::vector<std::pair<bool, std::string>> calls;  // writeln?, text
        std::vector<std::string> lines;
        bool atEnd;
    };
    // A dot at the start of a line can be judged only with what follows: ".", "" and an ending ""
    // make the end of the data, while ".", "x" and "y" make the line "xy". In "a" and ".b" the dot
    // starts a piece but not the line, so it stays.
    const std::vector<Case> cases = {
        {"two dots", {{true, ".."}}, {"."}, false},
        {"dot and blank", {{true, ". "}}, {" "}, false},
        {"dot alone", {{true, "."}}, {}, true},
        {"dot in pieces", {{false, "."}, {false, ""}, {true, ""}}, {}, true},
        {"dot then text in pieces", {{false, "."}, {false, "x"}, {true, "y"}}, {"xy"}, false},
        {"only the first character", {{false, "a"}, {true, ".b"}}, {"a.b"}, false},
        {"empty line", {{true, ""}}, {""}, false},
        {"lines after lines", {{true, "a"}, {true, "..b"}, {true, "."}}, {"a", ".b"}, true},
    };
    for (const Case& k : cases) {
        // Declared before the writer that refers to it, so it is still there when the writer is
        // destroyed.
        Lines target;
        DotUnescapingLineWriter w(target);
        for (const auto& [ln, t] : k.calls) {
            if (ln)
                w.writeln(StringDsc(t.c_str()));
            else
                w.write(StringDsc(t.c_str()));
        }
        EXPECT_EQ(target.all, k.lines) << k.name;
        EXPECT_EQ(w.atEndOfData(), k.atEnd) << k.name;
    }
    Lines target;
    DotUnescapingLineWriter w(target);
    w.writeln(SSTR("."));
    // After the end both calls are refused, even with empty text, so a caller has to ask
    // atEndOfData after each line and stop.
    EXPECT_THROW(w.write(SSTR("x")), AssertionError);
    EXPECT_THROW(w.writeln(SSTR("")), AssertionError);
}
