// The content of an attempt as it is sent, byte for byte: per-recipient
// header lines, Received, stored reception headers, removed headers,
// Message-ID and Date, and mail-merge parts with substitution.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/MtaInfo.h"
#include "delivery/ConcreteQueueReader.h"
#include "delivery/DeliveryFixture.h"
#include "dk/SigningFactory.h"
#include "support/TestKeys.h"

namespace {

using namespace dlvfix;

// Each test stores a message, adjusts the returned Message with flags() and compares content()
// with the exact bytes expected. The flags must be set before content() runs, since that call
// opens the queue and sends the message.
class OutboundContentTest : public ::testing::Test {
protected:
    // The extra text follows the sender.test block, so a derived fixture can add directives and
    // domains of its own. Only sender.test asks for removal of the Sender header here.
    explicit OutboundContentTest(const std::string& extra = "")
        : env("<domain sender.test>\ntype discard\nremove-sender-header yes\n</domain>\n" + extra)
    {
    }
    // The check sits here because a fatal gtest assertion cannot be used in a constructor. When it
    // fails, the test body is skipped.
    void SetUp() override { ASSERT_TRUE(env.started) << env.spool.error; }

    // The content of the next message of the domain's queue, sent twice.
    std::string content(const char* domain, int max = -1)
    {
        // The default max of -1 sets no limit, so two recipients of one domain come out as one
        // content.
        ConcreteQueueReader reader;
        reader.open(env.queue(domain), Ptr<OvConfig const>(env.config));
        Ptr<OutboundEmail> email = reader.getEmail(max, 0);
        EXPECT_TRUE(email);
        if (!email)
            return "";
        // Two passes over the same email must agree, which shows that the first leaves no state
        // behind that changes the second. It also doubles any count taken while content is made.
        StringSink first;
        email->sendContent(first);
        StringSink second;
        email->sendContent(second);
        EXPECT_EQ(first.bytes, second.bytes);
        // The commit comes before the close, and tests that store several messages for one domain
        // rely on it: their next call must get the newer message.
        reader.commit(email);
        reader.close();
        return first.bytes;
    }
    // The date time is fixed to reception, so the Received and Date lines can be compared with the
    // message's arrivalDate instead of a clock reading.
    static void flags(Message& m, bool received, bool messageId, SourceSettings::DateHeaderAction date,
                      bool hide = false)
    {
        m.addReceivedHeader = received;
        m.addMessageId = messageId;
        m.dateHeaderAction = date;
        m.dateHeaderTime = SourceSettings::DATE_HEADER_TIME_RECEPTION;
        m.hideMessageSource = hide;
    }
    // The text starts with a space, so it fits both after a from clause and directly after
    // "Received:" when the source is hidden.
    std::string by() { return std::string(" by mx.example.com (Oravane(TM) v") + gOvVersionText + ")"; }

    DeliveryEnv env;
};

TEST_F(OutboundContentTest, AddedHeadersStandInTheirOrder)
{
    // The first callback writes data of the whole message, the second that of the single
    // recipient. The expected text puts the recipient's lines first, then Received, then the
    // prepended data and the stored headers.
    StoreOptions o = opts(
        [](SpoolFileWriter& w) {
            w.setMessageSource(0, SSTR("client.example"));
            w.addPrependData(SSTR("Authentication-Results: mx; none\r\n"));
        },
        [](Recipient& r) {
            // The set names the stored headers to remove. It does not touch the line passed along
            // with it, though both are called X-Drop here.
            Ptr<StringSet> drop(new StringSet());
            drop->add(SSTR("X-Drop"));
            r.kvssSign(SSTR("X-Drop: per recipient\r\n"), Ptr<StringSet const>(drop.get()));
        });
    // The stored X-Drop must go together with its folded line, and Sender goes because of the
    // domain's setting. The X-Drop line after the blank one is body text and stays.
    o.lines = {"Subject: hi", "X-Drop: stored", "  folded", "Sender: s@x.example", "", "body", "X-Drop: body"};
    Ptr<Message> m = env.store({"a@sender.test"}, o);
    flags(*m, true, true, SourceSettings::DATE_HEADER_YES);
    std::string arrival = str(m->arrivalDate);
    // An empty date would let the comparison below pass without any date being written.
    ASSERT_FALSE(arrival.empty());
    // Message-ID and Date come after the stored headers, just before the blank line. The ".0"
    // ending is that of a message without merge; the merge test below expects another.
    std::string expected = "X-Drop: per recipient\r\n"
                           "Received: from client.example" + by() + " for <a@sender.test>; " + arrival +
                           " (envelope-from <s@x.example>)\r\n"
                           "Authentication-Results: mx; none\r\n"
                           "Subject: hi\r\n"
                           "Message-ID: <" + str(m->getSpoolId(7)) + ".0@mx.example.com>\r\n"
                           "Date: " + arrival + "\r\n"
                           "\r\n"
                           "body\r\n"
                           "X-Drop: body\r\n";
    EXPECT_EQ(expected, content("sender.test"));
}

// With two recipients the "for" clause is left out, and with a hidden source the "from" clause
// too. DATE_HEADER_YES and addMessageId add nothing here, because the stored message already has
// both headers.
TEST_F(OutboundContentTest, TwoRecipientsAndAHiddenSourceShortenTheReceivedLine)
{
    StoreOptions o = opts([](SpoolFileWriter& w) { w.setMessageSource(0, SSTR("client.example")); });
    o.lines = {"Subject: hi", "Date: kept", "Message-ID: <own@x>", "", "body"};
    Ptr<Message> m = env.store({"a@dropped.test", "b@dropped.test"}, o);
    flags(*m, true, true, SourceSettings::DATE_HEADER_YES, true);
    EXPECT_EQ("Received:" + by() + "; " + str(m->arrivalDate) +
                  " (envelope-from <s@x.example>)\r\n"
                  "Subject: hi\r\nDate: kept\r\nMessage-ID: <own@x>\r\n\r\nbody\r\n",
              content("dropped.test"));

    // Override replaces the stored Date; a content that ends in its header
    // section still gets its lines.
    o.lines = {"Subject: hi", "Date: old"};
    // The earlier message was committed by the content() call above, so the next call draws this
    // one.
    m = env.store({"c@dropped.test"}, o);
    flags(*m, false, true, SourceSettings::DATE_HEADER_OVERRIDE);
    EXPECT_EQ("Subject: hi\r\nMessage-ID: <" + str(m->getSpoolId(7)) + ".0@mx.example.com>\r\nDate: " +
                  str(m->arrivalDate) + "\r\n",
              content("dropped.test"));
}

// The client's name is one token of the from clause, before the comment
// with its address: a domain name or an address literal as it came,
// anything else a quoted string.
TEST_F(OutboundContentTest, TheClientNameIsOneTokenOfTheFromClause)
{
    // Only a trailing parenthesized part set off by a space counts as the address comment. So
    // "x(y)" is quoted whole, and so is "x (a)b)", whose last part has a parenthesis inside.
    // Within quotes a backslash or a quote gets a backslash: a\b becomes "a\\b". Brackets with
    // another closing bracket inside, as in [a]b], are no address literal and are quoted.
    struct {
        const char* source;
        const char* shown;
    } cases[] = {
        {"client.example (192.0.2.1)", "client.example (192.0.2.1)"},
        {"[192.0.2.1] (192.0.2.1)", "[192.0.2.1] (192.0.2.1)"},
        {"[IPv6:2001:db8::1] (2001:db8::1)", "[IPv6:2001:db8::1] (2001:db8::1)"},
        {"(192.0.2.1)", "(192.0.2.1)"},
        {"client.example", "client.example"},
        {"x)by(y (192.0.2.1)", "\"x)by(y\" (192.0.2.1)"},
        {"a(b (192.0.2.1)", "\"a(b\" (192.0.2.1)"},
        {"a\\b (192.0.2.1)", "\"a\\\\b\" (192.0.2.1)"},
        {"q\"t (192.0.2.1)", "\"q\\\"t\" (192.0.2.1)"},
        {"x;by (192.0.2.1)", "\"x;by\" (192.0.2.1)"},
        {"[a]b] (192.0.2.1)", "\"[a]b]\" (192.0.2.1)"},
        {"x(y)", "\"x(y)\""},
        {"x (a)b)", "\"x (a)b)\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // The lambda holds c by reference, which is fine because store() uses it within the same
        // pass of the loop.
        StoreOptions o = opts([&](SpoolFileWriter& w) { w.setMessageSource(0, StringDsc(c.source)); });
        o.lines = {"Subject: hi", "", "body"};
        Ptr<Message> m = env.store({"a@dropped.test"}, o);
        flags(*m, true, false, SourceSettings::DATE_HEADER_NO);
        std::string received = content("dropped.test");
        // A position of 0 means the content starts with this text. The arrival date that follows
        // is left out of the comparison.
        EXPECT_EQ(0u, received.find(std::string("Received: from ") + c.shown + by() + " for <a@dropped.test>; "))
            << received;
    }
}

TEST_F(OutboundContentTest, MergePartsComeInTheRecipientsOrderWithItsValues)
{
    // The "*parts" value gives the order of the parts: with "2,1" the header of part 2 comes
    // before those of part 1.
    StoreOptions o = opts(nullptr, [](Recipient& r) {
                              r.defineVariable(SSTR("*parts"), SSTR("2,1"));
                              r.defineVariable(SSTR("name"), SSTR("Ann"));
                          });
    o.merge = true;
    // "#1" and "#2" start the parts. [name] becomes Ann, while the undefined [gone] becomes
    // nothing and leaves "body " with its trailing space.
    o.lines = {"#1", "Subject: hi [name]", "", "body [gone]", "#2", "X-Part: two"};
    Ptr<Message> m = env.store({"a@dropped.test"}, o);
    flags(*m, false, true, SourceSettings::DATE_HEADER_NO);
    std::string out = content("dropped.test");
    size_t id = out.find("Message-ID: <" + str(m->getSpoolId(7)) + ".");
    // This has to be fatal, because substr() below throws when given npos as its start.
    ASSERT_NE(std::string::npos, id) << out;
    // Each merge copy's identifier carries its recipient record's offset.
    std::string number = out.substr(id, out.find('@', id) - id);
    EXPECT_NE(number.substr(number.size() - 2), ".0") << number;
    // The Message-ID line is copied from the output up to and including its line end, as its
    // number is not known beforehand. All other bytes are still compared exactly.
    EXPECT_EQ("X-Part: two\r\nSubject: hi Ann\r\n" + out.substr(id, out.find("\r\n", id) + 2 - id) + "\r\nbody \r\n",
              out);
}

// Counts the signers made through the process's factory.
class CountingSigners : public MessageSigners {
public:
    std::unique_ptr<DomainKeySigner> newDomainKeySigner(DomainKeySigner::Canon canon) override
    {
        ++dk;
        return real.newDomainKeySigner(canon);
    }
    std::unique_ptr<DKIMSigner> newDKIMSigner(const DKIMOptions& options) override
    {
        ++dkim;
        return real.newDKIMSigner(options);
    }
    std::unique_ptr<PRAExtractor> newPRAExtractor() override { return real.newPRAExtractor(); }

    // The calls are passed on to a real factory, so the content carries actual signatures and not
    // just counts.
    SigningFactory real;
    int dk = 0;
    int dkim = 0;
};

class SignedContentTest : public OutboundContentTest {
protected:
    // It is static because its result is an argument to the base class constructor, which runs
    // before the members of this class exist.
    static std::string signingConfig()
    {
        // The folder is static so that the key file outlives each fixture whose configuration
        // names its path.
        static ConfigDir keys;
        return "domain-key sel,example.com," + keys.write("key.pem", testRsa1024Pem) + "\n" +
               "<domain none.test>\ntype discard\n</domain>\n"
               "<domain dkim.test>\ntype discard\ndkim-sign yes\n</domain>\n"
               "<domain both.test>\ntype discard\ndkim-sign yes\ndk-sign yes\n</domain>\n";
    }
    // The previous factory is fetched in the initializer list, before the body installs the
    // counting one. By then signers is fully constructed.
    SignedContentTest() : OutboundContentTest(signingConfig()), _previous(MessageSigners::get())
    {
        MessageSigners::install(&signers);
    }
    // This runs before signers is destroyed, so the process is not left with a pointer to a dead
    // object.
    ~SignedContentTest() override { MessageSigners::install(_previous); }

    CountingSigners signers;

private:
    MessageSigners* _previous;
};

// With keys configured, a signer is made only for a signature asked for.
TEST_F(SignedContentTest, ASignerRunsOnlyForASignatureAskedFor)
{
    const struct {
        const char* rcpt;
        const char* domain;
        int dkim, dk;
        const char* fields;
    } cases[] = {
        {"a@none.test", "none.test", 0, 0, ""},
        {"a@dkim.test", "dkim.test", 1, 0, "DKIM-Signature: "},
        {"a@both.test", "both.test", 1, 1, "DKIM-Signature: DomainKey-Signature: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        StoreOptions o;
        o.lines = {"From: joe@example.com", "Subject: hi", "", "body"};
        env.store({c.rcpt}, o);
        // The counters are cleared after the store, so they show only what the content passes
        // make.
        signers.dkim = signers.dk = 0;
        std::string out = content(c.domain);
        // Two content passes.
        EXPECT_EQ(2 * c.dkim, signers.dkim);
        EXPECT_EQ(2 * c.dk, signers.dk);
        std::string fields;
        // The names are looked for in a fixed order, so the result shows which signatures are
        // present, not how they are ordered. A name counts only at the start of a line or of the
        // whole content.
        for (const char* name : {"DKIM-Signature: ", "DomainKey-Signature: "})
            if (out.find(std::string("\n") + name) != std::string::npos || out.rfind(name, 0) == 0)
                fields += name;
        EXPECT_EQ(c.fields, fields) << out.substr(0, 400);
    }
}

}  // namespace
