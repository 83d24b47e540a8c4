// The queue reader over real queues and spool files: drawing messages,
// returning unsent recipients, the missing virtual MTA, and notifications
// of refused recipients read back by python3's email package; the discard
// worker's delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "delivery/ConcreteQueueReader.h"
#include "delivery/DeliveryFixture.h"
#include "delivery/DeliveryThread.h"
#include "delivery/ReportOutboundEmail.h"
#include "runtime/TrafficStats.h"
#include "support/SourceTree.h"

namespace {

using namespace dlvfix;

// Status codes are packed one number to a byte from the top, so 0x05010100 reads as 5.1.1, which
// is the text the report tests look for; the low byte is zero here.
constexpr unsigned kUserUnknown = 0x05010100u;

// Splits at line feeds and drops them. A final newline adds no empty element and a last line
// without one is kept: "a\n\nb\n" gives "a", "" and "b". A carriage return would stay in its line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        // After a last line without a newline this is size + 1, which still ends the loop.
        start = end + 1;
    }
    return out;
}

// gtest builds a new fixture for each test, so each one gets its own environment. The helpers
// split the work in two: refuseAll makes the failures, parsedReport takes the resulting
// notification out of the sender's queue.
class QueueReaderTest : public ::testing::Test {
protected:
    // The extra text reaches the environment's configuration before anything opens a queue, which
    // is how PlainDsnTest changes the report format for one domain.
    explicit QueueReaderTest(const std::string& extra = "") : env(extra) {}
    // A fatal failure here keeps gtest from running the test body, so no test works with a spool
    // that did not start.
    void SetUp() override { ASSERT_TRUE(env.started) << env.spool.error; }

    // Refuses every recipient of the next message of the dropped.test queue.
    void refuseAll(const ReportData& why)
    {
        ConcreteQueueReader reader;
        reader.open(env.queue("dropped.test"), Ptr<OvConfig const>(env.config));
        // Runs until getEmail returns null, so it refuses all messages the reader hands out, not
        // just the first. The -1 sets no limit on the recipients of one draw.
        while (Ptr<OutboundEmail> email = reader.getEmail(-1, 0)) {
            CollectingSender sender;
            // Sending comes first: answers go to recipients already sent, in that order, and the
            // collected addresses tell how many answers are due.
            email->sendRecipients(sender);
            for (size_t i = 0; i < sender.addresses.size(); ++i)
                email->nakNextRecipient(why);
            // The message must be committed before the next draw, since getEmail throws
            // AssertionError while one is still out.
            reader.commit(email);
        }
        reader.close();
    }
    // The notification waiting in the sender's queue, parsed by python3.
    std::vector<std::string> parsedReport(std::string* raw = nullptr, CollectingSender* envelope = nullptr,
                                          const char* vmta = "")
    {
        ConcreteQueueReader reader;
        reader.open(env.queue("x.example", vmta), Ptr<OvConfig const>(env.config));
        Ptr<OutboundEmail> email = reader.getEmail(-1, 0);
        EXPECT_TRUE(email);
        // The fatal ASSERT macros need a function returning void, so the null case is recorded by
        // EXPECT and left here by hand. The empty result then makes the caller's line checks fail
        // instead of a null pointer being used.
        if (!email)
            return {};
        EXPECT_NE(nullptr, dynamic_cast<ReportOutboundEmail*>(email.get()));
        // A delivery report travels with an empty envelope sender, so that its own failure does
        // not produce yet another report.
        EXPECT_EQ("", str(email->getOriginator()));
        CollectingSender sender;
        email->sendRecipients(sender);
        if (envelope)
            *envelope = sender;
        StringSink out;
        email->sendContent(out);
        // Written a second time to show that anything generated for the report, such as the
        // boundary, stays the same from pass to pass.
        StringSink again;
        email->sendContent(again);
        EXPECT_EQ(out.bytes, again.bytes) << "every content pass writes the same bytes";
        // Without this answer the commit would leave the report in the queue, and the callers that
        // expect an empty x.example queue would fail.
        email->ackNextRecipient();
        reader.commit(email);
        reader.close();
        if (raw)
            *raw = out.bytes;
        std::string file = env.dir.write("dsn.eml", out.bytes);
        std::string script = (findSourceDir(std::filesystem::path(__FILE__).parent_path()) / "dsn_check.py").string();
        // The single quotes keep paths with spaces whole for the shell. Standard error is merged
        // into the output so that a Python traceback shows up in the failure message below.
        CommandResult run = runCommand("/usr/bin/python3 '" + script + "' '" + file + "' 2>&1");
        EXPECT_EQ(0, run.status) << run.out;
        return lines(run.out);
    }
    // Compares whole lines, so a wanted text that is only part of a longer line does not count as
    // found.
    static bool has(const std::vector<std::string>& l, const std::string& line)
    {
        return std::find(l.begin(), l.end(), line) != l.end();
    }

    DeliveryEnv env;
};

// Follows three recipients of one message through a limited draw, two transient failures, an
// unanswered commit and a close. The final count of three shows that none of these steps loses a
// recipient.
TEST_F(QueueReaderTest, HandsOutUpToTheLimitAndReturnsUnsentRecipientsOnClose)
{
    env.store({"a@dropped.test", "b@dropped.test", "c@dropped.test"});
    Ptr<EmailQueue> q = env.queue("dropped.test");
    ConcreteQueueReader reader;
    reader.open(q, Ptr<OvConfig const>(env.config));
    Ptr<OutboundEmail> email = reader.getEmail(2, 0);
    ASSERT_TRUE(email);
    CollectingSender sender;
    email->sendRecipients(sender);
    EXPECT_EQ((std::vector<std::string>{"a@dropped.test", "b@dropped.test"}), sender.addresses);
    // Only one message may be out at a time; a second draw before the commit is refused.
    EXPECT_THROW(reader.getEmail(2, 0), AssertionError);
    // 0x04020200 is 4.2.2, a class 4 status, so the recipient is kept for a later try and no
    // report is made.
    email->nakNextRecipient(ReportData(0x04020200u, StringDsc(), StringDsc()));
    email->nakNextRecipient(ReportData(0x04020200u, StringDsc(), StringDsc()));
    reader.commit(email);
    // The third is handed out; the two transient failures wait.
    email = reader.getEmail(2, 0);
    ASSERT_TRUE(email);
    // False although a and b are still queued: transient failures are held aside and do not count
    // as work until retryTransientFailures brings them back.
    EXPECT_FALSE(reader.hasMoreMessages());
    // Committed with no recipient sent or answered, so the third goes back to the queue.
    reader.commit(email);
    reader.retryTransientFailures();
    EXPECT_TRUE(reader.hasMoreMessages());
    email = reader.getEmail(-1, 0);
    ASSERT_TRUE(email);
    CollectingSender again;
    email->sendRecipients(again);
    // This draw brings two of the three recipients even without a limit; the count after the close
    // covers them all.
    EXPECT_EQ(2u, again.addresses.size());
    // Closed with the message still out: nothing is lost.
    reader.close();
    EXPECT_EQ(3, env.queued("dropped.test"));
}

// There is no close and no commit here, so giving the recipients back is up to the destructors.
// One message is drawn and sent without an answer, the other is never drawn, and both must be
// counted afterwards.
TEST_F(QueueReaderTest, AWorkerThatDiesMidDeliveryGivesEveryRecipientBack)
{
    env.store({"a@dropped.test"});
    env.store({"b@dropped.test"});
    {
        // The inner block ends the life of both reader and message before the queue is counted;
        // the message handle, declared later, goes first.
        ConcreteQueueReader reader;
        reader.open(env.queue("dropped.test"), Ptr<OvConfig const>(env.config));
        Ptr<OutboundEmail> email = reader.getEmail(-1, 0);
        CollectingSender sender;
        email->sendRecipients(sender);
        // Destroyed with one recipient sent and unanswered.
    }
    EXPECT_EQ(2, env.queued("dropped.test"));
}

TEST_F(QueueReaderTest, ARefusedRecipientGetsAMultipartReport)
{
    // Return type 0x80 brings the whole message back in the report, hence the inner body expected
    // below. The tests that set 0x81 get the header section only.
    env.store({"a@dropped.test"}, opts([](SpoolFileWriter& w) {
                                                  w.setMessageSource(0, SSTR("client.example"));
                                                  w.setDefaultEnvelopeId(SSTR("env-1"));
                                                  w.setReturnType(0x80);
                                              },
                                              [](Recipient& r) { r.origRecipient = "rfc822;orig@dropped.test"; }));
    // Built from an SMTPHost, the report data takes the bare server reply; the "smtp;" prefix and
    // the "name (address)" form are expected in the parsed fields.
    refuseAll(ReportData(kUserUnknown, SMTPHost(SSTR("mx.dropped.test"), IpAddress(SSTR("192.0.2.9")), 25),
                         SSTR("550 5.1.1 no such user")));
    // The refused recipient leaves its own queue, and the report appears in the queue of the
    // sender's domain, x.example.
    EXPECT_EQ(0, env.queued("dropped.test"));
    ASSERT_EQ(1, env.queued("x.example"));
    std::string raw;
    CollectingSender envelope;
    std::vector<std::string> l = parsedReport(&raw, &envelope);
    EXPECT_EQ((std::vector<std::string>{"s@x.example"}), envelope.addresses);
    EXPECT_EQ((std::vector<std::string>{""}), envelope.orcpts);
    for (const char* want :
         {"type=multipart/report", "report-type=delivery-status", "part=text/plain", "part=message/delivery-status",
          "part=message/rfc822", "Original-Envelope-Id=env-1", "Reporting-MTA=dns;mx.example.com",
          "Received-From-MTA=dns;client.example", "Original-Recipient=rfc822;orig@dropped.test",
          "Final-Recipient=rfc822;a@dropped.test", "Action=failed",
          "Status=5.1.1 (bad destination mailbox address)", "Remote-MTA=dns;mx.dropped.test (192.0.2.9)",
          "Diagnostic-Code=smtp;550 5.1.1 no such user", "inner-subject=hi", "inner-body=body", "defects=0"})
        EXPECT_TRUE(has(l, want)) << want << "\n" << raw;
    EXPECT_NE(std::string::npos, raw.find("  <a@dropped.test>  delivery failed; will not continue trying\r\n"));
    EXPECT_NE(std::string::npos, raw.find("\r\nSubject: Delivery report\r\nTo: s@x.example\r\n"));
    // The boundary holds only characters RFC 2046 allows.
    size_t b = raw.find("boundary=\"");
    ASSERT_NE(std::string::npos, b);
    // The value starts 10 characters after b, the length of boundary=" with its quote. With b at
    // 100 and the closing quote at 130, the length is 130 - 100 - 10 = 20.
    std::string boundary = raw.substr(b + 10, raw.find('"', b + 10) - b - 10);
    EXPECT_EQ(std::string::npos,
              boundary.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'()+_,-./:=?"))
        << boundary;
    // The delivered report was the last recipient: the file is emptied.
    EXPECT_EQ(0, env.queued("x.example"));
}

// A recipient's texts that hold control bytes, from a way in that let them
// through, are escaped in the notification: none ends or splits a line.
TEST_F(QueueReaderTest, ANotificationEscapesTheControlBytesOfARecipientsTexts)
{
    // The text holds a zero byte, so its length is taken from sizeof, less the terminator.
    // Measuring it as a C string would stop after "delivered" and lose the part under test.
    static const char address[] = "forged\r\nAction: delivered\0@dropped.test";
    env.store({"a@dropped.test"}, opts([](SpoolFileWriter& w) { w.setReturnType(0x81); }, [](Recipient& r) {
                  r.address = StringDsc(address, sizeof address - 1);
              }));
    static const char remote[] = "mx.dropped.test\rStatus: 2.0.0";
    static const char diag[] = "smtp;550 no\n\0such user";
    // Both texts are passed with explicit lengths so that the zero byte in the diagnostic
    // survives. This constructor gets the "smtp;" type as part of the text.
    refuseAll(ReportData(kUserUnknown, StringDsc(remote, sizeof remote - 1), StringDsc(diag, sizeof diag - 1)));
    std::string raw;
    std::vector<std::string> l = parsedReport(&raw);
    // The report's own parts, up to the returned header section.
    size_t end = raw.find("Content-Type: text/rfc822-headers\r\n");
    ASSERT_NE(std::string::npos, end) << raw;
    for (size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        // A carriage return passes only before a line feed and a line feed only after a carriage
        // return, so a lone one is caught. Other bytes below 0x20, a tab included, fail as well.
        // Reading i + 1 stays in range because i is below end.
        bool lineEnd = (c == '\r' && raw[i + 1] == '\n') || (c == '\n' && i > 0 && raw[i - 1] == '\r');
        EXPECT_TRUE(lineEnd || (c >= 0x20 && c != 0x7F)) << "byte " << int(c) << " at " << i << "\n" << raw;
    }
    // The doubled backslash stands for one in the output: a carriage return must arrive as the
    // four characters \x0D.
    for (const char* want : {"Final-Recipient=rfc822;forged\\x0D\\x0AAction: delivered\\x00@dropped.test",
                             "Action=failed", "Remote-MTA=dns;mx.dropped.test\\x0DStatus: 2.0.0",
                             "Diagnostic-Code=smtp;550 no\\x0A\\x00such user", "defects=0"})
        EXPECT_TRUE(has(l, want)) << want << "\n" << raw;
    // The forged address carries a line "Action: delivered". Had its line break got through, the
    // parser would see a second Action field; rfind with position 0 tests for the prefix.
    EXPECT_EQ(1, std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.rfind("Action=", 0) == 0; }));
    EXPECT_NE(std::string::npos,
              raw.find("\r\n  <forged\\x0D\\x0AAction: delivered\\x00@dropped.test>  delivery failed; will not"));
}

TEST_F(QueueReaderTest, HeadersOnlyWhenAskedAndNoReportWithoutFailureNotification)
{
    env.store({"a@dropped.test"}, opts([](SpoolFileWriter& w) { w.setReturnType(0x81); }));
    refuseAll(ReportData(kUserUnknown, StringDsc(), StringDsc()));
    std::vector<std::string> l = parsedReport();
    EXPECT_TRUE(has(l, "part=text/rfc822-headers"));
    // The position is needed, not just a match, because the content of the headers line is
    // searched next.
    auto headers = std::find_if(l.begin(), l.end(), [](const std::string& x) { return x.rfind("headers=", 0) == 0; });
    ASSERT_NE(l.end(), headers);
    EXPECT_NE(std::string::npos, headers->find("|Subject: hi")) << *headers;
    EXPECT_EQ(std::string::npos, headers->find("body")) << *headers;
    EXPECT_FALSE(has(l, "part=message/rfc822"));

    env.store({"b@dropped.test"}, opts(nullptr, [](Recipient& r) { r.notifyWhen = 0x80; }));
    refuseAll(ReportData(kUserUnknown, StringDsc(), StringDsc()));
    // The first report was accepted inside parsedReport and is gone, so zero here means that the
    // second refusal made no report at all.
    EXPECT_EQ(0, env.queued("x.example"));
}

TEST_F(QueueReaderTest, ANotificationCountsAsSentOnlyOnceItsRecipientIsAccepted)
{
    env.store({"a@dropped.test"});
    refuseAll(ReportData(kUserUnknown, StringDsc(), StringDsc()));
    ASSERT_EQ(1, env.queued("x.example"));
    // Committed with no answer (a connection that failed), then with the
    // recipient sent and unanswered: the report recipient stays queued.
    for (bool sent : {false, true}) {
        ConcreteQueueReader reader;
        reader.open(env.queue("x.example"), Ptr<OvConfig const>(env.config));
        Ptr<OutboundEmail> email = reader.getEmail(-1, 0);
        ASSERT_TRUE(email);
        EXPECT_EQ(0, email->getSuccRcptsCount());
        if (sent) {
            CollectingSender sender;
            email->sendRecipients(sender);
        }
        reader.commit(email);
        // An unanswered recipient is not offered again by itself within the run, so it is brought
        // back before hasMoreMessages is asked.
        reader.retryTransientFailures();
        EXPECT_TRUE(reader.hasMoreMessages()) << sent;
        reader.close();
        EXPECT_EQ(1, env.queued("x.example")) << sent;
    }
    // Accepted: done.
    parsedReport();
    EXPECT_EQ(0, env.queued("x.example"));
}

class PlainDsnTest : public QueueReaderTest {
protected:
    // The format is set for x.example, the domain the report goes to, not for the domain that
    // refused the recipient.
    PlainDsnTest() : QueueReaderTest("<domain x.example>\ndsn-format plain-text\n</domain>\n") {}
};

TEST_F(PlainDsnTest, APlainTextReportCarriesTheFieldsOnly)
{
    env.store({"a@dropped.test"});
    // Data made by orvnDiag shows up with the diagnostic type x-orvn, where a remote server's
    // reply has smtp.
    refuseAll(ReportData::orvnDiag(kUserUnknown, SSTR("refused")));
    std::vector<std::string> l = parsedReport();
    EXPECT_TRUE(has(l, "type=text/plain"));
    EXPECT_TRUE(has(l, "plain:Final-Recipient: rfc822;a@dropped.test"));
    EXPECT_TRUE(has(l, "plain:Action: failed"));
    EXPECT_TRUE(has(l, "plain:Diagnostic-Code: x-orvn;refused"));
    EXPECT_FALSE(has(l, "plain:Hello, this is the mail server on mx.example.com."));
}

TEST_F(QueueReaderTest, ExpiredRecipientsAreBouncedWithDeliveryTimeExpired)
{
    StoreOptions old;
    // Moves the entry time back by 2 * 86400 = 172800 seconds, two days, which is past the expiry
    // in force here. The second message keeps its own entry time and must stay.
    old.stored = [](Recipient& r) { r.entryTime = BinaryTime::nowPlusSeconds(-2 * 86400); };
    env.store({"old@dropped.test"}, old);
    env.store({"young@dropped.test"});
    ConcreteQueueReader reader;
    reader.open(env.queue("dropped.test"), Ptr<OvConfig const>(env.config));
    // 0x04040700 is 4.4.7, a class 4 status, yet the expired recipient is removed and reported. No
    // message is drawn for this.
    reader.bounceExpired(ReportData(0x04040700u, StringDsc(), StringDsc()), nullptr);
    reader.close();
    EXPECT_EQ(1, env.queued("dropped.test"));
    std::vector<std::string> l = parsedReport();
    EXPECT_TRUE(has(l, "Status=4.4.7 (delivery time expired)"));
    EXPECT_TRUE(has(l, "Final-Recipient=rfc822;old@dropped.test"));
}

TEST_F(QueueReaderTest, AMissingVirtualMtaFailsOrdinaryMessages)
{
    Ptr<Message> m = env.store({"a@dropped.test"}, opts(nullptr, [](Recipient& r) {
                                                                  r.setVirtualMta(Ptr<StringObject>(
                                                                      new StringObject(SSTR("gone"))));
                                                              }));
    // Queues are kept per domain and virtual MTA, so the message sits in the dropped.test queue of
    // "gone" and has to be looked up under both names.
    Ptr<ConcreteEmailQueue> q = gQueues.findQueue(SSTR("dropped.test"), SSTR("gone"));
    ASSERT_TRUE(q);
    ConcreteQueueReader reader;
    reader.open(Ptr<EmailQueue>(q.get()), Ptr<OvConfig const>(env.config));
    // Null although a message is queued: the reader fails its recipient with 5.3.5 instead of
    // handing it out.
    EXPECT_FALSE(reader.getEmail(-1, 0));
    reader.close();
    // The report keeps the recipient's virtual MTA and is handed out anyway.
    std::vector<std::string> l = parsedReport(nullptr, nullptr, "gone");
    EXPECT_TRUE(has(l, "Status=5.3.5 (specified virtual MTA does not exist)"));
    EXPECT_TRUE(has(l, "Diagnostic-Code=x-orvn;Virtual MTA \"gone\" does not exist"));
}

TEST_F(QueueReaderTest, DiscardAcceptsEveryRecipientAndCountsTheContent)
{
    env.store({"a@dropped.test", "b@dropped.test", "c@dropped.test"});
    ConcreteQueueReader reader;
    reader.open(env.queue("dropped.test"), Ptr<OvConfig const>(env.config));
    Ptr<OutboundEmail> email = reader.getEmail(-1, 0);
    ASSERT_TRUE(email);
    OvTrafficData before, after, unused;
    // The traffic counters are shared by the whole process, so the test compares the values before
    // and after instead of expecting absolute ones.
    gTrafficStats.getStats(before, unused, unused, unused, unused);
    DiscardDeliveryThread worker(nullptr);
    // Called directly, not through work, so drawing and committing the message stay with the test.
    worker.deliver(email, QueueSettings());
    EXPECT_EQ(3, email->getSuccRcptsCount());
    gTrafficStats.getStats(after, unused, unused, unused, unused);
    // Three recipients but one message: the content is counted once, however many recipients share
    // it.
    EXPECT_EQ(3, after.outRecipients - before.outRecipients);
    EXPECT_EQ(1, after.outMessages - before.outMessages);
    RecordingProcessor p;
    static_cast<ConcreteOutboundEmail*>(email.get())->writeNewAcct(p);
    EXPECT_TRUE(has(p.lines, "dlvThrough=discard"));
    reader.commit(email);
    reader.close();
    EXPECT_EQ(0, env.queued("dropped.test"));
}

// A reload before the next message ends the run: the reader draws no more,
// and the queue, told that the run was cut short, is due again at once,
// to run under the configuration in force.
TEST_F(QueueReaderTest, AReloadEndsTheRunBeforeTheNextMessage)
{
    env.store({"a@dropped.test"});
    env.store({"b@dropped.test"});
    Ptr<EmailQueue> queue = env.queue("dropped.test");
    ConcreteQueueReader reader;
    reader.open(queue, Ptr<OvConfig const>(env.config));
    ASSERT_TRUE(reader.hasMoreMessages());
    {
        ConfigDir other;
        // The reloaded configuration is in force only while this object lives. Once the block
        // ends, a reader opened with the first configuration draws messages again.
        PublishedConfig reloaded(loadTestConfig(other, deliveryConfigText()));
        EXPECT_FALSE(reader.getEmail(-1, 0));
        EXPECT_FALSE(reader.hasMoreMessages());
        // Taken before the close, so that the due time can be held against it: at most one unit
        // later means at once.
        BinaryTime closed = BinaryTime::now();
        reader.close();
        EXPECT_EQ(2, env.queued("dropped.test"));
        ASSERT_TRUE(gDiscardSchedule.contains(queue));
        EXPECT_LE(gDiscardSchedule.getTime(queue).getValue(), closed.getValue() + 1);
    }
    // Under the configuration in force the next run delivers.
    clearAllSchedules();
    ConcreteQueueReader next;
    next.open(queue, Ptr<OvConfig const>(env.config));
    Ptr<OutboundEmail> email = next.getEmail(-1, 0);
    ASSERT_TRUE(email);
    DiscardDeliveryThread(nullptr).deliver(email, QueueSettings());
    next.commit(email);
    next.close();
    // One message was delivered by the second run; the other was not drawn and is still queued.
    EXPECT_EQ(1, env.queued("dropped.test"));
}

// A local delivery that fails with an error of its own fails that message
// for now (4.3.0, the error's text); the run goes on with the next one.
TEST_F(QueueReaderTest, AnErrorOfOneMessageEndsOnlyItsAttempt)
{
    class FailingFirst : public DeliveryThread {
    public:
        FailingFirst() : DeliveryThread(CString("Discard Delivery"), nullptr) {}
        const Attributes* getAttributes() const override { return nullptr; }
        // The recipients are sent before the exception, so the failing message leaves this method
        // with one recipient sent and unanswered, the harder case for the run to settle.
        void deliver(Ptr<OutboundEmail> email, const QueueSettings&) override
        {
            CollectingSender sender;
            email->sendRecipients(sender);
            if (sender.addresses.front().compare(0, 4, "bad@") == 0)
                throw IllegalArgumentException(SSTR("content cannot be made"));
            email->ackNextRecipient();
            delivered.push_back(sender.addresses.front());
        }
        std::vector<std::string> delivered;
    };
    env.store({"bad@dropped.test"});
    env.store({"good@dropped.test"});
    FailingFirst worker;
    // The work is assigned and then run on the test's own thread, so the results can be read as
    // soon as work returns.
    worker.assignWork(env.queue("dropped.test"), 0, Ptr<Object const>());
    EXPECT_NO_THROW(worker.work());
    EXPECT_EQ(std::vector<std::string>{"good@dropped.test"}, worker.delivered);
    EXPECT_EQ(1, env.queued("dropped.test"));
}

}  // namespace
