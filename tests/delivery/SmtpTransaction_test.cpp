// The SMTP client's mail transaction against smtp-sink, aiosmtpd and
// scripted peers: parameters, pipelining, DATA and BDAT, reply judgement.
#include <gtest/gtest.h>

#include <algorithm>

#include "delivery/SMTPEmailSender.h"
#include "delivery/SmtpClientPeers.h"
#include "delivery/SmtpOutcomeExceptions.h"

using namespace smtpclient;

namespace {

// The lines of a smtp-sink dump that begin with prefix.
std::vector<std::string> dumpLines(const std::string& dump, const std::string& prefix)
{
    // The prefix is cut off and the order of the dump is kept, so a result compares directly with
    // the expected parameter text.
    std::vector<std::string> found;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line.substr(prefix.size()));
    return found;
}

// The notify bits of a recipient: NOTIFY given with these conditions.
int notify(int bits) { return OutboundEmail::NotifyGiven | bits; }

TEST(SmtpTransactionTest, ParametersInOrderAgainstSmtpSink)
{
    SinkPeer sink({});
    Client c;
    c.connect(sink.port());
    // The check for a single write further down makes sense only on a pipelining connection, so
    // the test stops here without one.
    ASSERT_TRUE(c.sender.isPipelining());

    Ptr<RecordingEmail> m = email({"a@y.example", "b@y.example", "c@y.example", "d@y.example"});
    // These values come out as BODY=8BITMIME, RET=HDRS and ENVID=id+2B1 in the dump. The envelope
    // id is already in xtext and must not be encoded a second time.
    m->bodyType = 1;
    m->returnType = 0x81;
    m->envid = "id+2B1";
    m->rcpts[0].notify = notify(OutboundEmail::NotifyFailure | OutboundEmail::NotifyDelay);
    m->rcpts[0].orcpt = "rfc822;a@y.example";
    // NOTIFY given with no condition is a request of its own and is sent as NOTIFY=NEVER, unlike
    // the next recipient, where nothing was given.
    m->rcpts[1].notify = notify(0);
    m->rcpts[2].notify = OutboundEmail::NotifyFailure;   // not given: no NOTIFY
    m->rcpts[3].notify = notify(OutboundEmail::NotifySuccess | OutboundEmail::NotifyFailure | OutboundEmail::NotifyDelay);
    c.sender.send(m);
    EXPECT_EQ(0u, m->deliveryType.rfind("relayed 02000000 smtp;250 2.0.0 Ok", 0)) << m->deliveryType;
    EXPECT_EQ((std::vector<std::string>{"ack", "ack", "ack", "ack"}), m->outcome);

    // A second message on the same connection, 7bit without DSN requests.
    Ptr<RecordingEmail> second = email({"e@y.example"});
    c.sender.send(second);
    c.sender.close();

    std::vector<std::string> dumps = sink.dumps(2);
    ASSERT_EQ(2u, dumps.size());
    // The test does not rely on the order of the dumps: the first message is the one with four
    // recipients.
    std::string first = dumpLines(dumps[0], "X-Rcpt-Args: ").size() == 4 ? dumps[0] : dumps[1];
    std::string other = first == dumps[0] ? dumps[1] : dumps[0];
    EXPECT_EQ((std::vector<std::string>{"<s@x.example> BODY=8BITMIME RET=HDRS ENVID=id+2B1"}),
              dumpLines(first, "X-Mail-Args: "));
    // The expected text fixes the order as well: ORCPT before NOTIFY, and the conditions as
    // SUCCESS, FAILURE, DELAY.
    EXPECT_EQ((std::vector<std::string>{"<a@y.example> ORCPT=rfc822;a@y.example NOTIFY=FAILURE,DELAY",
                                        "<b@y.example> NOTIFY=NEVER", "<c@y.example>",
                                        "<d@y.example> NOTIFY=SUCCESS,FAILURE,DELAY"}),
              dumpLines(first, "X-Rcpt-Args: "));
    EXPECT_EQ((std::vector<std::string>{"<s@x.example> BODY=7BIT"}), dumpLines(other, "X-Mail-Args: "));

    // MAIL, every RCPT and DATA left in one write.
    size_t batch = 0;
    // Adds up the bytes sent up to the first DATA. Each record loses its four-character "<<< " and
    // gains the CR LF of the wire, so "<<< DATA" counts as 8 - 4 + 2 = 6.
    for (const std::string& r : c.commands->records) {
        if (r.rfind("<<< ", 0) == 0)
            batch += r.size() - 4 + 2;
        if (r == "<<< DATA")
            break;
    }
    size_t ehlo = std::string("EHLO client.test\r\n").size();
    // The sum includes the EHLO line, which went out earlier in a write of its own; its 18 bytes
    // are taken off again.
    std::string record = "<<< wr " + std::to_string(batch - ehlo) + "\n";
    bool oneWrite = false;
    // The byte count alone could match another write, so the record must also contain the first
    // sixteen characters of the MAIL command.
    for (const std::string& r : c.data->records)
        oneWrite |= r.rfind(record, 0) == 0 && r.find("MAIL FROM:<s@x.e") != std::string::npos;
    EXPECT_TRUE(oneWrite) << record << c.data->joined();

    SmtpSinkAcctInfo* info = m->sinkInfo();
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(static_cast<int>(m->content.size()), info->getMessageSize());
    // The DSN parameters sent above leave no mark in the used bits, while the offered bits do show
    // DSN.
    EXPECT_EQ(0u, info->getEsmtpUsed());
    EXPECT_TRUE(info->getEsmtpOffered() & Esmtp::Dsn);
}

TEST(SmtpTransactionTest, AuthenticatedMailCarriesAuthParameterLast)
{
    // The peer does not offer PIPELINING, so the script can answer line by line: EHLO, AUTH PLAIN,
    // the response to the empty challenge, MAIL, RCPT and DATA.
    ScriptPeer peer([](ScriptPeer::Conn& c) {
        c.send("220 peer\r\n");
        c.line();
        c.send("250-peer\r\n250-8BITMIME\r\n250-DSN\r\n250-SUBMITTER\r\n250 AUTH PLAIN\r\n");
        c.line();
        c.send("334 \r\n");
        c.line();
        c.send("235 2.7.0 ok\r\n");
        c.line();
        c.send("250 ok\r\n");
        c.line();
        c.send("250 ok\r\n");
        c.line();
        c.send("354 go\r\n");
        c.until(".");
        c.send("250 ok\r\n");
        c.until("QUIT");
        c.send("221 bye\r\n");
    });
    Client c;
    c.sender.setUseUnencryptedPlainAuth(true);
    c.sender.setCredentials(SSTR("u"), SSTR("p"));
    c.connect(peer.port());
    Ptr<RecordingEmail> m = email({"a@y"});
    m->bodyType = 1;
    m->returnType = 0x81;
    m->envid = "id+2B1";
    // The "=" and the blank would break the parameter syntax, so they must go out as xtext: "b=c
    // d" becomes "b+3Dc+20d". The envelope id above already has that form and stays as it is.
    m->pra = "b=c d@x.example";
    c.sender.send(m);
    c.sender.close();
    peer.join();
    // Index 3 is the MAIL command, after EHLO, AUTH PLAIN and the response. AUTH=<> appears
    // because the session is logged in, and it stands behind the DSN parameters.
    EXPECT_EQ("MAIL FROM:<s@x.example> BODY=8BITMIME RET=HDRS ENVID=id+2B1 AUTH=<> SUBMITTER=b+3Dc+20d@x.example",
              peer.seen.at(3));
    EXPECT_EQ(Esmtp::Auth | Esmtp::AuthPlain, m->sinkInfo()->getEsmtpUsed());
}

TEST(SmtpTransactionTest, ServersWithoutExtensionsGetNoParameters)
{
    // No pipelining, 8BITMIME, enhanced codes or DSN; and no ESMTP at all.
    for (std::vector<std::string> switches : {std::vector<std::string>{"-p", "-8", "-E", "-N"},
                                              std::vector<std::string>{"-e"}}) {
        SinkPeer sink(switches);
        Client c;
        c.connect(sink.port());
        EXPECT_FALSE(c.sender.isPipelining());
        // With "-e" the client has to fall back to HELO, and the extension set stays empty.
        if (switches[0] == "-e") {
            EXPECT_EQ(0u, c.sender.getEsmtp());
            EXPECT_EQ(1, c.commands->count("<<< HELO client.test"));
        }
        // The message asks for 8-bit transport, a return type, an envelope id and a success
        // notice. None of this may reach a server that did not offer it, and the message must
        // still be delivered.
        Ptr<RecordingEmail> m = email({"a@y.example"});
        m->bodyType = 1;
        m->returnType = 0x80;
        m->envid = "e1";
        m->rcpts[0].notify = notify(OutboundEmail::NotifySuccess);
        c.sender.send(m);
        c.sender.close();
        EXPECT_EQ("ack", m->outcome[0]);
        std::vector<std::string> dumps = sink.dumps(1);
        ASSERT_EQ(1u, dumps.size());
        EXPECT_EQ((std::vector<std::string>{"<s@x.example>"}), dumpLines(dumps[0], "X-Mail-Args: "));
        EXPECT_EQ((std::vector<std::string>{"<a@y.example>"}), dumpLines(dumps[0], "X-Rcpt-Args: "));
        // Each command waited for its reply.
        std::vector<std::string>& r = c.commands->records;
        // The record right after MAIL must be the server's 250. If RCPT had been sent without
        // waiting, it would stand there instead.
        auto mail = std::find_if(r.begin(), r.end(), [](const std::string& s) { return s.rfind("<<< MAIL", 0) == 0; });
        ASSERT_NE(r.end(), mail);
        EXPECT_EQ(0u, (mail + 1)->rfind(">>> 250", 0));
    }
}

TEST(SmtpTransactionTest, DotStuffingRoundTripsByteExact)
{
    PythonPeer peer({});
    // Five lines begin with a dot, among them lone dots that would end the message early if sent
    // as they are. The 1057 bytes become 1062 on the wire, one added dot for each such line; the
    // dot inside "mid.dle" needs none.
    std::string content = "Subject: dots\r\n\r\n.\r\n..\r\n.leading\r\nmid.dle\r\n.\r\n" + std::string(990, 'x') +
                          "\r\n\xE9\xFC 8bit\r\n..\r\nlast\r\n";
    Client c;
    c.connect(peer.port());
    // Small pieces separate a line end from the dot behind it, so the sender has to remember
    // across pieces that it is at the start of a line. The last size exceeds the whole content.
    for (size_t piece : {size_t(1), size_t(7), size_t(100000)}) {
        Ptr<RecordingEmail> m = email({"a@y.example"}, content);
        m->piece = piece;
        c.sender.send(m);
        EXPECT_EQ("ack", m->outcome[0]);
        // The reported size is that of the content, without the dots added for transport.
        EXPECT_EQ(static_cast<int>(content.size()), m->sinkInfo()->getMessageSize());
    }
    c.sender.close();
    std::vector<std::string> stored = peer.dir.files(".eml");
    ASSERT_EQ(3u, stored.size());
    for (const std::string& f : stored)
        EXPECT_EQ(content, readFile(f));
}

// A pipelining server that reads the whole batch before it answers.
std::function<void(ScriptPeer::Conn&)> pipeliner(std::string ehlo, int rcpts, std::string replies,
                                                 std::string afterData = "")
{
    // Everything is captured by copy, since the script runs after pipeliner() has returned. An
    // empty afterData ends the script right after the replies, for tests in which no content may
    // follow.
    return [=](ScriptPeer::Conn& c) {
        c.send("220 peer\r\n");
        c.line();
        c.send(ehlo);
        c.line();   // MAIL
        for (int i = 0; i < rcpts; ++i)
            c.line();
        // The caller's recipient count must match the message; otherwise this line is not DATA and
        // the script stops without having answered anything.
        if (c.line() != "DATA")
            return;
        c.send(replies);
        if (afterData.empty())
            return;
        c.until(".");
        c.send(afterData);
        c.until("QUIT");
        c.send("221 bye\r\n");
    };
}

TEST(SmtpTransactionTest, PipelinedRepliesAreJudgedInOrder)
{
    std::string ehlo = "250-peer\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250 DSN\r\n";
    // The first reply belongs to MAIL, the next six to the recipients in order, and 354 to DATA.
    // The 550 with a hyphen is the first line of a two-line reply and counts once.
    ScriptPeer peer(pipeliner(ehlo, 6,
                              "250 2.1.0 ok\r\n250 2.1.5 ok\r\n450 4.2.1 busy\r\n552 too big\r\n"
                              "553 5.1.3 bad syntax\r\n553 no such\r\n550-5.1.1 gone\r\n550 5.1.1 really\r\n"
                              "354 go\r\n",
                              "250 2.0.0 queued\r\n"));
    Client c;
    c.connect(peer.port());
    Ptr<RecordingEmail> m = email({"a@y", "b@y", "c@y", "d@y", "e@y", "f@y"});
    c.sender.send(m);
    c.sender.close();
    // An enhanced code in the reply decides the status, as 450 4.2.1 gives 04020100. Without one
    // the reply code does: 552 becomes 5.2.2 and 553 becomes 5.1.1. The two-line reply is joined,
    // with its code kept once.
    EXPECT_EQ((std::vector<std::string>{"ack", "nak 04020100 smtp;450 4.2.1 busy", "nak 05020200 smtp;552 too big",
                                        "nak 05010300 smtp;553 5.1.3 bad syntax", "nak 05010100 smtp;553 no such",
                                        "nak 05010100 smtp;550 5.1.1 gone really"}),
              m->outcome);
    EXPECT_EQ("relayed 02000000 smtp;250 2.0.0 queued", m->deliveryType);
    // One accepted recipient is enough for the message to go out; the five refusals stay with
    // their recipients.
    EXPECT_FALSE(m->failed());
}

TEST(SmtpTransactionTest, OnlyA3xxReplyToDataLetsTheContentGo)
{
    // A reply too many (the second answer to an earlier dot) shifts every
    // later one: MAIL gets it, RCPT the reply to MAIL, DATA the reply to RCPT.
    std::vector<std::string> seen;
    ScriptPeer peer([&seen](ScriptPeer::Conn& c) {
        pipeliner("250-peer\r\n250 PIPELINING\r\n", 1,
                  "250 2.0.0 queued two\r\n250 2.1.0 ok\r\n250 2.1.5 ok\r\n354 go\r\n")(c);
        // Reading on to the end of the connection would catch content sent after DATA, which the
        // final check of the last line depends on.
        while (!c.eof())
            c.line();
        seen = c.lines;
    });
    Client c;
    c.connect(peer.port());
    Ptr<RecordingEmail> m = email({"a@y"});
    try {
        c.sender.send(m);
        ADD_FAILURE() << "sent";
    } catch (const SMTPProtocolException& e) {
        // Counted through: MAIL takes "queued two", RCPT takes 2.1.0 and DATA takes 2.1.5. A 250
        // is a success code, but only a 3xx invites content, so send() must stop here.
        EXPECT_EQ("Unexpected reply code to DATA command", str(e.getDescription()));
        EXPECT_EQ("250 2.1.5 ok", str(e.getReplyLine()));
    }
    EXPECT_TRUE(m->aborted);
    EXPECT_EQ("", m->deliveryType);
    EXPECT_FALSE(c.sender.isConnected());
    // seen is written by the peer's script, so it is read only once that has finished.
    peer.join();
    // Nothing after DATA: the connection ended without content.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ("DATA", seen.back());
}

// Content that cannot be made after every RCPT was accepted: no recipient
// may count as accepted, and the connection ends.
// The message fails for this attempt with the error's text (a transient
// failure, under the queue's bounce-after); no recipient counts as accepted.
TEST(SmtpTransactionTest, AFailureWhileTheContentIsMadeFailsTheMessageForNow)
{
    SinkPeer sink({});
    Client c;
    c.connect(sink.port());
    Ptr<RecordingEmail> m = email({"a@y.example", "b@y.example"});
    m->content = std::string(5000, 'x') + "\r\n";
    // Content production fails after the recipients were accepted, so the acceptances already
    // received must not be reported.
    m->failContent = true;
    EXPECT_THROW(c.sender.send(m), RuntimeException);
    // The message is failed rather than aborted: each recipient gets an outcome, the transient
    // 4.3.0 with the error's text.
    EXPECT_FALSE(m->aborted);
    EXPECT_TRUE(m->deliveryFailed);
    for (const std::string& o : m->outcome)
        EXPECT_EQ("fail 04030000 x-orvn;content failed", o);
    EXPECT_EQ(0, m->getSuccRcptsCount());
    EXPECT_EQ("", m->deliveryType);
    // The server is still waiting for content at this point. A final dot would make it accept a
    // truncated message, so the connection has to be given up.
    EXPECT_FALSE(c.sender.isConnected());
}

// What the server sends after the reply that ends a message, when no reply
// is awaited, shows the session out of step.
TEST(SmtpTransactionTest, AReplyAfterTheEndOfAMessageIsOutOfStep)
{
    struct Case {
        bool chunking;
        std::string extra;     // sent with the reply that ends the message
        const char* stray;     // the reply line reported, or none
    } cases[] = {
        {false, "", nullptr},
        {false, "250 2.0.0 queued two\r\n", "250 2.0.0 queued two"},
        {false, "250 2.0.0 que", ""},   // the start of a line
        {true, "", nullptr},
        {true, "250 2.0.0 queued two\r\n", "250 2.0.0 queued two"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE((k.chunking ? "BDAT " : "DATA ") + k.extra);
        std::string extra = k.extra;
        bool chunking = k.chunking;
        ScriptPeer peer([extra, chunking](ScriptPeer::Conn& c) {
            if (chunking) {
                // The size follows "BDAT ", which is five characters long, and stoul stops at the
                // blank before LAST. Reading exactly that many bytes leaves the script at the end
                // of the content.
                std::string command = c.upToFirstChunk();
                c.bytes(std::stoul(command.substr(5)));
            } else {
                c.upToFinalDot();
            }
            // The reply and the extra text go out in one send, so that the stray part is already
            // on its way when the client reads the real reply.
            c.send("250 2.0.0 queued one\r\n" + extra);
            c.until("QUIT");
            c.send("221 bye\r\n");
        });
        Client c;
        c.connect(peer.port());
        Ptr<RecordingEmail> m = email({"a@y"});
        c.sender.send(m);
        // The stray text does not spoil the message that was just accepted: send() succeeds, and
        // only checkInStep() reports the mismatch.
        EXPECT_EQ(0u, m->deliveryType.rfind("relayed 02000000 smtp;250 2.0.0 queued one", 0)) << m->deliveryType;
        if (!k.stray) {
            EXPECT_NO_THROW(c.sender.checkInStep());
        } else {
            try {
                c.sender.checkInStep();
                ADD_FAILURE() << "in step";
            } catch (const SMTPProtocolException& e) {
                EXPECT_EQ("Reply received while none was awaited", str(e.getDescription()));
                // A partial line is enough to be out of step, but it has no complete reply to
                // show, so the reported line is empty.
                EXPECT_EQ(k.stray, str(e.getReplyLine()));
            }
        }
        c.sender.close();
        peer.join();
    }
}

TEST(SmtpTransactionTest, ContentWithoutALineEndGetsOneBeforeTheDot)
{
    for (std::string end : {"", "\r"}) {
        ScriptPeer peer([](ScriptPeer::Conn& c) {
            c.upToFinalDot();
            c.send("250 2.0.0 queued\r\n");
            c.until("QUIT");
            c.send("221 bye\r\n");
        });
        Client c;
        c.connect(peer.port());
        // If the final dot did not stand on a line of its own, the server would not answer. This
        // limit makes the test fail by timeout instead of hanging.
        c.sender.setDataTerminationTimeout(2000);
        Ptr<RecordingEmail> m = email({"a@y"}, "Subject: t\r\n\r\nlast" + end);
        c.sender.send(m);
        c.sender.close();
        peer.join();
        EXPECT_EQ("relayed 02000000 smtp;250 2.0.0 queued notify", m->deliveryType);
        auto data = std::find(peer.seen.begin(), peer.seen.end(), "DATA");
        ASSERT_NE(peer.seen.end(), data);
        // Both endings must look the same to the server: "last" as a finished line, then the dot,
        // with no empty line added between them.
        EXPECT_EQ((std::vector<std::string>{"Subject: t", "", "last", ".", "QUIT"}),
                  std::vector<std::string>(data + 1, peer.seen.end()));
    }
}

TEST(SmtpTransactionTest, FailedMailAndRset)
{
    // Without pipelining a refused MAIL sends nothing more; the next
    // message starts with RSET.
    SinkPeer sink({"-r", "MAIL"});
    Client c;
    c.connect(sink.port());
    Ptr<RecordingEmail> first = email({"a@y", "b@y"});
    c.sender.send(first);
    // The refusal of MAIL is passed on to the recipients, though no RCPT was sent for them.
    EXPECT_EQ("fail 04030000 smtp;450 4.3.0 Error: command failed", first->outcome[0]);
    EXPECT_TRUE(first->failed());
    // -1 marks that no content was transferred, as distinct from a message of size 0.
    EXPECT_EQ(-1, first->sinkInfo()->getMessageSize());
    EXPECT_EQ(0, c.commands->count("<<< RCPT"));
    // The failed transaction is cleared when the next message begins, not when the first one ends,
    // so the RSET shows up only after this call.
    c.sender.send(email({"c@y"}));
    EXPECT_EQ(1, c.commands->count("<<< RSET"));
    c.sender.close();

    // A refused RSET ends the connection.
    ScriptPeer peer([](ScriptPeer::Conn& conn) {
        // After the greeting and EHLO the script refuses MAIL with 550 and then the RSET of the
        // second message with 500. The last line() waits for the client to drop the connection.
        conn.send("220 peer\r\n");
        conn.line();
        conn.send("250 peer\r\n");
        conn.line();
        conn.send("550 no\r\n");
        conn.line();
        conn.send("500 what\r\n");
        conn.line();
    });
    Client d;
    d.connect(peer.port());
    // A refused MAIL is an outcome of the message and not an exception, so this call returns and
    // the connection stays open for the next one.
    d.sender.send(email({"a@y"}));
    Ptr<RecordingEmail> next = email({"a@y"});
    try {
        d.sender.send(next);
        ADD_FAILURE() << "sent";
    } catch (const SMTPProtocolException& e) {
        EXPECT_EQ("Unexpected reply code to RSET command", str(e.getDescription()));
    }
    EXPECT_TRUE(next->aborted);
    EXPECT_FALSE(d.sender.isConnected());
}

TEST(SmtpTransactionTest, PipelinedRefusedMailStillJudgesRecipients)
{
    std::string ehlo = "250-peer\r\n250 PIPELINING\r\n";
    ScriptPeer peer([ehlo](ScriptPeer::Conn& c) {
        c.send("220 peer\r\n");
        c.line();
        c.send(ehlo);
        c.line();
        c.line();
        c.line();
        c.line();   // DATA
        // The client sent MAIL, two RCPT and DATA in one go, so four replies are due even though
        // the first already decides the message.
        c.send("550 sender refused\r\n550 no\r\n550 no\r\n503 no valid recipients\r\n");
        c.until("RSET");
        c.send("250 ok\r\n");
        c.line();
        c.line();
        c.line();   // DATA
        c.send("250 ok\r\n550 no\r\n554 no valid recipients\r\n");
        c.line();
    });
    Client c;
    c.sender.setMaxRecipientFailures(3);
    c.connect(peer.port());
    Ptr<RecordingEmail> m = email({"a@y", "b@y"});
    c.sender.send(m);
    // The refusal of the sender is reported, not the "550 no" that each recipient got after it.
    // Without an enhanced code the status is a plain 5.0.0.
    EXPECT_EQ("fail 05000000 smtp;550 sender refused", m->outcome[0]);
    Ptr<RecordingEmail> n = email({"c@y"});
    // The two refusals of the first message count: the third ends it.
    try {
        // The count runs over the connection and is not reset with a new message: 2 refusals
        // before and 1 now reach the limit of 3.
        c.sender.send(n);
        ADD_FAILURE() << "sent";
    } catch (const TooManyRecipientErrorsException& e) {
        EXPECT_EQ("Maximum of 3 recipient errors detected; disconnecting", str(e.toString()));
    }
    EXPECT_TRUE(n->aborted);
    EXPECT_FALSE(c.sender.isConnected());
}

TEST(SmtpTransactionTest, A421AtRcptEndsTheConnection)
{
    for (bool serviceUnavailable : {true, false}) {
        // The replies are for MAIL, the three recipients and DATA: the first recipient is
        // accepted, and the other two get the 421.
        ScriptPeer peer(pipeliner("250-peer\r\n250 PIPELINING\r\n", 3,
                                  "250 ok\r\n250 ok\r\n421 4.3.2 closing\r\n421 4.3.2 closing\r\n554 no\r\n"));
        Client c;
        c.sender.set421MeansServiceUnavailable(serviceUnavailable);
        c.connect(peer.port());
        Ptr<RecordingEmail> m = email({"a@y", "b@y", "c@y"});
        if (serviceUnavailable) {
            try {
                c.sender.send(m);
                ADD_FAILURE() << "sent";
            } catch (const SMTPServiceUnavailableException& e) {
                // When a 421 means that the service is unavailable, it becomes an exception for
                // the whole connection, with the status 4.3.2 taken from the reply.
                EXPECT_EQ("04030200 smtp;421 4.3.2 closing", RecordingEmail::describe("", e.getReportData()).substr(1));
            }
            // Every recipient, the accepted one too, waits for another attempt.
            EXPECT_TRUE(m->aborted);
            EXPECT_FALSE(c.sender.isConnected());
        } else {
            c.sender.send(m);
            // Otherwise the 421 becomes the outcome of the message: all three recipients fail with
            // 4.0.0, including the one accepted before it.
            EXPECT_EQ((std::vector<std::string>{"fail 04000000 smtp;421 4.3.2 closing", "fail 04000000 smtp;421 4.3.2 closing",
                                                "fail 04000000 smtp;421 4.3.2 closing"}),
                      m->outcome);
            EXPECT_FALSE(m->aborted);
            // No exception ended the connection in this mode, so the test drops it itself.
            c.sender.abortConnection();
        }
    }
}

TEST(SmtpTransactionTest, ChunksOf8192BytesWithLast)
{
    std::string received;
    std::vector<std::string> commands;
    ScriptPeer peer([&](ScriptPeer::Conn& c) {
        // The loop ends at the first line that is not a BDAT command, which is the QUIT answered
        // below.
        for (std::string command = c.upToFirstChunk(); command.rfind("BDAT ", 0) == 0; command = c.line()) {
            commands.push_back(command);
            // Chunks are counted and not ended by a dot, so the bytes are collected raw and must
            // equal the content without any dots to remove.
            received += c.bytes(std::stoul(command.substr(5)));
            c.send(command.find("LAST") != std::string::npos ? "250 2.0.0 stored\r\n" : "250 2.0.0 chunk\r\n");
        }
        c.send("221 bye\r\n");
    });
    Client c;
    c.connect(peer.port());
    std::string content;
    for (int i = 0; content.size() < 20000; ++i)
        content += "line " + std::to_string(i) + " of the body\r\n";
    // Cutting to 19998 bytes and adding CR LF gives exactly 20000 bytes that end with a line end,
    // wherever the cut falls in a line.
    content.resize(20000 - 2);
    content += "\r\n";
    Ptr<RecordingEmail> m = email({"a@y"}, content);
    c.sender.send(m);
    c.sender.close();
    peer.join();
    // The sizes add up to the content, 9000 + 9000 + 2000 = 20000, and LAST stands on the final
    // chunk alone. Both strings are filled by the peer, hence the join() before they are read.
    EXPECT_EQ((std::vector<std::string>{"BDAT 9000", "BDAT 9000", "BDAT 2000 LAST"}), commands);
    EXPECT_EQ(content, received);
    EXPECT_EQ("relayed 02000000 smtp;250 2.0.0 stored notify", m->deliveryType);
    EXPECT_EQ(20000, m->sinkInfo()->getMessageSize());
}

TEST(SmtpTransactionTest, DataTerminationTimeout)
{
    for (bool assume : {true, false}) {
        // The peer takes the whole message and then stays silent, which leaves the client unable
        // to know whether it was accepted.
        ScriptPeer quiet([](ScriptPeer::Conn& c) {
            c.upToFinalDot();
            c.line();   // no answer
        });
        Client c;
        c.sender.setAssumeDeliveryUponDataTerminationTimeout(assume);
        c.connect(quiet.port());
        c.sender.setDataTerminationTimeout(300);
        Ptr<RecordingEmail> m = email({"a@y"});
        try {
            c.sender.send(m);
            ADD_FAILURE() << "sent";
        } catch (const SMTPEmailSender::DataTerminationTimeoutException&) {
            EXPECT_TRUE(assume);
            EXPECT_EQ("relayed 02000000 x-orvn;data termination timeout notify", m->deliveryType);
            EXPECT_FALSE(m->aborted);
        } catch (const SocketTimeoutException&) {
            EXPECT_FALSE(assume);
            EXPECT_TRUE(m->aborted);
        }
        // A late reply could be taken for the answer to a later command, so the connection is not
        // kept in either mode.
        EXPECT_FALSE(c.sender.isConnected());
    }
}

TEST(SmtpTransactionTest, UnsafeEnvelopeValuesAreRefusedNotSent)
{
    SinkPeer sink({});
    Client c;
    c.connect(sink.port());

    Ptr<RecordingEmail> badFrom = email({"a@y"});
    // Sent as it stands, the ">" would close the address and turn the rest into a parameter of
    // MAIL.
    badFrom->originator = "s@x> SIZE=1";
    c.sender.send(badFrom);
    EXPECT_EQ(0u, badFrom->outcome[0].rfind("fail 05010700 x-orvn;originator refused", 0));

    Ptr<RecordingEmail> badEnvid = email({"a@y"});
    // The line break would let the rest of the id reach the server as a command of its own.
    badEnvid->envid = "id\r\nRSET";
    c.sender.send(badEnvid);
    EXPECT_EQ(0u, badEnvid->outcome[0].rfind("fail 05050400 x-orvn;envelope id refused", 0));
    // Both refusals are decided before anything is sent, so the connection stays usable for the
    // message below.
    EXPECT_EQ(0, c.commands->count("<<< MAIL"));

    Ptr<RecordingEmail> badOrcpt = email({"a@y", "b@y", "c@y"});
    // A bad value for one recipient costs only that recipient: it gets a "nak" and the others go
    // on, while a bad originator or envelope id fails the message.
    badOrcpt->rcpts[1].orcpt = "rfc822;b@y NOTIFY=NEVER";
    c.sender.send(badOrcpt);
    c.sender.close();
    EXPECT_EQ("ack", badOrcpt->outcome[0]);
    EXPECT_EQ(0u, badOrcpt->outcome[1].rfind("nak 05050400 x-orvn;ORCPT refused", 0));
    EXPECT_EQ("ack", badOrcpt->outcome[2]);
    // Of the three messages only the last reached the server, and its dump must not contain the
    // refused recipient.
    std::vector<std::string> dumps = sink.dumps(1);
    ASSERT_EQ(1u, dumps.size());
    EXPECT_EQ((std::vector<std::string>{"<a@y>", "<c@y>"}), dumpLines(dumps[0], "X-Rcpt-Args: "));
}

// A quoted local part goes out as it was received, still quoted; the guard
// holds for what is not quoted, for control bytes anywhere and for blanks in
// parameters.
TEST(SmtpTransactionTest, QuotedLocalPartsAreSentQuoted)
{
    SinkPeer sink({});
    Client c;
    c.connect(sink.port());

    // In the third address the backslash escapes the inner quote, so the quoted part stays open
    // and the blank and ">" after it are still covered.
    const std::string sent[] = {"\"a b\"@src.test", "\"a>b\"@src.test", "\"a\\\" b>\"@src.test"};
    for (const std::string& originator : sent) {
        Ptr<RecordingEmail> m = email({"\"c d\"@y.example"});
        m->originator = originator;
        m->rcpts[0].orcpt = "rfc822;\"c>d\"@y.example";
        c.sender.send(m);
        EXPECT_EQ((std::vector<std::string>{"ack"}), m->outcome) << originator;
    }
    // The quoting is followed character by character. A blank or ">" counts as unquoted before or
    // after the quotes; a quote that is not closed, as when the closing one is escaped, is
    // refused. CR, LF, tab and DEL are refused even inside quotes, and so is a backslash with
    // nothing behind it.
    const std::string refused[] = {
        "a b@src.test",           "a>b@src.test",        "\"a\" b@src.test",     "\"a b@src.test",
        "\"a\\\" b@src.test",      "\"a\r\nRSET\"@src.test", "\"a\tb\"@src.test",      "\"a\\\r\"@src.test",
        "\"a\x7f\"@src.test",     "\"a\\",
    };
    for (const std::string& originator : refused) {
        Ptr<RecordingEmail> m = email({"a@y"});
        m->originator = originator;
        c.sender.send(m);
        EXPECT_EQ(0u, m->outcome[0].rfind("fail 05010700 x-orvn;originator refused", 0)) << originator;
    }
    Ptr<RecordingEmail> blankOrcpt = email({"a@y", "b@y"});
    // Quotes do not help in a parameter: the server splits at the blank whether it is quoted or
    // not, and would read NOTIFY=NEVER as a parameter of its own.
    blankOrcpt->rcpts[1].orcpt = "rfc822;\"b NOTIFY=NEVER\"@y";
    c.sender.send(blankOrcpt);
    EXPECT_EQ(0u, blankOrcpt->outcome[1].rfind("nak 05050400 x-orvn;ORCPT refused", 0));
    // Parameters end at a blank only: ">" and a lone quote are plain xtext.
    Ptr<RecordingEmail> xtext = email({"x@y"});
    xtext->envid = "e>\"1";
    xtext->rcpts[0].orcpt = "rfc822;x>\"y@y";
    c.sender.send(xtext);
    EXPECT_EQ((std::vector<std::string>{"ack"}), xtext->outcome);
    c.sender.close();

    std::vector<std::string> mails, rcpts;
    // Five messages are expected: the three quoted originators, the one that lost its second
    // recipient, and the xtext one. The ten refused originators leave no dump.
    for (const std::string& dump : sink.dumps(5)) {
        for (const std::string& line : dumpLines(dump, "X-Mail-Args: "))
            mails.push_back(line);
        for (const std::string& line : dumpLines(dump, "X-Rcpt-Args: "))
            rcpts.push_back(line);
    }
    // Sorting makes the comparison independent of the order of the dumps, so the expected list has
    // to be kept in byte order.
    std::sort(mails.begin(), mails.end());
    EXPECT_EQ((std::vector<std::string>{"<\"a b\"@src.test> BODY=7BIT", "<\"a>b\"@src.test> BODY=7BIT",
                                        "<\"a\\\" b>\"@src.test> BODY=7BIT", "<s@x.example> BODY=7BIT",
                                        "<s@x.example> BODY=7BIT ENVID=e>\"1"}),
              mails);
    EXPECT_EQ(1, std::count(rcpts.begin(), rcpts.end(), "<x@y> ORCPT=rfc822;x>\"y@y"));
    // The same recipient was used with each of the three quoted originators, so its line must
    // appear three times with the quotes intact.
    EXPECT_EQ(3, std::count(rcpts.begin(), rcpts.end(), "<\"c d\"@y.example> ORCPT=rfc822;\"c>d\"@y.example"));
}

}  // namespace
