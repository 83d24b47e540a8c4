// The recipient listing over queues of the registry whose messages stand in
// small spool-like files: the msg elements byte for byte, the filter,
// maxItems over two queues, report recipients, removed and repeated Subject
// fields, the busy message, and a missing file failing the listing after
// the recipients listed before it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/CommandTestSupport.h"
#include "control/CommandThread.h"
#include "control/XmlRecipientLister.h"
#include "queue/QueueFixture.h"
#include "queue/RegistryFixture.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "support/TextOutput.h"

namespace {

using cmdtest::str;

using namespace spoolfix;

// Runs the queue listing command over real registry queues and spool files and compares its output
// byte for byte. Each test stores messages through the shared _writer, so that their recipients
// wait in the global gQueues, then calls list(), which folds the written text, the returned
// message or the exception into one string. msg() builds the element expected for one recipient,
// and a listing is such elements put end to end. The registry outlives a test, which is why the
// environment is started in SetUp and the queues are emptied in TearDown.
class ListingTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_env.start()) << _env.error; }
    void TearDown() override
    {
        // The registry is global, so recipients left here could turn up in the next test's
        // listing. The callback is empty because nothing more is wanted of them.
        takeAllQueued([](ConcreteEmailQueue*, Recipient*) {});
        clearAllSchedules();
    }

    // The listing's text and message; the failure text instead when it fails.
    std::string list(std::initializer_list<std::pair<const char*, const char*>> pairs)
    {
        std::unique_ptr<ArgList> args = cmdtest::argsOf(pairs);
        TextOutput out;
        try {
            // A listing that succeeds without a message ends in "|null", so "|null" alone means
            // that no recipient matched.
            Ptr<StringObject> text = CommandThread::doListQueue(out, *args);
            return out.text + "|" + (text ? str(text->getString()) : "null");
        } catch (const CommandException& e) {
            // Failures that go through this helper must come before any output. A test of a
            // failure halfway through a listing has to call doListQueue itself, as the unreadable
            // spool file test does.
            EXPECT_EQ("", out.text);
            return "fail:" + str(e.getMessage());
        }
    }

    // The subject goes in as given, so the caller passes it already escaped. An empty jobId or
    // envId leaves out the whole element instead of writing an empty one.
    static std::string msg(const std::string& queue, const std::string& orig, const std::string& rcpt,
                           const std::string& file, int64_t time, const std::string& subject,
                           const std::string& jobId = "", const std::string& envId = "")
    {
        // The time is formatted as local time here too, so the expected text does not depend on
        // the time zone of the machine.
        std::string out = "<msg><queue>" + queue + "</queue><orig>" + orig + "</orig><rcpt>" + rcpt +
                          "</rcpt><file>" + file + "</file><timeQueued>" + str(BinaryTime(time).formatLocal()) +
                          "</timeQueued><header_subject>" + subject + "</header_subject>";
        if (!jobId.empty())
            out += "<jobId>" + jobId + "</jobId>";
        if (!envId.empty())
            out += "<envId>" + envId + "</envId>";
        return out + "</msg>";
    }

    KeepMainLog _log;
    ConfigDir _config;
    // Built from _config, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    PublishedConfig _published{loadTestConfig(_config, registryConfigText())};
    SpoolEnv _env;
    SpoolFileWriter _writer;
};

TEST_F(ListingTest, ElementsFilterAndLimits)
{
    // Two Subject fields that differ in case: the later one is listed, without its outer blanks
    // and with & and < > escaped.
    std::string f1 = storeQueued(_writer, "list.test", "v1",
                                 {"Subject: first", "X-A: b", "subject:   Tea & <cake>  "}, {"a@list.test"},
                                 1700000000, "Job1");
    std::string f2 = storeQueued(_writer, "list.test", "v1", {"Subject: two"}, {"b@list.test"}, 1700000001);
    // This message carries "Subject: hidden", yet its element must show an empty subject, just
    // like the next message, which has no Subject at all.
    std::string f3 = storeQueued(_writer, "list.test", "v2", {"From: a@b.test", "Subject: hidden"}, {"c@list.test"},
                                 1700000002, nullptr, true);
    std::string f4 = storeQueued(_writer, "list.test", "v2", {"From: a@b.test"}, {"d@list.test"}, 1700000003, "job1");

    std::string a = msg("list.test/v1", "s@x.example", "a@list.test", f1, 1700000000, "Tea &amp; &lt;cake&gt;", "Job1");
    std::string b = msg("list.test/v1", "s@x.example", "b@list.test", f2, 1700000001, "two");
    std::string c = msg("list.test/v2", "s@x.example", "c@list.test", f3, 1700000002, "");
    std::string d = msg("list.test/v2", "s@x.example", "d@list.test", f4, 1700000003, "", "job1");

    EXPECT_EQ(a + b + "|null", list({{"queue", "list.test/v1"}}));
    // The queue is stored as v2 and asked for as V2, so the name is matched without regard to
    // case.
    EXPECT_EQ(c + d + "|null", list({{"queue", "list.test/V2"}}));
    // Key and value both ignore case: JOB1 finds Job1 and job1, while each element keeps the
    // spelling that was stored. The order in which a pattern visits the two queues is open, so
    // both orders pass.
    std::string jobs = list({{"queue", "list.test/*"}, {"JOBID", "JOB1"}});
    EXPECT_TRUE(jobs == a + d + "|null" || jobs == d + a + "|null") << jobs;
    // Several filters must all hold: the originator fits all four recipients, the rcpt filter
    // leaves only c.
    EXPECT_EQ(c + "|null", list({{"queue", "list.test/*"}, {"rcpt", "C@LIST.TEST"}, {"orig", "s@x.example"}}));
    // An empty orig is a filter value, not a missing filter. All four messages have an originator,
    // so none matches.
    EXPECT_EQ("|null", list({{"queue", "list.test/*"}, {"orig", ""}}));
    // maxItems over two queues: all of the first queue, then the first of
    // the second; rejected recipients do not count.
    std::string three = list({{"queue", "list.test/*"}, {"maxItems", "3"}});
    EXPECT_TRUE(three == a + b + c + "|null" || three == c + d + a + "|null") << three;
    // An empty jobId selects the recipients without a job id, b and c. Passing over a and d must
    // not use up the limit of 2.
    std::string noJob = list({{"queue", "list.test/*"}, {"maxItems", "2"}, {"jobId", ""}});
    EXPECT_TRUE(noJob == b + c + "|null" || noJob == c + b + "|null") << noJob;
    // Zero means no recipients at all, not an unlimited listing.
    EXPECT_EQ("|null", list({{"queue", "list.test/*"}, {"maxItems", "0"}}));
    EXPECT_EQ("|null", list({{"queue", "none.test/*"}}));
    // Listing a pattern that matches nothing must not create a queue as a side effect.
    EXPECT_EQ(nullptr, gQueues.findQueue(SSTR("none.test"), SSTR("v1")).get());

    EXPECT_EQ("fail:Error parsing maxItems: trailing characters after value",
              list({{"queue", "list.test"}, {"maxItems", "3x"}}));
    EXPECT_EQ("fail:Error parsing maxItems: unsigned number expected",
              list({{"queue", "list.test"}, {"maxItems", "-1"}}));
    EXPECT_EQ("fail:Queue name missing", list({{"maxItems", "1"}}));

    // A VERP message lists the encoded originator; the job id comes from
    // its "orvn-" envelope id, which a recipient's own envelope id replaces.
    Ptr<Message> vm = gSpool.newMessage(0);
    // The message is written in a fixed order: open, the envelope settings, the recipients, the
    // header and body lines, then close, which hands back the recipients to be queued.
    _writer.open(vm);
    _writer.setVerp(true);
    _writer.setOriginator(SSTR("s@x.example"));
    _writer.setDefaultEnvelopeId(SSTR("orvn-J7-1"));
    for (const char* a : {"v@verp.test", "w@verp.test"}) {
        Recipient* r = _writer.newRecipient();
        r->address = a;
        if (a[0] == 'w')
            r->defineVariable(SSTR("*envid"), SSTR("own"));
        _writer.addRecipient(r);
        // addRecipient leaves r with the caller, so each pass deletes it. The recipients queued
        // below are those returned by close.
        delete r;
    }
    _writer.writeln(SSTR("Subject: verp"));
    _writer.writeln(SSTR(""));
    _writer.writeln(SSTR("body"));
    Ptr<SpoolFileWriter::RecipientList> stored = _writer.close(nullptr, nullptr);
    List<Recipient> verp;
    verp.AppendFrom(stored->list);
    // The entry times rise by one second, 1700000005 for v and 1700000006 for w, so each expected
    // element has its own time.
    int64_t at = 1700000005;
    for (Recipient* r = verp.First(); r; r = verp.Next(r))
        r->entryTime = BinaryTime(at++);
    gQueues.getQueue(SSTR("verp.test"), SSTR(""))->enter(verp);
    std::string vf = str(vm->spoolFile.fileName);
    // Both elements list J7, taken from "orvn-J7-1". The recipient w shows "own" as its envelope
    // id but keeps the message's job id.
    EXPECT_EQ(msg("verp.test", str(Recipient::verpEncode(SSTR("s@x.example"), SSTR("v@verp.test"))), "v@verp.test", vf,
                  1700000005, "verp", "J7", "orvn-J7-1") +
                  msg("verp.test", str(Recipient::verpEncode(SSTR("s@x.example"), SSTR("w@verp.test"))),
                      "w@verp.test", vf, 1700000006, "verp", "J7", "own") + "|null",
              list({{"queue", "verp.test"}}));

    // A report recipient: no file is read, no originator, no ids.
    ArgList none;
    TextOutput reportOut;
    // The lister is used directly here, with an empty argument list and therefore without a
    // filter.
    XmlRecipientLister lister(reportOut, none);
    Ptr<Message> m = makeMessage(10, 1, "s@x.example", "no-such-file");
    // The spec names a job id "j", but the expected element has none. The subject is the fixed
    // text "Delivery report", since the named file does not exist.
    std::unique_ptr<Recipient> report(makeRecipient(m, RcptSpec{"s@x.example", 1700000009, true, false, "j"}));
    lister.setQueueName(SSTR("x.test"));
    lister.list(report.get());
    lister.writeCopies();
    EXPECT_EQ(msg("x.test", "", "s@x.example", "no-such-file", 1700000009, "Delivery report"), reportOut.text);
}

TEST_F(ListingTest, BusyQueuesPausedListingAndSpoolErrors)
{
    storeQueued(_writer, "busy.test", "v1", {"Subject: s"}, {"a@busy.test", "b@busy.test"}, 1700000000);
    storeQueued(_writer, "busy.test", "v2", {"Subject: s"}, {"c@busy.test"}, 1700000000);

    // Recipients out with a delivery are missing, and the message says so.
    Ptr<ConcreteEmailQueue> q1 = gQueues.getQueue(SSTR("busy.test"), SSTR("v1"));
    Ptr<ConcreteEmailQueue> q2 = gQueues.getQueue(SSTR("busy.test"), SSTR("v2"));
    List<Recipient> out1;
    List<Recipient> out2;
    // Takes one recipient out of each queue: a leaves v1, where b stays behind, and c leaves v2
    // empty. An empty queue still counts as busy, hence "2 queues" below.
    ASSERT_TRUE(q1->get(out1, false, 1));
    ASSERT_TRUE(q2->get(out2, false, 1));
    std::string busy = list({{"queue", "busy.test/*"}});
    EXPECT_NE(std::string::npos, busy.find("<rcpt>b@busy.test</rcpt>")) << busy;
    EXPECT_EQ(std::string::npos, busy.find("a@busy.test")) << busy;
    EXPECT_EQ(std::string::npos, busy.find("c@busy.test")) << busy;
    EXPECT_EQ("|2 queues busy while listing; consider using the --pause option.", busy.substr(busy.find('|')));
    List2<Recipient> back;
    back.LinkAfter(nullptr, out2);
    // Only v2 gets its recipient back, so v1 alone is still busy and the message must change to
    // the singular.
    q2->putBackForRetry(back);
    std::string oneBusy = list({{"queue", "busy.test/*"}});
    EXPECT_NE(std::string::npos, oneBusy.find("|1 queue busy while listing; consider using the --pause option."))
        << oneBusy;
    back.LinkAfter(nullptr, out1);
    q1->putBackForRetry(back);
    // With pause: every queue is idle and listed, and resumed afterwards.
    std::string paused = list({{"queue", "busy.test/*"}, {"pause", ""}});
    EXPECT_EQ(std::string::npos, paused.find("busy while")) << paused;
    EXPECT_NE(std::string::npos, paused.find("c@busy.test")) << paused;
    // Each pause taken for the listing must be given back, or the queues would stay stopped after
    // the command.
    EXPECT_EQ(0, q1->getPauseCountL() + q2->getPauseCountL());

    // A spool file that cannot be read fails the listing: the recipients
    // listed before it stay written, whole, and none of its own is.
    std::string gone = storeQueued(_writer, "busy.test", "v2", {"Subject: x"}, {"z@busy.test"}, 1700000001);
    ::unlink(gone.c_str());
    // Runs once without and once with pause, because the pause must also be lifted when the
    // listing ends in an exception.
    for (const char* pause : {"", "pause"}) {
        ArgList args;
        args.append(SSTR("queue"), SSTR("busy.test/*"));
        if (*pause)
            args.append(StringDsc(pause), SSTR(""));
        TextOutput out;
        try {
            // Called directly instead of through list(), which expects no output on failure. Here
            // whole elements may already have been written.
            CommandThread::doListQueue(out, args);
            ADD_FAILURE() << "the read error was lost";
        } catch (const CommandException& e) {
            // Only the start of the message is fixed, so the test asks for the prefix at position
            // 0.
            EXPECT_EQ(0u, str(e.getMessage()).find("Error reading spool file: ")) << str(e.getMessage());
        }
        EXPECT_EQ(std::string::npos, out.text.find("z@busy.test")) << out.text;
        // Depending on which queue comes first, the output may be empty. Otherwise its last six
        // characters must be "</msg>", which shows that no element was cut off.
        EXPECT_TRUE(out.text.empty() || out.text.substr(out.text.size() - 6) == "</msg>") << out.text;
        EXPECT_EQ(0, q1->getPauseCountL() + q2->getPauseCountL());
    }
}

}  // namespace
