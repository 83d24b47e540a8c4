// The session engine over a loopback connection with the real spool in a
// temporary folder and recording hooks: refusals before the greeting, the
// completion of a message (queueing, statistics, receipt record, the
// acknowledgement and its interruption window), a refused queue entry,
// storage failures while data arrives, recipient limits and the keeping of
// refused recipients.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/ResourceLender.h"
#include "dk/SenderIdChecker.h"
#include "lang/Exception.h"
#include "lib/status.h"
#include "runtime/TrafficStats.h"
#include "io/LineSplitter.h"
#include "smtp/BsmtpProcessor.h"
#include "smtp/PickupHeaderFilter.h"
#include "smtp/SmtpLoopback.h"
#include "smtp/SmtpProcessor.h"
#include "spool/SpoolFixture.h"
#include "xml/XmlNode.h"

using namespace smtptest;

namespace {

// Answers for mx.test: local.test is local with the one user "user",
// ok.test may be relayed to.
class TestConfig : public SmtpProcessor::Config {
public:
    explicit TestConfig(const SourceSettings& s) : SmtpProcessor::Config(s) {}
    bool spoolIdInReply = false;
    Ptr<PatternList const> getPatternList() const override { return nullptr; }
    Ptr<RewriteList const> getRewriteList() const override { return nullptr; }
    bool isLocalDomain(const StringDsc& d) const override { return d.equalsIgnoreCase("local.test"); }
    bool isRelayDomain(const StringDsc& d) const override { return d.equalsIgnoreCase("ok.test"); }
    bool isValidLocal(const EmailAddress& a) const override { return a.getLocalPart() == SSTR("user"); }
    bool relayDebugging() const override { return false; }
    String getGlobalHostname(const IpAddress&) const override { return String("mx.test"); }
    String getDomainSuffix() const override { return String(); }
    bool getSmtpReplyWithSpoolId() const override { return spoolIdInReply; }
    int getHostId() const override { return 0; }
    Ptr<VirtualMta> getVmtaByAddress(const IpAddress&) const override { return nullptr; }
    Ptr<VirtualMta> getSpecificVmta(const StringDsc&) const override { return nullptr; }
    Ptr<SmtpUser> getSmtpUser(const StringDsc&) const override { return nullptr; }
    Ptr<Config const> getAuthConfig(const StringDsc&, IpAddress) const override { return Ptr<Config const>(this); }
    // A result of mfromVerdict for every sender check; none when negative.
    Ptr<Object> checkMfrom(const StringDsc& identity, IpAddress) const override
    {
        if (mfromVerdict < 0)
            return nullptr;
        checked.push_back(std::string(identity.pointer, static_cast<size_t>(identity.length)));
        auto verdict = static_cast<SenderIdChecker::Result>(mfromVerdict);
        lastMfrom = new SenderIdAuthResult(SSTR("mfrom"), AuthResult::Neutral, CString(mfromComment.c_str()), verdict);
        return Ptr<Object>(lastMfrom);
    }
    int mfromVerdict = -1;
    std::string mfromComment;
    mutable std::vector<std::string> checked;
    mutable Ptr<SenderIdAuthResult> lastMfrom;
    AuthVerifier* newDomainKeysVerifier() const override { return nullptr; }
    AuthVerifier* newDkimVerifier() const override { return nullptr; }
    AuthVerifier* newPraVerifier(IpAddress) const override { return nullptr; }
    bool logSpoolErrors() const override { return true; }
    Ptr<StringSet const> getReceiptAcctHeaders() const override { return nullptr; }
    Ptr<StringSet const> getDeliveryAcctHeaders() const override { return nullptr; }
};

// Fails every line that holds "FAIL" as the disk would, with status.
class FailingWriter : public SpoolFileWriter {
public:
    explicit FailingWriter(uint32_t status = EIO) : status(status) {}
    void writeln(const StringDsc& text) override
    {
        fail(text);
        SpoolFileWriter::writeln(text);
    }
    void write(const StringDsc& text) override
    {
        fail(text);
        SpoolFileWriter::write(text);
    }
    void fail(const StringDsc& text)
    {
        if (str(text).find("FAIL") != std::string::npos)
            throw SpoolFileIOException(SSTR("Error writing to file /var/spool/orvn/7/0000001C"), status);
    }
    uint32_t status;
    static std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }
};

class Engine : public SmtpProcessor {
public:
    Engine(SMTPSocket& socket, SpoolFileWriter& writer, Ptr<TraceSink> trace) : SmtpProcessor(socket, writer, trace)
    {
    }

    std::vector<std::string> events;       // allow/deny, stats, acct, queue
    std::vector<std::string> queued;       // addresses handed to the queues
    std::string refuseQueue;               // non-empty: enterInQueues refuses
    bool refuseLease = false;
    bool breakQueue = false;
    uint32_t failNewFile = 0;  // a status: newSpoolFile fails with it
    int leases = 0;
    MessageTraffic traffic;
    Ptr<XmlTree> tree;

protected:
    void allowInterruption(bool allowed) override { events.push_back(allowed ? "allow" : "withhold"); }
    Ptr<::Message> newSpoolFile() const override
    {
        if (failNewFile)
            throw SpoolFileIOException(SSTR("Unable to create new spool file (/var/spool/orvn/F/0000009A)"),
                                       failNewFile);
        return gSpool.newMessage(0);
    }
    void addToStats(const MessageTraffic& t) override
    {
        traffic = t;
        events.push_back("stats");
    }
    void writeAccounting(Ptr<XmlTree> t) override
    {
        tree = t;
        events.push_back("acct");
    }
    void enterInQueues(List<Recipient>& list) override
    {
        if (breakQueue)
            throw std::logic_error("queue broken");
        if (!refuseQueue.empty())
            throw TransientSystemFailure(SSTR("451 4.3.0"), StringDsc(refuseQueue.c_str()));
        for (Recipient* r = list.First(); r; r = list.Next(r))
            queued.push_back((r->isReport ? "report " : "") + str(r->address));
        events.push_back("queue");
    }
    Ptr<Object> getLease(const StringDsc&) override
    {
        if (refuseLease)
            throw LeaseUnavailableException(SSTR("source group \"g\" at its maximum"));
        ++leases;
        return Ptr<Object>(new Object());
    }
    void returnLease(Ptr<Object>) override { --leases; }

private:
    static std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }
};

std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

class EngineTest : public ::testing::Test {
protected:
    EngineTest() { EXPECT_TRUE(spool.start()) << spool.error; }

    // Runs a session over the connection with these settings; returns
    // everything the client received after sending input.
    std::string session(const std::string& input, SpoolFileWriter& writer)
    {
        connection = std::make_unique<Connection>();
        Ptr<TestConfig> config(new TestConfig(settings));
        config->spoolIdInReply = spoolIdInReply;
        config->mfromVerdict = mfromVerdict;
        config->mfromComment = mfromComment;
        Engine e(connection->server, writer, trace);
        configure(e);
        std::thread server([&] {
            try {
                e.process(Ptr<SmtpProcessor::Config const>(config));
            } catch (const IOException&) {
            } catch (const std::logic_error& failure) {
                unexpected = failure.what();
            }
            state = str(e.getState());
            connection->server.close();
        });
        connection->send(input);
        std::string got = connection->receive(1 << 20);
        server.join();
        events = e.events;
        queued = e.queued;
        traffic = e.traffic;
        tree = e.tree;
        leases = e.leases;
        checked = config->checked;
        lastMfrom = config->lastMfrom;
        return got;
    }
    std::string session(const std::string& input)
    {
        SpoolFileWriter writer;
        return session(input, writer);
    }

    std::function<void(Engine&)> configure = [](Engine&) {};
    spoolfix::SpoolEnv spool;
    std::unique_ptr<Connection> connection;
    SourceSettings settings;
    Ptr<RecordingSink> trace{new RecordingSink};
    std::vector<std::string> events;
    std::vector<std::string> queued;
    MessageTraffic traffic;
    Ptr<XmlTree> tree;
    int leases = 0;
    std::string unexpected;
    std::string state;
    bool spoolIdInReply = false;
    int mfromVerdict = -1;
    std::string mfromComment;
    std::vector<std::string> checked;
    Ptr<SenderIdAuthResult> lastMfrom;
};

const std::string kGreeting = "220 mx.test ESMTP service ready\r\n";
const std::string kEnvelope = "MAIL FROM:<a@x.test>\r\nRCPT TO:<c@ok.test>\r\nRCPT TO:<d@ok.test>\r\n";
const std::string kEnvelopeOk = "250 2.1.0 MAIL ok\r\n250 2.1.5 <c@ok.test> ok\r\n250 2.1.5 <d@ok.test> ok\r\n";

TEST_F(EngineTest, RefusalsBeforeTheGreetingEndTheSession)
{
    settings.smtpService.value = false;
    EXPECT_EQ("521 mx.test does not accept mail from you (127.0.0.1)\r\n", session("NOOP\r\n"));
    EXPECT_EQ(1, trace->count("Refused SMTP access from 127.0.0.1"));
    EXPECT_EQ(0, leases);
}

TEST_F(EngineTest, NoConnectionSlotIsRefusedWithTheReason)
{
    configure = [](Engine& e) { e.refuseLease = true; };
    EXPECT_EQ("421 mx.test too many connections\r\n", session("NOOP\r\n"));
    EXPECT_EQ(1, trace->count("Unable to handle incoming SMTP connection from 127.0.0.1: source group \"g\" at its "
                              "maximum"));
}

TEST_F(EngineTest, AMessageIsQueuedCountedAndRecordedBeforeItsAcknowledgement)
{
    std::string got = session(kEnvelope + "DATA\r\nSubject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(kGreeting + kEnvelopeOk + "354 send message\r\n250 2.6.0 message received\r\n"
                                        "221 2.0.0 mx.test says goodbye\r\n",
              got);
    EXPECT_EQ((std::vector<std::string>{"queue", "stats", "acct", "withhold", "allow"}), events);
    EXPECT_EQ((std::vector<std::string>{"c@ok.test", "d@ok.test"}), queued);
    EXPECT_EQ(2, traffic.recipients);
    EXPECT_EQ(1, traffic.messages);
    ASSERT_TRUE(tree);
    XmlNode* receipt = tree->getRoot()->findChild(SSTR("receipt"), nullptr);
    ASSERT_NE(nullptr, receipt);
    EXPECT_EQ(String("127.0.0.1"), receipt->findPathData("rcvSourceIp"));
    EXPECT_EQ(String("127.0.0.1"), receipt->findPathData("rcvDestinationIp"));
    EXPECT_EQ(0, leases);
}

TEST_F(EngineTest, TheAcknowledgementNamesTheSpoolIdWhenAsked)
{
    spoolIdInReply = true;
    std::string got = session(kEnvelope + "DATA\r\nSubject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n");
    const std::string prefix = kGreeting + kEnvelopeOk + "354 send message\r\n250 2.6.0 message received as ";
    ASSERT_EQ(0u, got.find(prefix)) << got;
    std::string id = got.substr(prefix.size(), got.find("\r\n", prefix.size()) - prefix.size());
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(std::string::npos, id.find(' ')) << id;
}

TEST_F(EngineTest, AQueueRefusalIsATransientFailureWithoutAcknowledgement)
{
    configure = [](Engine& e) { e.refuseQueue = "Error queueing recipient: bad address"; };
    std::string got = session(kEnvelope + "DATA\r\nSubject: s\r\n\r\nbody\r\n.\r\nMAIL FROM:<b@x.test>\r\nQUIT\r\n");
    EXPECT_EQ(kGreeting + kEnvelopeOk + "354 send message\r\n"
                                        "451 4.3.0 Error queueing recipient: bad address in \"DATA\"\r\n"
                                        "250 2.1.0 MAIL ok\r\n221 2.0.0 mx.test says goodbye\r\n",
              got);
    EXPECT_TRUE(events.empty()) << "no statistics, no receipt record, no acknowledgement";

    // Where the source disconnects on transient errors, no reply at all.
    settings.disconnectOnTransientError.value = true;
    got = session(kEnvelope + "DATA\r\nSubject: s\r\n\r\nbody\r\n.\r\nNOOP\r\n");
    EXPECT_EQ(kGreeting + kEnvelopeOk + "354 send message\r\n", got);
}

// A storage failure at MAIL, in DATA or in a BDAT chunk (the rest of the data
// read and dropped) is answered in the session's own words by its status;
// the file and the error name go to the log only.
TEST_F(EngineTest, StorageFailuresAreAnsweredWithoutThePathOrTheErrorName)
{
    const std::string full = "452 4.3.1 insufficient system storage";
    const std::string local = "451 4.3.0 local error in processing";
    const std::string writing = "Error writing to file /var/spool/orvn/7/0000001C, status = ";
    const std::string creating = "Unable to create new spool file (/var/spool/orvn/F/0000009A), status = ";
    const std::string data = "DATA\r\nSubject: s\r\n\r\nFAIL here\r\n.x\r\nNOOP\r\n.\r\n";
    const std::string dataSent = kEnvelopeOk + "354 send message\r\n";
    const std::string chunk = "Subject: s\r\n\r\nFAIL here\r\n";
    const std::string bdat = "BDAT " + std::to_string(chunk.size()) + " LAST\r\n" + chunk;
    const struct {
        const char* name;
        uint32_t status;
        bool atMail;
        std::string input;
        std::string replies;  // before the command's refusal
        std::string refusal;  // without the command
        std::string command;  // quoted after the refusal; BDAT's is not
        std::string logged;
    } cases[] = {
        {"DATA, ENOSPC", ENOSPC, false, kEnvelope + data, dataSent, full, "DATA", writing + "ENOSPC"},
        {"DATA, EDQUOT", EDQUOT, false, kEnvelope + data, dataSent, full, "DATA", writing + "EDQUOT"},
        {"DATA, EIO", EIO, false, kEnvelope + data, dataSent, local, "DATA", writing + "EIO"},
        {"BDAT, ENOSPC", ENOSPC, false, kEnvelope + bdat, kEnvelopeOk, full, "", writing + "ENOSPC"},
        {"MAIL, ENOSPC", ENOSPC, true, "MAIL FROM:<a@x.test>\r\n", "", full, "MAIL FROM:<a@x.test>",
         creating + "ENOSPC"},
        {"MAIL, spool-min-free-space", StatusSpoolDiskFull, true, "MAIL FROM:<a@x.test>\r\n", "", full,
         "MAIL FROM:<a@x.test>", creating + "StatusSpoolDiskFull"},
        {"MAIL, EACCES", EACCES, true, "MAIL FROM:<a@x.test>\r\n", "", local, "MAIL FROM:<a@x.test>",
         creating + "EACCES"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        trace = new RecordingSink;
        const uint32_t status = k.status;
        configure = [&](Engine& e) { e.failNewFile = k.atMail ? status : 0; };
        FailingWriter writer(k.status);
        std::string got = session(k.input + "NOOP\r\nQUIT\r\n", writer);
        const std::string quoted = k.command.empty() ? "" : " in \"" + k.command + "\"";
        EXPECT_EQ(kGreeting + k.replies + k.refusal + quoted +
                      "\r\n250 2.0.0 NOOP ok\r\n221 2.0.0 mx.test says goodbye\r\n",
                  got);
        EXPECT_EQ(1, trace->count(k.logged)) << (trace->records.empty() ? "" : trace->records.back());
        EXPECT_TRUE(queued.empty());
    }
}

// A fault below the engine passes on, after the slot is given back and the
// engine is ready for the next connection.
TEST_F(EngineTest, AnUnexpectedFailureStillReturnsTheSlot)
{
    configure = [](Engine& e) { e.breakQueue = true; };
    std::string got = session(kEnvelope + "DATA\r\nSubject: s\r\n\r\nbody\r\n.\r\nNOOP\r\n");
    EXPECT_EQ(kGreeting + kEnvelopeOk + "354 send message\r\n", got);
    EXPECT_EQ("queue broken", unexpected);
    EXPECT_EQ(0, leases);
    EXPECT_EQ("Recycled", state);
}

struct LimitCase {
    const char* name;
    bool failsMessage;
    std::string expected;
};

TEST_F(EngineTest, RecipientLimits)
{
    const LimitCase cases[] = {
        {"per recipient", false,
         kEnvelopeOk + "550 5.7.1 too many recipients in \"RCPT TO:<e@ok.test>\"\r\n354 send message\r\n"
                       "250 2.6.0 message received\r\n"},
        {"whole message", true,
         kEnvelopeOk + "250 2.1.5 <e@ok.test> ok\r\n554 5.7.1 too many recipients\r\n"
                       "500 5.5.1 command unknown in \"Subject: s\"\r\n"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        settings.maxRcptPerMessage.value = 2;
        settings.tooManyRcptsFailsMessage.value = c.failsMessage;
        std::string got = session(kEnvelope + "RCPT TO:<e@ok.test>\r\nDATA\r\nSubject: s\r\n.\r\nQUIT\r\n");
        EXPECT_EQ(0u, got.find(kGreeting + c.expected)) << got;
    }
}

struct KeepCase {
    const char* name;
    bool xack;
    bool acceptInvalid;
    bool relaying;
    std::string rcptReply;   // answer to the bad RCPT
    std::string dataReply;   // answer to DATA
    std::vector<std::string> queued;
};

// A refused recipient turns into a notification to the sender only where
// the client asked for it and may relay; otherwise it is refused.
TEST_F(EngineTest, RefusedRecipientsAreKeptOnlyWhereMaySend)
{
    const std::string bad = "RCPT TO:<nobody@local.test>\r\n";
    const std::string refusal = "550 5.1.1 no such local recipient <nobody@local.test>";
    const KeepCase cases[] = {
        {"xack on", true, false, false, refusal + " in \"RCPT TO:<nobody@local.test>\"\r\n", "354 send message\r\n",
         {"c@ok.test"}},
        {"xack on, accept invalid", true, true, false, "250 2.1.5 <nobody@local.test> invalid, but accepted\r\n",
         "354 send message\r\n", {"c@ok.test", "report nobody@local.test"}},
        {"xack off, no relaying", false, false, false, "",
         refusal + " for \"RCPT TO:<nobody@local.test>\"\r\n", {}},
        {"xack off, relaying", false, false, true, "", "354 send message\r\n", {"c@ok.test", "report nobody@local.test"}},
    };
    for (const KeepCase& c : cases) {
        SCOPED_TRACE(c.name);
        settings.acceptInvalidRecipients.value = c.acceptInvalid;
        settings.alwaysAllowRelaying.value = c.relaying;
        std::string xack = c.xack ? "" : "XACK off\r\n";
        std::string got = session(xack + "MAIL FROM:<a@x.test>\r\nRCPT TO:<c@ok.test>\r\n" + bad +
                                  "DATA\r\nSubject: s\r\n\r\nb\r\n.\r\nQUIT\r\n");
        std::string expected = kGreeting + (c.xack ? "" : "250 2.0.0 ok\r\n") + "250 2.1.0 MAIL ok\r\n" +
                               (c.xack ? "250 2.1.5 <c@ok.test> ok\r\n" : "") + c.rcptReply + c.dataReply;
        EXPECT_EQ(0u, got.find(expected)) << got;
        EXPECT_EQ(c.queued, queued);
    }
}

// Text as a reply line carries it: control bytes but the tab as "\xHH".
std::string shownInReply(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            out += std::string("\\x") + digits[c >> 4] + digits[c & 0x0F];
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Control bytes in a path are refused as any other bad address syntax: the
// same replies (with the bytes shown printable) and log lines; the
// transaction goes on with a clean sender and a clean recipient.
TEST_F(EngineTest, ControlBytesInAddressesAreRefusedAsBadAddressSyntax)
{
    using namespace std::string_literals;
    auto run = [&](const std::string& sender, const std::string& recipient) {
        trace->records.clear();
        std::string got = session("MAIL FROM:<" + sender + ">\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<" + recipient +
                                  ">\r\nRCPT TO:<c@ok.test>\r\nDATA\r\nSubject: s\r\n\r\nb\r\n.\r\nQUIT\r\n");
        EXPECT_EQ(std::vector<std::string>{"c@ok.test"}, queued);
        return got;
    };
    auto expected = [](std::string sender, const std::string& senderReason, std::string recipient,
                       const std::string& recipientReason) {
        sender = shownInReply(sender);
        recipient = shownInReply(recipient);
        return kGreeting + "553 5.1.7 unable to parse \"" + sender + "\": " + senderReason + " in \"MAIL FROM:<" +
               sender + ">\"\r\n250 2.1.0 MAIL ok\r\n553 5.1.3 unable to parse \"" + recipient + "\": " +
               recipientReason + " in \"RCPT TO:<" + recipient + ">\"\r\n250 2.1.5 <c@ok.test> ok\r\n" +
               "354 send message\r\n250 2.6.0 message received\r\n";
    };

    std::string got = run("@x.test", "@ok.test");
    EXPECT_EQ(0u, got.find(expected("@x.test", "mailbox missing", "@ok.test", "mailbox missing"))) << got;
    std::vector<std::string> otherLog = trace->records;

    const struct {
        std::string sender;
        const char* senderByte;
        std::string recipient;
        const char* recipientByte;
    } cases[] = {
        {"b\0@x.test"s, "00", "b\x1b[31m@ok.test", "1B"},
        {"b\x01@x.test", "01", "b\x1f@ok.test", "1F"},
        {"b\x7f", "7F", "\"c\x01\"@ok.test", "01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender + " " + c.recipient);
        auto reason = [](const char* hex) { return "invalid character (0x" + std::string(hex) + ") in local part"; };
        got = run(c.sender, c.recipient);
        EXPECT_EQ(0u, got.find(expected(c.sender, reason(c.senderByte), c.recipient, reason(c.recipientByte))))
            << got;
        EXPECT_EQ(otherLog, trace->records);
    }
}

// One address check for every way an address comes in: a control byte in the
// local part is refused by MAIL, RCPT and a merge sender over SMTP, by the same
// lines of a batch-SMTP file and by the envelope fields of a plain pickup
// file, each with its own reply or error around the same message.
TEST_F(EngineTest, EveryWayInRefusesControlBytesInLocalParts)
{
    using namespace std::string_literals;
    settings.allowMailmerge.value = true;
    // The reply to the last of the lines; "" when it is a success.
    auto smtp = [&](const std::string& lines) {
        std::string got = session(lines + "QUIT\r\n");
        size_t end = got.find("\r\n221 ");
        size_t begin = got.rfind("\r\n", end - 1) + 2;
        std::string reply = got.substr(begin, end - begin);
        return reply[0] == '2' ? std::string() : reply;
    };
    // The pickup error of the file; "" when the file raised none.
    auto pickup = [&](const std::string& file, bool batch) {
        SpoolFileWriter writer;
        writer.open(gSpool.newMessage(0));
        std::string error;
        {
            BsmtpProcessor processor(writer);
            PickupHeaderFilter filter(writer);
            LineSplitter splitter(batch ? static_cast<LineWriter&>(processor) : filter);
            try {
                splitter.write(StringDsc(file.data(), static_cast<int32_t>(file.size())));
                batch ? processor.signalEof() : filter.signalEof();
            } catch (const PickupException& e) {
                error = str(e.getMessage());
            }
        }
        writer.abort();
        return error;
    };
    const std::string merge = "error defining variable *from: Error in address: ";
    const struct {
        const char* way;
        std::function<std::string(const std::string&)> run;
        // The way's own text around the check's message; {} is the address.
        std::string before;
        std::string after;
    } ways[] = {
        {"MAIL", [&](auto& a) { return smtp("MAIL FROM:<" + a + ">\r\n"); }, "553 5.1.7 ", " in \"MAIL FROM:<{}>\""},
        {"RCPT", [&](auto& a) { return smtp("MAIL FROM:<s@x.test>\r\nRCPT TO:<" + a + ">\r\n"); }, "553 5.1.3 ",
         " in \"RCPT TO:<{}>\""},
        {"XDFN", [&](auto& a) { return smtp("XMRG FROM:<s@x.test>\r\nXDFN *from=" + a + "\r\n"); },
         "501 5.5.4 " + merge, " in \"XDFN *from={}\""},
        {"batch MAIL", [&](auto& a) { return pickup("MAIL FROM:<" + a + ">\n", true); }, "",
         " in line 1: MAIL FROM:<{}>"},
        {"batch RCPT", [&](auto& a) { return pickup("MAIL FROM:<s@x.test>\nRCPT TO:<" + a + ">\n", true); }, "",
         " in line 2: RCPT TO:<{}>"},
        {"batch XDFN", [&](auto& a) { return pickup("XMRG FROM:<s@x.test>\nXDFN *from=" + a + "\n", true); }, merge,
         " in line 2: XDFN *from={}"},
        {"x-sender", [&](auto& a) { return pickup("x-sender: " + a + "\nx-receiver: r@ok.test\n\n", false); },
         "Invalid x-sender address: ", ""},
        {"x-receiver", [&](auto& a) { return pickup("x-receiver: " + a + "\n\n", false); },
         "Invalid x-receiver address: ", ""},
    };
    const std::pair<std::string, const char*> refused[] = {
        {"ev\x01il@ok.test", "01"}, {"e\x1b[31mvil@ok.test", "1B"}, {"b\0@ok.test"s, "00"},
        {"\x1f@ok.test", "1F"},     {"b\x7f@ok.test", "7F"},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        EXPECT_EQ("", w.run("good@ok.test"));
        bool reply = w.before[0] >= '0' && w.before[0] <= '9';
        for (const auto& [address, hex] : refused) {
            std::string shown = reply ? shownInReply(address) : address;
            std::string after = w.after;
            size_t at = after.find("{}");
            if (at != std::string::npos)
                after.replace(at, 2, shown);
            EXPECT_EQ(w.before + "unable to parse \"" + shown + "\": invalid character (0x" + hex +
                          ") in local part" + after,
                      w.run(address));
        }
    }
}

}  // namespace

// The sender check's result refuses MAIL only as the source's settings say,
// and is marked with the checked identity.
TEST_F(EngineTest, TheSenderCheckRefusesAsTheSourceAsks)
{
    using R = SenderIdChecker;
    const struct {
        int verdict;
        bool rejectFail, rejectPerm, rejectTemp;
        std::string reply;   // empty: accepted
    } cases[] = {
        {R::Fail, true, false, false, "550 5.7.1 Sender-Id/SPF check failed: not permitted"},
        {R::Fail, false, true, true, ""},
        {R::PermError, false, true, false, "550 5.7.1 Sender-Id/SPF check failed: not permitted"},
        {R::PermError, true, false, true, ""},
        {R::TempError, false, false, true, "440 4.4.3 Sender-Id/SPF check temporarily unavailable"},
        {R::TempError, true, true, false, ""},
        {R::SoftFail, true, true, true, ""},
        {R::Neutral, true, true, true, ""},
        {R::None, true, true, true, ""},
        {R::Pass, true, true, true, ""},
    };
    for (const auto& c : cases) {
        settings.checkMfromInbound.value = true;
        settings.rejectMfromCheckFail.value = c.rejectFail;
        settings.rejectMfromCheckPermerror.value = c.rejectPerm;
        settings.rejectMfromCheckTemperror.value = c.rejectTemp;
        mfromVerdict = c.verdict;
        mfromComment = "not permitted";
        trace = new RecordingSink;
        std::string got = session("MAIL FROM:<a@x.test>\r\nQUIT\r\n");
        std::string verdict = R::resultName(c.verdict);
        EXPECT_EQ((std::vector<std::string>{"a@x.test"}), checked) << verdict;
        if (c.reply.empty()) {
            EXPECT_EQ(kGreeting + "250 2.1.0 MAIL ok\r\n221 2.0.0 mx.test says goodbye\r\n", got) << verdict;
            EXPECT_EQ(0, trace->count("Rejected mail from:<a@x.test>")) << verdict;
        } else {
            EXPECT_EQ(0u, got.find(kGreeting + c.reply)) << verdict << ": " << got;
            EXPECT_EQ(1, trace->count("Rejected mail from:<a@x.test> from 127.0.0.1: " + verdict +
                                      "; not permitted")) << verdict;
        }
        ASSERT_TRUE(lastMfrom);
        ASSERT_EQ(1u, lastMfrom->getProperties().size());
        EXPECT_EQ("mail", str(lastMfrom->getProperties()[0].name));
        EXPECT_EQ("a@x.test", str(lastMfrom->getProperties()[0].value));
    }
}

// A HELO or EHLO name with a control byte would reach the Received header
// and the notifications: it is refused as bad syntax, the name is not taken,
// and the session goes on.
TEST_F(EngineTest, GreetingNamesWithControlBytesAreRefused)
{
    using namespace std::string_literals;
    settings.checkMfromInbound.value = true;
    mfromVerdict = SenderIdChecker::Pass;
    const std::pair<std::string, const char*> cases[] = {
        {"EHLO x\rAuthentication-Results:mta.test;dkim=pass", "0D"},
        {"HELO x\tX-Injected:\tyes", "09"},
        {"EHLO a\0b"s, "00"},
        {"HELO x\x7f", "7F"},
        {"EHLO x\x1b[31m", "1B"},
    };
    for (const auto& [line, hex] : cases) {
        SCOPED_TRACE(line);
        std::string got = session("HELO first.example\r\n" + line + "\r\nMAIL FROM:<>\r\nEHLO client.example\r\n"
                                  "MAIL FROM:<>\r\nQUIT\r\n");
        std::string refusal =
            "501 5.5.2 invalid character (0x"s + hex + ") in host name in \"" + shownInReply(line) + "\"\r\n";
        EXPECT_EQ(0u, got.find(kGreeting + "250 mx.test says hello\r\n" + refusal +
                               "250 2.1.0 MAIL ok\r\n250-mx.test says hello\r\n"))
            << got;
        // the refused name was not taken; the clean one after it was
        EXPECT_EQ((std::vector<std::string>{"postmaster@first.example", "postmaster@client.example"}), checked);
    }
}

TEST_F(EngineTest, TheNullSenderIsCheckedAsPostmasterOfTheGreetingName)
{
    settings.checkMfromInbound.value = true;
    mfromVerdict = SenderIdChecker::Pass;
    for (const char* greeting : {"EHLO", "HELO"}) {
        session(std::string(greeting) + " client.example\r\nMAIL FROM:<>\r\nQUIT\r\n");
        EXPECT_EQ((std::vector<std::string>{"postmaster@client.example"}), checked);
        ASSERT_TRUE(lastMfrom);
        ASSERT_EQ(1u, lastMfrom->getProperties().size());
        std::string name = greeting[0] == 'E' ? "ehlo" : "helo";
        EXPECT_EQ(name, str(lastMfrom->getProperties()[0].name));
        EXPECT_EQ("client.example", str(lastMfrom->getProperties()[0].value));
    }
    // A merge message is not checked.
    settings.allowMailmerge.value = true;
    session("XMRG FROM:<a@x.test>\r\nQUIT\r\n");
    EXPECT_TRUE(checked.empty());
}

struct PacedCase {
    const char* name;
    std::vector<std::pair<int, std::string>> pieces;  // pause in ms before each
    bool timesOut;
    std::string expected;  // what the client receives; its start when the session times out
};

// Each piece of the input after its pause.
std::vector<std::pair<int, std::string>> trickled(const std::string& whole, int pauseMs, size_t size = 1)
{
    std::vector<std::pair<int, std::string>> pieces;
    for (size_t i = 0; i < whole.size(); i += size)
        pieces.emplace_back(pauseMs, whole.substr(i, size));
    return pieces;
}

// A command line must arrive whole within the read time-out, counted from
// when the wait for it began; pieces that each come in time do not stretch
// it. Message content and the lines after it keep the time-out per read.
TEST_F(EngineTest, ACommandLineMustArriveWholeWithinTheReadTimeout)
{
    const int timeoutMs = 800;
    const std::string envelope = "MAIL FROM:<a@x.test>\r\nRCPT TO:<c@ok.test>\r\nDATA\r\n";
    std::vector<std::pair<int, std::string>> content = trickled("Subject: s\r\n\r\nbody\r\n.\r\n", 100, 2);
    content.insert(content.begin(), {0, envelope});
    content.emplace_back(300, "NOOP\r\n");
    content.emplace_back(300, "QUIT\r\n");
    std::vector<std::pair<int, std::string>> auth = trickled("Ym9iIDAxMjM0NTY3ODkwYWJjZGVm\r\nQUIT\r\n", 100);
    auth.insert(auth.begin(), {0, "AUTH CRAM-MD5\r\n"});
    const PacedCase cases[] = {
        {"command trickled", trickled("NOOP\r\nQUIT\r\n", 150), true, kGreeting},
        {"lines spaced below the time-out",
         {{300, "NOOP\r\n"}, {300, "NOOP\r\n"}, {300, "NOOP\r\n"}, {300, "QUIT\r\n"}},
         false,
         kGreeting + "250 2.0.0 NOOP ok\r\n250 2.0.0 NOOP ok\r\n250 2.0.0 NOOP ok\r\n"
                     "221 2.0.0 mx.test says goodbye\r\n"},
        {"content trickled", content, false,
         kGreeting + "250 2.1.0 MAIL ok\r\n250 2.1.5 <c@ok.test> ok\r\n354 send message\r\n"
                     "250 2.6.0 message received\r\n250 2.0.0 NOOP ok\r\n221 2.0.0 mx.test says goodbye\r\n"},
        {"AUTH answer trickled", auth, true, kGreeting + "334 "},
    };
    for (const PacedCase& c : cases) {
        SCOPED_TRACE(c.name);
        connection = std::make_unique<Connection>();
        connection->server.setReadTimeout(timeoutMs);
        Ptr<TestConfig> config(new TestConfig(settings));
        SpoolFileWriter writer;
        Engine e(connection->server, writer, trace);
        std::atomic<bool> ended(false);
        bool timedOut = false;
        long endedMs = 0;
        const Clock::time_point start = Clock::now();
        std::thread server([&] {
            try {
                e.process(Ptr<SmtpProcessor::Config const>(config));
            } catch (const SocketTimeoutException&) {
                timedOut = true;
            } catch (const IOException&) {
            }
            endedMs = msSince(start);
            connection->server.close();
            ended = true;
        });
        long inputMs = 0;
        for (const auto& piece : c.pieces)
            inputMs += piece.first;
        for (const auto& [pauseMs, bytes] : c.pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            if (ended || ::send(connection->client, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        std::string got = connection->receive(1 << 20);
        server.join();
        EXPECT_EQ(c.timesOut, timedOut);
        if (c.timesOut) {
            // Cut off a time-out after the wait began, long before the
            // trickle was over.
            EXPECT_LT(endedMs, 1500) << "the input took " << inputMs << " ms";
            EXPECT_EQ(0u, got.find(c.expected)) << got;
            EXPECT_EQ(std::string::npos, got.find("\r\n2")) << "no command was answered: " << got;
            EXPECT_EQ(std::string::npos, got.find("\r\n5")) << got;
        } else {
            EXPECT_GT(endedMs, timeoutMs);
            EXPECT_EQ(c.expected, got);
        }
    }
}
