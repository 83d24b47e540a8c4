// The processor worker on messages of a real processor queue: records to a
// CSV writer in memory, forwarded mail and re-delivered copies in gQueues.
#include "bounce/EmailFilterThread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acct/AcctFixture.h"
#include "acct/CsvRegistry.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "bounce/BounceFixture.h"
#include "delivery/ConcreteQueueReader.h"
#include "delivery/DeliveryFixture.h"

namespace {


using dlvfix::DeliveryEnv;
using dlvfix::StoreOptions;

// Fails at once with an exception that is neither an I/O error nor an interruption, without
// reading the mail, so the outcome does not depend on the message. The test that adds it expects
// the same handling as for a report that cannot be parsed.
class ThrowingFilter : public EmailFilter {
public:
    Ptr<XmlTree> filter(Ptr<EmailContentSender>) const override { throw IllegalStateException(SSTR("surprise")); }
};

// Stands for a read that is broken off while a filter runs. Its message differs from the one
// processOne looks for, so a test sees an interruption only if the worker answers with an
// InterruptedException of its own.
class InterruptedFilter : public EmailFilter {
public:
    Ptr<XmlTree> filter(Ptr<EmailContentSender>) const override
    {
        throw InterruptedIOException(SSTR("I/O interrupted"));
    }
};

// A filter that throws what its function throws.
class FailingFilter : public EmailFilter {
public:
    // Takes a plain function pointer, so a lambda given here can capture nothing.
    explicit FailingFilter(void (*fail)()) : _fail(fail) {}
    Ptr<XmlTree> filter(Ptr<EmailContentSender>) const override
    {
        _fail();
        // Reached only if the function returns without throwing; the filter then hands back a null
        // tree.
        return Ptr<XmlTree>();
    }

private:
    void (*_fail)();
};

// A CSV output whose writeOut, the processors' way of writing, throws what
// its function throws, or else records.
class FailingCsv : public acctfix::MemoryCsv {
public:
    // Takes only "rb" records, unlike the default output of processOne, which has "f" records too.
    FailingCsv() : MemoryCsv({{"rb", "orig,rcpt,dsnStatus"}}) {}
    void writeOut(const CsvRecordFormatter& records, reportmarks::Journal*) override
    {
        // Counted before the failure, so a test can tell an attempt that threw from no attempt at
        // all. As fail runs before write, a failed attempt leaves text empty.
        ++writtenOut;
        if (fail)
            fail();
        write(records);
    }
    void (*fail)() = nullptr;
    int writtenOut = 0;
};

// Unmatched mail, errors and re-delivered copies each go to a domain of their own, so the number
// queued for a domain tells what the worker did. A new forwarding address here needs its own
// domain block and a matching count in Outcome.
std::string processorConfig(bool deliver)
{
    return std::string("<bounce-processor>\n<address-list>\ndomain bounces.test\n</address-list>\n") +
           "forward-unmatched-to ops@ops.test\nforward-errors-to errors@err.test\n" +
           (deliver ? "deliver-email yes\n" : "") +
           "</bounce-processor>\n<domain ops.test>\ntype discard\n</domain>\n<domain err.test>\ntype discard\n"
           "</domain>\n<domain bounces.test>\ntype discard\n</domain>\n";
}

// Splits at each newline and leaves the newline out; the text must end with one, as the last step
// then puts start at text.size() and ends the loop. "a\n\nb\n" gives "a", "" and "b"; an empty
// text gives no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

const std::string kDsn =
    "Content-Type: multipart/report; report-type=delivery-status; boundary=b\n\n"
    "Hi. This is the qmail-send program at q.test.\n\n<q@q.test>:\nRemote host said: (#5.2.2)\n\n"
    "--b\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; m.test\n\n"
    "Final-Recipient: rfc822; u@a.test\nAction: failed\nStatus: 5.1.1\n\n--b--\n";

// What one pass left behind: the CSV text, then the messages queued for the processor, for the
// original domain, for ops.test and for err.test. processOne fills it by position and the four
// counts are all int, so a changed order here would compile and mix them up.
struct Outcome {
    std::string csv;
    int bounceQueue;
    int redelivered;
    int unmatched;
    int errors;
    bool interrupted;
};

Outcome processOne(const std::string& extra, const std::string& message, bool withWriter = true,
                   void (*setup)(EmailFilterThread&) = nullptr, Ptr<acctfix::MemoryCsv> output = nullptr)
{
    Ptr<acctfix::MemoryCsv> csv =
        output ? output
               : Ptr<acctfix::MemoryCsv>(new acctfix::MemoryCsv({{"rb", "orig,rcpt,dsnStatus"}, {"f", "rcpt,sourceIp"}}));
    acctfix::CsvRegistry registry(withWriter ? Ptr<CsvAccountingWriter>(csv) : Ptr<CsvAccountingWriter>());
    DeliveryEnv env(extra);
    StoreOptions o;
    o.lines = lines(message);
    env.store({"in@bounces.test"}, o);
    Ptr<EmailQueue> queue = env.queue("{bounce}");
    EXPECT_TRUE(queue);
    // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used in one that returns a
    // value, so the null queue is caught here; the result is then all zeros.
    if (!queue)
        return {};
    EmailFilterThread worker(nullptr);
    worker.prepare(QueueSettings::TYPE_BOUNCE_PROCESSOR, Ptr<OvConfig const>(env.config), queue);
    // Runs after prepare and before the first message, so a filter that setup puts first comes
    // ahead of those the worker already has.
    if (setup)
        setup(worker);
    ConcreteQueueReader reader;
    reader.open(queue, Ptr<OvConfig const>(env.config));
    Ptr<OutboundEmail> email = reader.getEmail(1, 0);
    EXPECT_TRUE(email);
    bool interrupted = false;
    if (email) {
        try {
            worker.process(email, queue->getQueueSettings());
        } catch (const InterruptedException& e) {
            // Only the message "InterruptedException" counts; an interruption with another text
            // leaves the flag false. Exceptions of other types are not caught and fail the test.
            interrupted = str(e.getMessage()) == "InterruptedException";
        }
        // Also runs after an interruption: the report must stay queued then even though the reader
        // commits it.
        reader.commit(email);
    }
    reader.close();
    return {csv->text,
            env.queued("{bounce}"),
            env.queued("bounces.test"),
            env.queued("ops.test"),
            env.queued("err.test"),
            interrupted};
}

TEST(EmailFilterThread, RecognisedReportIsRecordedAndConsumed)
{
    Outcome o = processOne(processorConfig(false), kDsn);
    EXPECT_EQ(o.csv, "rb,in@bounces.test,u@a.test,5.1.1\r\n");
    EXPECT_EQ(o.bounceQueue, 0);
    EXPECT_EQ(o.redelivered, 0);
    // The counts cannot be negative, so a sum of 0 means that each is 0.
    EXPECT_EQ(o.unmatched + o.errors, 0);
}

TEST(EmailFilterThread, DeliverEmailAlsoDeliversTheReport)
{
    Outcome o = processOne(processorConfig(true), kDsn);
    EXPECT_EQ(o.csv, "rb,in@bounces.test,u@a.test,5.1.1\r\n");
    EXPECT_EQ(o.bounceQueue, 0);
    EXPECT_EQ(o.redelivered, 1);
}

TEST(EmailFilterThread, WithoutCsvWritersTheReportIsStillConsumed)
{
    Outcome o = processOne(processorConfig(false), kDsn, false);
    EXPECT_EQ(o.csv, "");
    EXPECT_EQ(o.bounceQueue, 0);
    EXPECT_EQ(o.redelivered, 0);
}

TEST(EmailFilterThread, UnmatchedMailIsForwardedAndDelivered)
{
    Outcome o = processOne(processorConfig(false), "Subject: away\n\nI am out.\n");
    EXPECT_EQ(o.csv, "");
    EXPECT_EQ(o.unmatched, 1);
    EXPECT_EQ(o.errors, 0);
    EXPECT_EQ(o.redelivered, 1);
    // Without forward-unmatched-to nothing is forwarded.
    Outcome quiet = processOne("<bounce-processor>\n<address-list>\ndomain bounces.test\n</address-list>\n"
                               "</bounce-processor>\n<domain bounces.test>\ntype discard\n</domain>\n",
                               "Subject: away\n\nI am out.\n");
    EXPECT_EQ(quiet.redelivered, 1);
    EXPECT_EQ(quiet.bounceQueue, 0);
}

TEST(EmailFilterThread, FailedFilterForwardsTheErrorAndTheNextFilterMayRecognise)
{
    std::string broken = kDsn;
    broken.replace(broken.find("Reporting-MTA"), 13, "no colon here");
    Outcome o = processOne(processorConfig(false), broken);
    EXPECT_EQ(o.errors, 1);
    EXPECT_EQ(o.unmatched, 0);
    EXPECT_EQ(o.csv, "rb,in@bounces.test,q@q.test,5.2.2\r\n");
    EXPECT_EQ(o.bounceQueue, 0);
}

TEST(EmailFilterThread, UnexpectedFilterExceptionIsHandledLikeAParseError)
{
    Outcome o = processOne(processorConfig(false), "Subject: x\n\ny\n", true, [](EmailFilterThread& worker) {
        worker.getFilters()->addFirst(Ptr<Object>(new ThrowingFilter()));
    });
    // No other filter recognises this message either, yet it counts as an error and not as
    // unmatched: the mail is forwarded once, to err.test.
    EXPECT_EQ(o.errors, 1);
    EXPECT_EQ(o.unmatched, 0);
    EXPECT_EQ(o.redelivered, 1);
    EXPECT_EQ(o.bounceQueue, 0);
}

// Whatever a filter throws, memory among it, makes a failed report: the
// error is forwarded and the mail delivered normally, the worker goes on.
TEST(EmailFilterThread, AnyFailureOfAFilterMakesAFailedReport)
{
    struct Case {
        const char* what;
        void (*fail)();
    } cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"a standard exception", [] { throw std::length_error("too long"); }},
        {"an internal error", [] { throw Error(SSTR("check")); }},
    };
    for (const Case& c : cases) {
        // The setup lambda must convert to a function pointer and so cannot capture c; it reads
        // the function from this static, which is set anew for each case.
        static void (*fail)();
        fail = c.fail;
        Outcome o = processOne(processorConfig(false), kDsn, true, [](EmailFilterThread& worker) {
            worker.getFilters()->addFirst(Ptr<Object>(new FailingFilter(fail)));
        });
        EXPECT_EQ(o.errors, 1) << c.what;
        EXPECT_EQ(o.bounceQueue, 0) << c.what;
        // The next filter still recognises the report.
        EXPECT_EQ(o.csv, "rb,in@bounces.test,u@a.test,5.1.1\r\n") << c.what;
    }
}

// The records are written out before the report is consumed: an output
// that cannot take them leaves it queued for another pass; a failure of
// another kind while they are made makes a failed report, delivered
// normally once whatever deliver-email says.
TEST(EmailFilterThread, RecordsAreWrittenOutBeforeTheReportIsConsumed)
{
    struct Case {
        const char* what;
        bool deliver;
        void (*fail)();
        // The expected counts, where redelivered leaves out the copy that deliver-email makes of a
        // report written out. An IOException gives 1, 0, 0: the report waits, with no error mail
        // and no copy. bad_alloc gives 0, 1, 1 with or without deliver-email, so the copy is never
        // made twice.
        int queued, errors, redelivered;
    } cases[] = {
        {"written out", false, nullptr, 0, 0, 0},
        {"a full disk", false, [] { throw IOException(SSTR("No space left on device"), 28); }, 1, 0, 0},
        {"a full disk, deliver-email", true, [] { throw IOException(SSTR("No space left on device"), 28); }, 1,
         0, 0},
        {"out of memory", false, [] { throw std::bad_alloc(); }, 0, 1, 1},
        {"out of memory, deliver-email", true, [] { throw std::bad_alloc(); }, 0, 1, 1},
    };
    for (const Case& c : cases) {
        Ptr<FailingCsv> csv(new FailingCsv());
        csv->fail = c.fail;
        Outcome o = processOne(processorConfig(c.deliver), kDsn, true, nullptr, csv);
        // One attempt in each case: a failed writeOut is not repeated within the same pass.
        EXPECT_EQ(csv->writtenOut, 1) << c.what;
        EXPECT_EQ(o.bounceQueue, c.queued) << c.what;
        EXPECT_EQ(o.errors, c.errors) << c.what;
        EXPECT_EQ(o.redelivered, c.redelivered + (c.deliver && !c.fail ? 1 : 0)) << c.what;
        EXPECT_EQ(o.csv, c.fail ? "" : "rb,in@bounces.test,u@a.test,5.1.1\r\n") << c.what;
    }
}

TEST(EmailFilterThread, InterruptionLeavesTheMessageQueued)
{
    Outcome o = processOne(processorConfig(false), kDsn, true, [](EmailFilterThread& worker) {
        // Put first so that it throws before another filter can recognise kDsn; otherwise a record
        // could be written for a report that stays queued.
        worker.getFilters()->addFirst(Ptr<Object>(new InterruptedFilter()));
    });
    EXPECT_TRUE(o.interrupted);
    EXPECT_EQ(o.bounceQueue, 1);
    EXPECT_EQ(o.csv, "");
    EXPECT_EQ(o.errors + o.unmatched + o.redelivered, 0);
}

// Builds a tree under the root "acct". The build function must close each struct it opens, or the
// next one would land inside it; the root itself is left open when the tree is taken.
Ptr<XmlTree> tree(void (*build)(XmlTreeAccountingProcessor&))
{
    XmlTreeAccountingProcessor p;
    p.beginStruct(SSTR("acct"));
    build(p);
    return p.getTree();
}

TEST(EmailFilterThread, SummaryLine)
{
    struct Case {
        void (*build)(XmlTreeAccountingProcessor&);
        const char* line;
    };
    const Case cases[] = {
        {[](XmlTreeAccountingProcessor& p) {
             p.beginStruct(SSTR("dsn"));
             p.procString(SSTR("format"), SSTR("dsn"));
             p.procString(SSTR("repMta"), SSTR("M"));
             p.procString(SSTR("envId"), SSTR("E"));
             p.procString(SSTR("orig"), SSTR("O"));
             p.beginStruct(SSTR("perRcptStat"));
             p.procString(SSTR("r"), SSTR("R"));
             // Only the code is expected in the summary, as 5.1.1; the text after the blank is
             // left out.
             p.procString(SSTR("status"), SSTR("5.1.1 (no such user)"));
             p.endStruct(SSTR("perRcptStat"));
             // A recipient without fields still gets its place, with address and status empty:
             // "r::".
             p.beginStruct(SSTR("perRcptStat"));
             p.endStruct(SSTR("perRcptStat"));
             p.endStruct(SSTR("dsn"));
         },
         "dsn: mta:M envId:E from:O r:R:5.1.1 r::"},
        {[](XmlTreeAccountingProcessor& p) {
             p.beginStruct(SSTR("dsn"));
             p.procString(SSTR("format"), SSTR("qmail"));
             // Spelled repMTA here and repMta in the case above; both must come out as "mta:". The
             // blank in the value is what puts it in quotes.
             p.procString(SSTR("repMTA"), SSTR("q m"));
             p.endStruct(SSTR("dsn"));
             // A second report in the same tree follows the first with no blank between them,
             // hence "arf:" right after the closing quote.
             p.beginStruct(SSTR("fbl"));
             p.procString(SSTR("format"), SSTR("arf"));
             p.procString(SSTR("userAgent"), SSTR("Gen 1"));
             p.procString(SSTR("rcpt"), SSTR("a@b"));
             p.procString(SSTR("rcpt"), SSTR("c@d"));
             p.procString(SSTR("sourceIp"), SSTR("192.0.2.1"));
             p.endStruct(SSTR("fbl"));
         },
         "qmail: mta:\"q m\"arf: userAgent:\"Gen 1\" r:a@b r:c@d ip:192.0.2.1"},
        // Values from the report cannot close their quotes or add fields.
        {[](XmlTreeAccountingProcessor& p) {
             p.beginStruct(SSTR("dsn"));
             p.procString(SSTR("format"), SSTR("dsn"));
             p.procString(SSTR("envId"), SSTR("x\" r:ceo@corp.test:2.0.0 from:\"y"));
             // The backslash is doubled and the control character written as \x1B, so the value
             // a\b plus that character reads "a\\b\x1B" in the line.
             p.procString(SSTR("orig"), SSTR("a\\b\x1b"));
             p.beginStruct(SSTR("perRcptStat"));
             // Address and status are quoted each on their own with the colon between them, so the
             // "r:" inside the address cannot be read as another recipient.
             p.procString(SSTR("r"), SSTR("u r:v@w"));
             p.procString(SSTR("status"), SSTR("5.1.1\"x"));
             p.endStruct(SSTR("perRcptStat"));
             p.endStruct(SSTR("dsn"));
             p.beginStruct(SSTR("fbl"));
             p.procString(SSTR("format"), SSTR("arf"));
             p.procString(SSTR("rcpt"), SSTR("a b"));
             p.procString(SSTR("sourceIp"), SSTR("\"1\""));
             p.endStruct(SSTR("fbl"));
         },
         "dsn: envId:\"x\\\" r:ceo@corp.test:2.0.0 from:\\\"y\" from:\"a\\\\b\\x1B\" r:\"u r:v@w\":\"5.1.1\\\"x\""
         "arf: r:\"a b\" ip:\"\\\"1\\\"\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str(EmailFilterThread::makeSummary(tree(c.build))), c.line);
}

}  // namespace
