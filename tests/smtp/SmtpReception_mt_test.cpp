// Inbound SMTP end to end in the test process: the listener, the SMTP-in
// pool, the session engine, the spool in a temporary folder and the queue
// registry, driven by scripted exchanges and by real clients (python
// smtplib, swaks, smtp-source, socat).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/ResourceLender.h"
#include "smtp/ReceptionStack.h"
#include "util/ArgList.h"
#include "util/DebugCmd.h"

using namespace reception;

namespace {

const char* const kSource =
    "<source 127.0.0.1>\n"
    "max-message-size 2000\n"
    "max-message-hops 2\n"
    "allow-unencrypted-plain-auth yes\n"
    "allow-mailmerge yes\n"
    "</source>\n"
    "<source {auth}>\nalways-allow-relaying yes\n</source>\n"
    "<smtp-user bob>\npassword s3cret\n</smtp-user>\n";

// Includes the line end, because Client::line() hands back the terminator together with the text.
const std::string kGreeting = "220 mx.test ESMTP service ready\r\n";

class ReceptionTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each TEST_F, so each of these tests starts its own stack from
    // kSource. Tests that need other settings use plain TEST and construct a Stack themselves.
    ReceptionTest() : stack(kSource) {}

    // Sends input after the greeting and returns all the server answered
    // until want bytes came or the connection ended.
    std::string exchange(const std::string& input, size_t want, bool* closed = nullptr)
    {
        // Each call opens its own connection, so no envelope or login state passes from one script
        // to the next.
        Client c(stack.port);
        EXPECT_EQ(kGreeting, c.line());
        c.send(input);
        std::string got = c.receive(want);
        // closed works in both directions. On entry it holds what the caller expects and picks the
        // wait: up to 2000 when a close should come, only 50 when the connection should stay open,
        // so the many cases that stay open cost little time. On return it holds what was seen.
        if (closed)
            *closed = c.closed || c.endsWithin(*closed ? 2000 : 50);
        return got;
    }

    Stack stack;
};

// One row of the script table: the bytes a client sends after the greeting and what must be seen
// afterwards on the wire and in the queue.
struct Scripted {
    const char* name;
    std::string input;
    // Text ending in a newline must equal the whole answer; without one it only has to be the
    // start of the answer.
    std::string expected;
    bool closes;     // the server ends the connection afterwards
    int queued;      // recipients in ok.test's queue afterwards
};

// All rows run against one stack, each on a new connection. A row passes when the reply, the state
// of the connection and the number of queued recipients all match.
TEST_F(ReceptionTest, ScriptedExchangesAnswerByteForByte)
{
    const std::string mail = "MAIL FROM:<a@x.test>\r\n";
    const std::string rcpt = "RCPT TO:<c@ok.test>\r\n";
    // The answers to mail + rcpt, in that order; rows that send both put this in front of their
    // own replies.
    const std::string ok = "250 2.1.0 MAIL ok\r\n250 2.1.5 <c@ok.test> ok\r\n";
    // Sizes in the rows are exact byte counts. BDAT 20 covers "Subject: s" (10), two line ends
    // (4), "body" (4) and its line end (2); BDAT 6 covers "hello" and a bare LF. 4294967297 is
    // 2^32 + 1, which cut to 32 bits would be 1 and slip under the limit of 2000. A NOOP placed
    // behind a refused chunk or message shows that the server consumed exactly the announced bytes
    // and is back in step with the commands.
    const Scripted cases[] = {
        {"empty line", "\r\n", "500 5.5.1 no command entered in \"\"\r\n", false, 0},
        {"unknown command", "FOO bar\r\n", "500 5.5.1 command unknown in \"FOO bar\"\r\n", false, 0},
        {"refused command", "VRFY root\r\n", "502 5.5.1 command not supported in \"VRFY root\"\r\n", false, 0},
        {"data first", "DATA\r\n", "503 5.5.1 command out of sequence in \"DATA\"\r\n", false, 0},
        {"bad base64 shows no credentials", "AUTH PLAIN AGJvYg=?c2VjcmV0\r\n",
         "501 5.5.2 invalid base64 encoding: invalid character ('?', 0x3F) in base64 data in \"AUTH PLAIN\"\r\n",
         false, 0},
        {"auth inside a transaction", mail + "AUTH CRAM-MD5\r\n",
         "250 2.1.0 MAIL ok\r\n503 5.5.1 command out of sequence in \"AUTH CRAM-MD5\"\r\n", false, 0},
        {"xack without argument", "XACK\r\n", "501 5.5.4 invalid argument \"\" in \"XACK\"\r\n", false, 0},
        {"xack bad argument", "XACK maybe\r\n", "501 5.5.4 invalid argument \"maybe\" in \"XACK maybe\"\r\n",
         false, 0},
        {"xack off", "xlsmtp-ackrcpt OFF\r\n", "250 2.0.0 ok\r\n", false, 0},
        {"relaying refused", mail + "RCPT TO:<b@far.test>\r\n",
         "250 2.1.0 MAIL ok\r\n550 5.7.1 relaying not allowed to <b@far.test> in \"RCPT TO:<b@far.test>\"\r\n",
         false, 0},
        // With XACK off a session that may not relay gets the refusal at
        // DATA, for the whole transaction: no notification is made up.
        {"xack off, bad recipient", "XACK off\r\n" + mail + "RCPT TO:<b@far.test>\r\n" + rcpt + "DATA\r\n",
         "250 2.0.0 ok\r\n250 2.1.0 MAIL ok\r\n550 5.7.1 relaying not allowed to <b@far.test> for "
         "\"RCPT TO:<b@far.test>\"\r\n",
         false, 0},
        {"size above limit", "MAIL FROM:<a@x.test> SIZE=2001\r\n",
         "552 5.3.4 message too large in \"MAIL FROM:<a@x.test> SIZE=2001\"\r\n", false, 0},
        {"size at limit", "MAIL FROM:<a@x.test> SIZE=2000\r\n", "250 2.1.0 MAIL ok\r\n", false, 0},
        {"size above 2^32", "MAIL FROM:<a@x.test> SIZE=4294967297\r\n",
         "552 5.3.4 message too large in \"MAIL FROM:<a@x.test> SIZE=4294967297\"\r\n", false, 0},
        // Nothing after the unreadable size is taken as a command.
        {"a bdat chunk past the size bound closes", mail + rcpt + "BDAT 4294967297 LAST\r\nQUIT\r\n",
         ok + "552 5.3.4 message too large\r\n", true, 0},
        {"over-long line", std::string(9000, 'A'), "500 5.5.0 command line too long\r\n", true, 0},
        {"no recipients", mail + "DATA\r\n", "250 2.1.0 MAIL ok\r\n503 5.5.1 no valid recipients\r\n", false, 0},
        {"message", mail + rcpt + "DATA\r\nSubject: s\r\n\r\nbody\r\n.\r\n",
         ok + "354 send message\r\n250 2.6.0 message received\r\n", false, 1},
        // A "." ended by a bare LF is text: the MAIL behind it is part of
        // the one message.
        {"smuggling", mail + rcpt + "DATA\r\nSubject: s\r\n\r\nbody\n.\nMAIL FROM:<evil@x.test>\r\n" + rcpt +
                          "DATA\r\nmore\r\n.\r\n",
         ok + "354 send message\r\n250 2.6.0 message received\r\n", false, 1},
        {"message too large", mail + rcpt + "DATA\r\n" + std::string(2100, 'x') + "\r\n.\r\nNOOP\r\n",
         ok + "354 send message\r\n552 5.3.4 message too large\r\n250 2.0.0 NOOP ok\r\n", false, 0},
        {"too many hops", mail + rcpt + "DATA\r\nReceived: a\r\nReceived: b\r\nReceived: c\r\n\r\nx\r\n.\r\n",
         ok + "354 send message\r\n554 5.4.6 too many Received headers\r\n", false, 0},
        {"hops at limit", mail + rcpt + "DATA\r\nReceived: a\r\nReceived: b\r\n\r\nx\r\n.\r\n",
         ok + "354 send message\r\n250 2.6.0 message received\r\n", false, 1},
        {"bdat chunks", mail + rcpt + "BDAT 20\r\nSubject: s\r\n\r\nbody\r\nBDAT 0 LAST\r\n",
         ok + "250 2.6.0 BDAT ok\r\n250 2.6.0 message received\r\n", false, 1},
        {"bdat above the size limit", mail + rcpt + "BDAT 2500 LAST\r\n" + std::string(2500, 'y') + "NOOP\r\n",
         ok + "552 5.3.4 message too large\r\n250 2.0.0 NOOP ok\r\n", false, 0},
        {"bdat before mail", "BDAT 5\r\nhelloNOOP\r\n",
         "503 5.5.1 command out of sequence in \"BDAT 5\"\r\n250 2.0.0 NOOP ok\r\n", false, 0},
        {"merge parts with xprt then bdat",
         "XMRG FROM:<a@x.test>\r\nXDFN name=Bob\r\n" + rcpt + "XPRT 1\r\nSubject: m\r\n\r\n.\r\nBDAT 6 LAST XPRT=2\r\nhello\n",
         "250 2.1.0 XMRG ok\r\n250 2.0.0 ok\r\n250 2.1.5 <c@ok.test> ok\r\n354 send part\r\n250 2.6.0 part ok\r\n"
         "250 2.6.0 message received\r\n",
         false, 1},
        {"quit", "QUIT\r\n", "221 2.0.0 mx.test says goodbye\r\n", true, 0},
    };
    for (const Scripted& c : cases) {
        // Adds the row's name to any failure message in this iteration, since all rows share the
        // same assertion lines.
        SCOPED_TRACE(c.name);
        bool closed = c.closes;
        // A complete answer asks for exactly its own length, so receive returns without waiting
        // for a timeout. A prefix asks for one byte more, so that reading does not stop at the end
        // of the prefix.
        std::string got = exchange(c.input, c.expected.size() + (c.expected.back() == '\n' ? 0 : 1), &closed);
        if (c.expected.back() == '\n')
            EXPECT_EQ(c.expected, got);
        else
            EXPECT_EQ(0u, got.find(c.expected)) << got;
        EXPECT_EQ(c.closes, closed) << got;
        // The session runs on a pool thread, so the queue is counted only after the stack has
        // settled.
        ASSERT_TRUE(stack.settle());
        // Taking the recipients also empties the queue. Without that, "bdat chunks" would find the
        // recipient left by "hops at limit" and count 2 instead of 1.
        EXPECT_EQ(static_cast<size_t>(c.queued), stack.takeQueued("ok.test").size()) << got;
    }
    // The credentials of the refused AUTH line never reached the log.
    for (const std::string& l : stack.log.lines())
        EXPECT_EQ(std::string::npos, l.find("c2VjcmV0")) << l;
}

// Goes further than the "smuggling" row: it looks into the stored message to prove that the inner
// commands arrived there as text.
TEST_F(ReceptionTest, SmuggledCommandsStayMessageText)
{
    Client c(stack.port);
    ASSERT_EQ(kGreeting, c.line());
    // The first "." follows a bare LF and ends nothing. The message runs on to the "." between two
    // CRLFs, and the QUIT behind it is a real command again.
    c.send("MAIL FROM:<a@x.test>\r\nRCPT TO:<c@ok.test>\r\nDATA\r\nSubject: s\r\n\r\nline\n.\r\n"
           "MAIL FROM:<evil@x.test>\r\nRCPT TO:<victim@ok.test>\r\nDATA\r\n..dots\r\n.\r\nQUIT\r\n");
    // Asks for far more than the five expected replies, so reading goes on until QUIT closes the
    // connection. Had the inner MAIL been executed, its extra reply would show up here.
    std::string got = c.receive(1000, 3000);
    EXPECT_EQ("250 2.1.0 MAIL ok\r\n250 2.1.5 <c@ok.test> ok\r\n354 send message\r\n"
              "250 2.6.0 message received\r\n221 2.0.0 mx.test says goodbye\r\n",
              got);
    std::vector<std::string> content;
    // The victim's address must not appear as a recipient: only the RCPT sent before DATA counts.
    EXPECT_EQ(std::vector<std::string>{"c@ok.test"}, stack.takeQueued("ok.test", &content));
    ASSERT_EQ(1u, content.size());
    EXPECT_NE(std::string::npos, content[0].find("MAIL FROM:<evil@x.test>\r\nRCPT TO:<victim@ok.test>"));
    // The client sent "..dots"; the server removes the one leading dot that was added for
    // transport.
    EXPECT_NE(std::string::npos, content[0].find("\r\n.dots\r\n"));
}

// receiveOnce returns what a single read delivers, so comparing it with a multi-line answer checks
// that the replies were gathered and not sent one by one.
TEST_F(ReceptionTest, PipelinedRepliesLeaveInOneWrite)
{
    Client c(stack.port);
    ASSERT_EQ(kGreeting, c.line());
    c.send("EHLO client.test\r\n");
    // The SIZE line repeats max-message-size from kSource.
    std::string ehlo = c.receiveOnce();
    EXPECT_EQ("250-mx.test says hello\r\n250-ENHANCEDSTATUSCODES\r\n250-PIPELINING\r\n250-CHUNKING\r\n"
              "250-8BITMIME\r\n250-AUTH CRAM-MD5 PLAIN LOGIN\r\n250-AUTH=CRAM-MD5 PLAIN LOGIN\r\n250-XACK\r\n"
              "250-XMRG\r\n250-SIZE 2000\r\n250-VERP\r\n250 DSN\r\n",
              ehlo);
    // DATA ends the group because the client has to see the 354 before it may send content. Four
    // commands give four replies in one read.
    c.send("MAIL FROM:<a@x.test>\r\nRCPT TO:<c@ok.test>\r\nRCPT TO:<d@ok.test>\r\nDATA\r\n");
    EXPECT_EQ("250 2.1.0 MAIL ok\r\n250 2.1.5 <c@ok.test> ok\r\n250 2.1.5 <d@ok.test> ok\r\n354 send message\r\n",
              c.receiveOnce());
    c.send("Subject: p\r\n\r\nx\r\n.\r\n");
    EXPECT_EQ("250 2.6.0 message received\r\n", c.line());
    // One message with two recipients makes two queue entries, in the order of the RCPT commands.
    EXPECT_EQ((std::vector<std::string>{"c@ok.test", "d@ok.test"}), stack.takeQueued("ok.test"));
}

// Drives the server with a stock client library: a failed login, a good one on the same
// connection, then a message to three recipients.
TEST_F(ReceptionTest, PythonSmtplibSendsWithAuthAndPipelining)
{
    std::string script =
        "import smtplib, sys\n"
        "s = smtplib.SMTP('127.0.0.1', " + std::to_string(stack.port) + ", timeout=10)\n"
        "s.ehlo('py.test')\n"
        // One refused exchange: login() would try each mechanism in turn.
        "s.user, s.password = 'bob', 'wrong'\n"
        "try:\n"
        "    s.auth('PLAIN', s.auth_plain)\n"
        "except smtplib.SMTPAuthenticationError as e:\n"
        "    print('refused', e.smtp_code, e.smtp_error.decode())\n"
        "s.login('bob', 's3cret')\n"
        "print('refused', s.sendmail('a@x.test', ['c@ok.test', 'd@ok.test', 'e@far.test'],\n"
        "      'Subject: py\\r\\n\\r\\n.leading dot\\r\\nbody\\r\\n'))\n"
        "s.quit()\n";
    // The doubled backslashes in the script leave \r\n escapes for Python to interpret, so the
    // file itself holds no raw line ends inside its string literals.
    std::string path = stack.dir.write("send.py", script);
    std::string out;
    // An uncaught Python exception gives a non-zero exit status, and the traceback in out then
    // explains the failure.
    ASSERT_EQ(0, run("/usr/bin/python3 " + path, out)) << out;
    // Bob's source is {auth}, which may relay: every recipient is taken.
    EXPECT_NE(std::string::npos, out.find("refused 535 5.7.8 credentials invalid")) << out;
    EXPECT_NE(std::string::npos, out.find("refused {}")) << out;
    std::vector<std::string> content;
    EXPECT_EQ((std::vector<std::string>{"c@ok.test", "d@ok.test"}), stack.takeQueued("ok.test", &content));
    EXPECT_EQ(std::vector<std::string>{"e@far.test"}, stack.takeQueued("far.test"));
    // Must stop the test here when nothing was queued, because the next line reads content[0].
    ASSERT_FALSE(content.empty());
    // smtplib doubles the leading dot when sending, so finding a single one shows that the server
    // undid it.
    EXPECT_NE(std::string::npos, content[0].find("\r\n.leading dot\r\n"));
    EXPECT_TRUE(contains(stack.log.lines(), "Authentication failed for user \"bob\" from 127.0.0.1"));
}

// Sends one message with the external client swaks; without that program the test is skipped and
// does not fail.
TEST_F(ReceptionTest, SwaksWithPipeliningAndAuthPlain)
{
    std::string out;
    int status = run("swaks --server 127.0.0.1:" + std::to_string(stack.port) +
                         " --from a@x.test --to c@ok.test --pipeline --auth PLAIN --auth-user bob"
                         " --auth-password s3cret --header 'Subject: swaks' --body 'hello'",
                     out);
    // 127 is the shell's status for a command it cannot find.
    if (status == 127)
        GTEST_SKIP() << "swaks is not installed";
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("235 2.7.0 authentication succeeded")) << out;
    EXPECT_EQ(std::string::npos, out.find("s3cret")) << "swaks shows the base64 only";
    EXPECT_EQ(std::vector<std::string>{"c@ok.test"}, stack.takeQueued("ok.test"));
}

// Four sessions at a time (-s 4) share twelve messages (-m 12), which exercises several workers at
// once.
TEST_F(ReceptionTest, SmtpSourceParallelSessions)
{
    std::string out;
    int status = run("/usr/sbin/smtp-source -s 4 -m 12 -c -f a@x.test -t c@ok.test 127.0.0.1:" +
                         std::to_string(stack.port),
                     out);
    if (status == 127)
        GTEST_SKIP() << "smtp-source is not installed";
    ASSERT_EQ(0, status) << out;
    ASSERT_TRUE(stack.settle());
    // Twelve messages with one recipient each leave twelve entries, so a lost or doubled message
    // changes the count.
    EXPECT_EQ(12u, stack.takeQueued("ok.test").size());
}

// The whole dialogue, from EHLO to QUIT, is written blindly from a file, so the server must take
// commands and chunk data apart by the announced sizes alone.
TEST_F(ReceptionTest, SocatPipelinedMergeBatch)
{
    // The first chunk is 23 bytes: "Subject: merge" (14), two line ends (4), "Hi " (3) and a line
    // end (2). The second is "there" plus LF, 6 bytes. A wrong count would make the server read
    // content as commands.
    std::string batch =
        "EHLO socat.test\r\nXACK OFF\r\nXMRG FROM:<a@x.test>\r\nXDFN name=Ann\r\nRCPT TO:<c@ok.test>\r\n"
        "XDFN name=Ben\r\nRCPT TO:<d@ok.test>\r\nBDAT 23 XPRT=1\r\nSubject: merge\r\n\r\nHi \r\n"
        "BDAT 6 LAST XPRT=2\r\nthere\nQUIT\r\n";
    std::string path = stack.dir.write("batch.txt", batch);
    std::string out;
    // Input from the file ends at once; -t 5 keeps socat up to five seconds longer so that the
    // replies still reach out.
    ASSERT_EQ(0, run("socat -t 5 - TCP:127.0.0.1:" + std::to_string(stack.port) + " < " + path, out)) << out;
    // After XACK OFF the accepted XDFN, RCPT and first BDAT lines are not answered, so the reply
    // to XMRG is followed directly by the one for the finished message.
    EXPECT_NE(std::string::npos, out.find("250 2.0.0 ok\r\n250 2.1.0 XMRG ok\r\n250 2.6.0 message received\r\n221 2.0.0")) << out;
    EXPECT_EQ((std::vector<std::string>{"c@ok.test", "d@ok.test"}), stack.takeQueued("ok.test"));
}

TEST_F(ReceptionTest, AFailingSessionEndsOnlyItsConnection)
{
    // A listener whose source does not exist: every session fails before
    // its greeting.
    int broken = stack.listen("nosuch");
    {
        // No greeting is read here; the only thing expected from this listener is the end of the
        // connection.
        Client c(broken);
        EXPECT_TRUE(c.endsWithin(5000));
    }
    // The log is searched only after the stack has settled, since the worker writes its line on
    // another thread.
    ASSERT_TRUE(stack.settle());
    bool logged = false;
    for (const std::string& l : stack.log.lines())
        logged |= l.find("SMTP connection from 127.0.0.1 ended by an unexpected error: ") != std::string::npos;
    EXPECT_TRUE(logged);
    // The same pool still serves.
    Client c(stack.port);
    // A greeting from the regular listener shows that the failed session did not take the pool
    // down with it.
    EXPECT_EQ(kGreeting, c.line());
}

// The SMTP-in workers of the process's thread group.
std::vector<SmtpInThread*> smtpWorkers()
{
    std::vector<SmtpInThread*> out;
    Ptr<ThreadGroup> group = OvThreads::getThreadGroup();
    // The member list is walked under the group's monitor, because threads may join or leave it
    // meanwhile. The monitor is released on return, and the plain pointers handed out keep no
    // worker alive.
    Monitor::Synchronizer sync(*group);
    // The group can hold other kinds of thread too; the cast yields null for those and they are
    // left out.
    for (Thread* t = group->members().First(); t; t = group->members().Next(t))
        if (SmtpInThread* w = dynamic_cast<SmtpInThread*>(t))
            out.push_back(w);
    return out;
}

// The last SMTP-in worker whose state reads state, or null.
SmtpInThread* workerInState(const char* state)
{
    // States are read after the group's monitor has been released, so the answer is a snapshot.
    // Callers therefore read the 354 first and send no content, which leaves the worker waiting in
    // DATA while they look for it.
    SmtpInThread* found = nullptr;
    for (SmtpInThread* w : smtpWorkers())
        if (str(w->getState()) == state)
            found = w;
    return found;
}

// Runs the same message twice, first with a queue that fails and then with a working one, to show
// that the error costs one session and nothing more.
TEST_F(ReceptionTest, AnErrorInASessionIsAnsweredAndEndsOnlyThatSession)
{
    const std::string message = "MAIL FROM:<a@x.test>\r\nRCPT TO:<c@ok.test>\r\nDATA\r\nSubject: s\r\n\r\nbody\r\n.\r\n";
    const std::string ok = "250 2.1.0 MAIL ok\r\n250 2.1.5 <c@ok.test> ok\r\n354 send message\r\n";
    {
        // The fault lasts as long as this object. The block also covers settle, so the failing
        // session is over before normal queues return.
        FaultyQueueFactory faulty("ok.test");
        // Set to true to give the connection the longer wait for its close.
        bool closed = true;
        std::string reply = ok + "451 4.3.0 local error in processing\r\n";
        // Asking for one byte more than the reply keeps reading until the server closes, so stray
        // output after the 451 would be noticed.
        EXPECT_EQ(reply, exchange(message, reply.size() + 1, &closed));
        EXPECT_TRUE(closed);
        ASSERT_TRUE(stack.settle());
    }
    bool logged = false;
    // Both fragments have to be in the same line: the entry must name the client and also the
    // cause of the error.
    for (const std::string& l : stack.log.lines())
        logged |= l.find("SMTP connection from 127.0.0.1 ended by an unexpected error: ") != std::string::npos &&
                  l.find("queue of ok.test") != std::string::npos;
    EXPECT_TRUE(logged);
    // A message answered with 451 must leave nothing behind, or the client's retry would deliver
    // it twice.
    EXPECT_TRUE(stack.takeQueued("ok.test").empty());
    // The same pool serves the next session.
    std::string reply = ok + "250 2.6.0 message received\r\n";
    EXPECT_EQ(reply, exchange(message, reply.size()));
    EXPECT_EQ(std::vector<std::string>{"c@ok.test"}, stack.takeQueued("ok.test"));
}

// Stops a session in the middle of DATA and uses that fixed point to check the worker's state
// text, the connection counters and interruption by client address.
TEST_F(ReceptionTest, WorkerStateAndInterruptionByAddress)
{
    Client c(stack.port);
    ASSERT_EQ(kGreeting, c.line());
    c.send("MAIL FROM:<a@x.test>\r\nRCPT TO:<c@ok.test>\r\nDATA\r\n");
    ASSERT_EQ("250 2.1.0 MAIL ok\r\n250 2.1.5 <c@ok.test> ok\r\n354 send message\r\n", c.receive(61));
    // The state text joins the current command and the client's address.
    SmtpInThread* serving = workerInState("DATA 127.0.0.1");
    ASSERT_NE(nullptr, serving);

    String limits;
    DebugCmd* show = DebugCmd::Find(SSTR("show-smtp-in-limits"));
    ASSERT_NE(nullptr, show);
    ASSERT_TRUE(show->Execute(limits, ArgList()));
    // A find result of 0 means that the output begins with this text.
    EXPECT_EQ(0u, str(limits).find("totalResources=")) << str(limits);
    EXPECT_NE(std::string::npos, str(limits).find("\"\" inUse=1 maximum=unlimited reserved=0\n")) << str(limits);

    EXPECT_FALSE(serving->interruptIfMatching(SSTR("not an address")));
    EXPECT_FALSE(serving->interruptIfMatching(SSTR("10.0.0.0/8")));
    EXPECT_TRUE(serving->interruptIfMatching(SSTR("127.0.0.0/8")));
    EXPECT_TRUE(c.endsWithin(5000));
    ASSERT_TRUE(stack.settle());
    // The worker object is still there after its session and waits for the next one, which is why
    // its state can be read here.
    EXPECT_EQ("Recycled", str(serving->getState()));
    EXPECT_FALSE(serving->interruptIfMatching(SSTR("127.0.0.1"))) << "an idle worker matches nothing";
    EXPECT_EQ(0, SmtpInLimits::getInstance()->getInUse(SSTR(""))) << "the slot came back";
    // The session ended before any content arrived, so the accepted RCPT leaves no entry.
    EXPECT_TRUE(stack.takeQueued("ok.test").empty());
}

// Every check needs the resolver, which this stack does not run: switched
// on, the gap is named once in the log and the message goes through without
// a header.
TEST(ReceptionChecks, ChecksWithoutTheirServiceAreReportedOnce)
{
    Stack stack("<source 127.0.0.1>\ncheck-mfrom-inbound yes\ncheck-domainkeys-inbound yes\n"
                "check-dkim-inbound yes\ncheck-pra-inbound yes\n</source>\n");
    // Two messages are needed: with a single one, a notice logged per message would look the same
    // as a notice logged once.
    for (int i = 0; i < 2; ++i) {
        Client c(stack.port);
        ASSERT_EQ(kGreeting, c.line());
        c.send("MAIL FROM:<a@x.test>\r\nRCPT TO:<c@ok.test>\r\nDATA\r\nSubject: s\r\n\r\nb\r\n.\r\n");
        // 91 is the length of all four replies: 19 + 26 + 18 + 28 bytes.
        EXPECT_EQ("250 2.1.0 MAIL ok\r\n250 2.1.5 <c@ok.test> ok\r\n354 send message\r\n"
                  "250 2.6.0 message received\r\n",
                  c.receive(91));
    }
    std::vector<std::string> content;
    EXPECT_EQ(2u, stack.takeQueued("ok.test", &content).size());
    for (const std::string& m : content)
        EXPECT_EQ(std::string::npos, m.find("Authentication-Results")) << m;
    std::vector<std::string> lines = stack.log.lines();
    int n = 0;
    // The comparison adds 1 for each line that holds the notice and 0 for the others.
    for (const std::string& l : lines)
        n += l.find("Message authentication checks requested but no resolver is running") != std::string::npos;
    EXPECT_EQ(1, n);
}

// With log-commands on the command trace carries the worker's prefix and
// never the secrets of an AUTH exchange.
TEST(ReceptionTraces, CommandTraceHidesCredentials)
{
    // Needs its own stack because log-commands is not part of kSource.
    Stack stack(std::string("<source 127.0.0.1>\nlog-commands yes\nallow-unencrypted-plain-auth yes\n</source>\n") +
                "<smtp-user bob>\npassword s3cret\n</smtp-user>\n");
    Client c(stack.port);
    ASSERT_EQ(kGreeting, c.line());
    // The initial response is NUL "bob" NUL "s3cret".
    c.send("AUTH PLAIN AGJvYgBzM2NyZXQ=\r\n");
    EXPECT_EQ("235 2.7.0 authentication succeeded\r\n", c.line());
    c.send("QUIT\r\n");
    EXPECT_EQ("221 2.0.0 mx.test says goodbye\r\n", c.line());
    ASSERT_TRUE(stack.settle());
    bool prefixed = false;
    for (const std::string& l : stack.log.lines()) {
        // The base64 is searched without its trailing "=", so it is found whether or not the
        // padding was logged.
        EXPECT_EQ(std::string::npos, l.find("AGJvYgBzM2NyZXQ")) << l;
        EXPECT_EQ(std::string::npos, l.find("s3cret")) << l;
        // The command name must still be in the trace: hiding the secret by dropping the whole
        // line would fail here.
        prefixed |= l.find("(in ") != std::string::npos && l.find("AUTH PLAIN") != std::string::npos;
    }
    EXPECT_TRUE(prefixed);
}

// An interrupt while interruption is withheld waits: the message is still
// received and acknowledged, and the session ends right after.
TEST_F(ReceptionTest, AWithheldInterruptTakesEffectAfterTheAcknowledgement)
{
    Client c(stack.port);
    ASSERT_EQ(kGreeting, c.line());
    c.send("MAIL FROM:<a@x.test>\r\nRCPT TO:<c@ok.test>\r\nDATA\r\n");
    ASSERT_EQ("250 2.1.0 MAIL ok\r\n250 2.1.5 <c@ok.test> ok\r\n354 send message\r\n", c.receive(61));
    SmtpInThread* serving = workerInState("DATA 127.0.0.1");
    ASSERT_NE(nullptr, serving);
    // Called from the test thread while the worker waits for message content, so the interrupt
    // that follows meets a session that is withholding it.
    serving->allowInterruption(false);
    // True says that the address matched and the interrupt was registered, not that the session
    // has ended.
    EXPECT_TRUE(serving->interruptIfMatching(SSTR("127.0.0.1")));
    c.send("Subject: s\r\n\r\nbody\r\n.\r\n");
    // 28 is the exact length of this reply, so the read returns before the close is examined.
    EXPECT_EQ("250 2.6.0 message received\r\n", c.receive(28));
    EXPECT_TRUE(c.endsWithin(5000)) << "the interrupt ended the session after the reply";
    ASSERT_TRUE(stack.settle());
    // The client was told 250, so the message must be in the queue in spite of the interrupt.
    EXPECT_EQ(std::vector<std::string>{"c@ok.test"}, stack.takeQueued("ok.test"));
}

// The pause after a failed AUTH holds only that session: another client is
// served meanwhile, and an interrupt (as a stop or a disconnect by address
// sends) ends the pause at once, before any reply.
TEST(ReceptionAuth, ThePauseAfterAFailureHoldsOnlyItsSessionAndEndsAtAnInterrupt)
{
    Stack stack(kSource);
    Client guesser(stack.port);
    ASSERT_EQ(kGreeting, guesser.line());
    guesser.send("AUTH PLAIN AGJvYgB3cm9uZw==\r\n");  // NUL bob NUL wrong
    auto start = Clock::now();
    // Polls the log for up to five seconds. The failure is logged before the refusal is sent, so
    // once the line is there the guesser is in its pause.
    while (!contains(stack.log.lines(), "Authentication failed for user \"bob\" from 127.0.0.1") &&
           Clock::now() - start < std::chrono::seconds(5))
        ::usleep(10000);
    Client other(stack.port, "127.0.0.2");
    ASSERT_EQ(kGreeting, other.line());
    other.send("NOOP\r\n");
    EXPECT_EQ("250 2.0.0 NOOP ok\r\n", other.line());
    // A limit of 0 only looks at what has already arrived; a 535 here would mean that the pause
    // was over.
    EXPECT_EQ("", guesser.receiveOnce(0)) << "the guesser is still in its pause";
    for (SmtpInThread* w : smtpWorkers())
        w->interruptIfMatching(SSTR("127.0.0.1"));
    // Nothing may come before the close, not even the 535 that would have followed the pause.
    EXPECT_EQ("", guesser.receive(100));
    EXPECT_TRUE(guesser.closed);
}

// A worker that served failures starts its next connection with none.
TEST(ReceptionAuth, FailuresAreCountedPerConnection)
{
    // With a pool of one, the second connection has to be served by the worker that saw the
    // failures.
    Stack stack(kSource, 1);
    const std::string wrong = "AUTH PLAIN AGJvYgB3cm9uZw==\r\n";
    const std::string refused = "535 5.7.8 credentials invalid\r\n";
    {
        Client c(stack.port);
        ASSERT_EQ(kGreeting, c.line());
        c.send(wrong + wrong + "QUIT\r\n");
        const std::string replies = refused + refused + "221 2.0.0 mx.test says goodbye\r\n";
        EXPECT_EQ(replies, c.receive(replies.size()));
    }
    // The single worker must be free again before the next client connects.
    ASSERT_TRUE(stack.settle());
    Client c(stack.port);
    ASSERT_EQ(kGreeting, c.line());
    // For the worker this is the third wrong password, for the connection the first. The correct
    // one behind it must still be accepted.
    c.send(wrong + "AUTH PLAIN AGJvYgBzM2NyZXQ=\r\n");
    const std::string replies = refused + "235 2.7.0 authentication succeeded\r\n";
    EXPECT_EQ(replies, c.receive(replies.size()));
}

// One open session uses up a pool of one, so the next client must be turned away with a 421 and a
// close, without hanging.
TEST(ReceptionSlots, OutOfConnectionSlots)
{
    Stack stack(kSource, 1, false);
    Client first(stack.port);
    ASSERT_EQ(kGreeting, first.line());
    Client second(stack.port);
    // Asks for more than the refusal holds, so reading continues up to the close.
    EXPECT_EQ("421 mx.test out of connection slots\r\n", second.receive(100));
    EXPECT_TRUE(second.closed || second.endsWithin(2000));
    // The entry names the listener's address and port, not those of the client.
    EXPECT_TRUE(contains(stack.log.lines(),
                         "Unable to handle incoming SMTP connection to 127.0.0.1:" + std::to_string(stack.port) +
                             ": out of connection slots"));
}

// One client address without relaying rights and without a source group
// holds at most half of total-max-smtp-in; beyond that it gets the answer of
// a full pool. Injectors, the sources of a source group and other addresses
// are not held back, and every ended session gives its place back.
TEST(ReceptionSlots, OneClientAddressHoldsAtMostHalfOfTheConnections)
{
    Stack stack(std::string(kSource) + "total-max-smtp-in 4\n"
                "<source 127.0.0.3>\nalways-allow-relaying yes\n</source>\n"
                "<source-group wide>\nmax-smtp-in 10\n</source-group>\n"
                "<source 127.0.0.4>\nsource-group wide\n</source>\n",
                12);
    const std::string refusal = "421 mx.test out of connection slots\r\n";
    std::vector<std::unique_ptr<Client>> held;
    // The worker drops its place once it is done, just after the close.
    auto countDrops = [&](int to) {
        // Waits at most 500 times 10 ms, five seconds, for the count to fall.
        for (int i = 0; i < 500 && SmtpListenerThread::clients()->count(IpAddress(SSTR("127.0.0.2"))) > to; ++i)
            ::usleep(10000);
        // Reads the count again and asks for equality, so a place given back twice fails as well
        // as one never given back.
        return SmtpListenerThread::clients()->count(IpAddress(SSTR("127.0.0.2"))) == to;
    };
    auto greeted = [&](const char* from) {
        // Stored before the greeting is read, so an accepted connection stays open and keeps its
        // place after the lambda returns.
        held.push_back(std::make_unique<Client>(stack.port, from));
        return held.back()->line() == kGreeting;
    };
    EXPECT_TRUE(greeted("127.0.0.2"));
    EXPECT_TRUE(greeted("127.0.0.2"));
    {
        Client third(stack.port, "127.0.0.2");
        EXPECT_EQ(refusal, third.receive(100));
        EXPECT_TRUE(third.closed || third.endsWithin(2000));
    }
    EXPECT_TRUE(contains(stack.log.lines(), "Unable to handle incoming SMTP connection to 127.0.0.1:" +
                                                std::to_string(stack.port) + ": out of connection slots"));
    // Still 2: the refused connection must not have taken a place, nor given one back.
    EXPECT_EQ(2, SmtpListenerThread::clients()->count(IpAddress(SSTR("127.0.0.2"))));
    // Another address, the injector and the source group's members.
    EXPECT_TRUE(greeted("127.0.0.1"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(greeted("127.0.0.3")) << i;
        EXPECT_TRUE(greeted("127.0.0.4")) << i;
    }
    // Sessions that are not held back are not counted at all, even with three of them open.
    EXPECT_EQ(0, SmtpListenerThread::clients()->count(IpAddress(SSTR("127.0.0.3"))));
    // Sessions that end by QUIT, by a line too long and by the client's
    // close each give their place back.
    held[0]->send("QUIT\r\n");
    EXPECT_TRUE(held[0]->endsWithin(5000));
    // The count goes from 2 to 1 here, and the new session on the next line brings it back to 2
    // and proves that the place can be used again.
    EXPECT_TRUE(countDrops(1));
    EXPECT_TRUE(greeted("127.0.0.2"));
    // 9000 bytes without a line end make the server close the connection itself, the second way
    // for a session to end.
    held[1]->send(std::string(9000, 'x'));
    EXPECT_TRUE(held[1]->endsWithin(5000));
    EXPECT_TRUE(countDrops(1));
    EXPECT_TRUE(greeted("127.0.0.2"));
    // Destroying the clients closes the remaining connections from their side, without a QUIT.
    held.clear();
    ASSERT_TRUE(stack.settle());
    EXPECT_TRUE(countDrops(0));
    EXPECT_EQ(0, SmtpListenerThread::clients()->count(IpAddress(SSTR("127.0.0.1"))));
}

}  // namespace
