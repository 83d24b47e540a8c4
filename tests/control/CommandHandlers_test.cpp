// The handlers that need no connection: queue names and their checks, the
// texts of the replies, stopping SMTP connections, rotating accounting
// files and the log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acct/AccountingWriter.h"
#include "control/CommandTestSupport.h"
#include "control/CommandThread.h"
#include "daemon/DaemonFixture.h"
#include "io/File.h"
#include "queue/Queues.h"
#include "runtime/WorkerTestSupport.h"

namespace {

using cmdtest::failureOf;
using cmdtest::str;

// Checks the small text helpers that the replies are built from, with no worker or connection.
TEST(CommandTextsTest, PluralsMessagesAndDescriptions)
{
    EXPECT_EQ("1 queue", str(pl(1, SSTR("queue"))));
    // Only exactly 1 gives the singular; 0 and -1 take the plural.
    EXPECT_EQ("0 queues", str(pl(0, SSTR("queue"))));
    EXPECT_EQ("-1 files", str(pl(-1, SSTR("file"))));
    EXPECT_EQ("3 matching queues", str(pl(3, SSTR("matching queue"))));

    // A period is added only where there is text that does not already end in one, so an empty
    // message stays empty.
    EXPECT_EQ("", str(CommandThread::message(SSTR(""))->getString()));
    EXPECT_EQ("Done.", str(CommandThread::message(SSTR("Done"))->getString()));
    EXPECT_EQ("Done.", str(CommandThread::message(SSTR("Done."))->getString()));

    struct Split {
        const char* name;
        const char* domain;
        const char* vmta;
    };
    const Split splits[] = {{"a.example", "a.example", ""},
                            {"a.example/", "a.example", ""},
                            {"a.example/v1", "a.example", "v1"},
                            {"[10.0.0.0/8]/*", "[10.0.0.0", "8]/*"}};
    for (const Split& s : splits) {
        // Both outputs start with old text, so one that is not assigned shows up. "a.example" has
        // no slash and must still empty vmta.
        String domain("old");
        String vmta("old");
        CommandThread::parseQueueName(domain, vmta, StringDsc(s.name));
        EXPECT_EQ(s.domain, str(domain)) << s.name;
        EXPECT_EQ(s.vmta, str(vmta)) << s.name;
    }

    // Argument names are matched without regard to case and printed in their fixed spelling, so
    // JOBID comes out as jobId.
    std::unique_ptr<ArgList> a = cmdtest::argsOf({{"queue", "*/*"}, {"JOBID", "j1"}, {"envid", "e1"}});
    EXPECT_EQ("from queue */* with jobId=\"j1\" and with envId=\"e1\"", str(CommandThread::describeMatchingMsgs(*a)));
    // An argument that is given but empty is still named as a filter.
    a = cmdtest::argsOf({{"queue", "x.example"}, {"envId", ""}});
    EXPECT_EQ("from queue x.example with envId=\"\"", str(CommandThread::describeMatchingMsgs(*a)));
    // Every filter the selection applies is named.
    a = cmdtest::argsOf({{"queue", "dst.test/*"}, {"orig", "a@src.test"}});
    EXPECT_EQ("from queue dst.test/* with orig=\"a@src.test\"", str(CommandThread::describeMatchingMsgs(*a)));
    // The order in the text is fixed: rcpt is given first here and named last.
    a = cmdtest::argsOf({{"queue", "dst.test"}, {"rcpt", "b@dst.test"}, {"jobId", "j"}, {"orig", ""}});
    EXPECT_EQ("from queue dst.test with jobId=\"j\" and with orig=\"\" and with rcpt=\"b@dst.test\"",
              str(CommandThread::describeMatchingMsgs(*a)));
}

TEST(CommandQueueNameTest, CheckedNamesAndTheirFailures)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> arguments;
        std::string failure;
    };
    // An empty failure marks a name that must be accepted. Patterns and a name in braces pass this
    // check, while a wildcard in front of an address literal does not.
    const Case cases[] = {
        {{}, "Queue name missing"},
        {{{"other", "x"}}, "Queue name missing"},
        {{{"QUEUE", "a.example/v_1"}}, ""},
        {{{"queue", "*/*"}}, ""},
        {{{"queue", "[*.]a.example/*"}}, ""},
        {{{"queue", "[10.0.0.0/8]/*"}}, ""},
        {{{"queue", "{bounce}"}}, ""},
        {{{"queue", "a..example"}}, "Invalid queue name: Invalid domain name: "},
        {{{"queue", "a.example/v 1"}}, "Invalid queue name: Invalid virtual MTA name: "},
        {{{"queue", "*.[1.2.3.4]"}}, "Invalid queue name: Invalid domain name: "},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ArgList> list = cmdtest::argsOf(c.arguments);
        std::string failure = failureOf([&] { CommandThread::getQueueName(*list); });
        // Empty needs a branch of its own: searching for an empty text finds it at position 0 of
        // any message, so the prefix check below would pass on every failure.
        if (c.failure.empty())
            EXPECT_EQ("", failure);
        else
            EXPECT_EQ(0u, failure.find(c.failure)) << "[" << failure << "] for " << c.arguments[0].second;
    }
    // An existing-queue listing never creates one.
    std::unique_ptr<ArgList> a = cmdtest::argsOf({{"queue", "nowhere.example/*"}});
    EXPECT_EQ(0, CommandThread::listExistingQueues(*a)->size());
    // Looks in the global queues afterwards, since an empty listing alone would not show that no
    // queue was created.
    EXPECT_EQ(nullptr, gQueues.findQueue(SSTR("nowhere.example"), SSTR("")).get());
}

TEST(CommandQueueNameTest, DomainsAndVirtualMtas)
{
    ConfigDir dir;
    std::string text = "host-name mta.example.com\nspool " + dir.root + "/spool\nlog-file " + dir.root +
                       "/orvn.log\n<virtual-mta Out1>\n</virtual-mta>\n";
    Ptr<OvConfig const> config = loadTestConfig(dir, text);
    // These two calls pass by not throwing. An empty name is accepted, and "out1" finds the
    // configured Out1 despite its case.
    CommandThread::checkExistingVmta(SSTR(""), config);
    CommandThread::checkExistingVmta(SSTR("out1"), config);
    EXPECT_EQ("Virtual MTA \"Nope\" does not exist",
              failureOf([&] { CommandThread::checkExistingVmta(SSTR("Nope"), config); }));

    CommandThread::checkValidDomain(SSTR("a.example"));
    // The dot makes the difference: "{bounce.x}" is accepted, "{bounce}" is refused as
    // unqualified.
    CommandThread::checkValidDomain(SSTR("{bounce.x}"));
    EXPECT_THROW(CommandThread::checkValidDomain(SSTR("{bounce}")), UnqualifiedDomainException);
    EXPECT_THROW(CommandThread::checkValidDomain(SSTR("a..example")), EmailDomainException);
}

TEST(StopSmtpTest, ArgumentErrorsAndCounts)
{
    struct Case {
        bool inbound;
        std::vector<std::pair<const char*, const char*>> arguments;
        std::string text;
    };
    // 256 is one above the largest address byte and 33 one above the longest mask. No connections
    // exist here, so patterns that match everything report 0 out of 0.
    const Case cases[] = {
        {true, {}, "\"sourceIp\" parameter missing"},
        {true, {{"sourceip", "10.0.0.256"}}, "Error parsing \"10.0.0.256\": IP address byte too large"},
        {true, {{"sourceIp", "10.0.0.0/33"}}, "Error parsing \"10.0.0.0/33\": CIDR mask too large (>32)"},
        {true, {{"sourceIp", "0.0.0.0/0"}}, "0 out of 0 total inbound connection(s) stopped."},
        {false, {}, "Queue name missing"},
        {false, {{"queue", "[10.0.0.0/8]/*"}}, "Invalid domain name pattern: "},
        {false, {{"queue", "a.example/b c"}}, "Invalid virtual mta name: "},
        {false, {{"queue", "*/*"}}, "0 out of 0 total outbound connection(s) stopped."},
    };
    // Declared before the thread that points to it, so it is destroyed after it. The thread is not
    // started; it only serves as the object to call the inbound handler on.
    WorkerPool pool(&CommandThread::New, OvThreads::getThreadGroup(), Ptr<TraceSink>(new LockedSink()));
    Ptr<CommandThread> thread(new CommandThread(&pool));
    for (const Case& c : cases) {
        std::unique_ptr<ArgList> list = cmdtest::argsOf(c.arguments);
        std::string text;
        // Replies and refusals are compared through the same text. Only CommandException is
        // expected; another exception fails the test.
        try {
            Ptr<StringObject> m = c.inbound ? thread->cmdStopSmtpIn(*list) : CommandThread::cmdStopSmtpOut(*list);
            text = str(m->getString());
        } catch (const CommandException& e) {
            text = str(e.getMessage());
        }
        // Compares the start only, because some of the expected texts end where a more detailed
        // reason follows.
        EXPECT_EQ(0u, text.find(c.text)) << text;
    }
}

// An accounting output that counts its rotations or fails them.
class FakeWriter : public AccountingWriter {
public:
    // Rotates counts a success; the other two make startNewFile() throw an I/O or a configuration
    // error.
    enum Mode { Rotates, IoFails, NotConfigured };
    explicit FakeWriter(Mode mode) : _mode(mode) {}
    void setLogging(Ptr<TraceSink>) override {}
    Ptr<Prepared> prepare(Ptr<AccountingFileConfig const>) override { return Ptr<Prepared>(new Prepared()); }
    void commit(Ptr<Prepared>) override {}
    void timeCheck() override {}
    void flush() override {}
    void close() override {}
    void startNewFile() override
    {
        // Both failures throw before the counter is raised, so rotations counts successes only.
        if (_mode == IoFails)
            throw IOException(SSTR("Error renaming x"), 13);
        if (_mode == NotConfigured)
            throw ConfigurationException(
                SSTR("Cannot start new file for /b/acct.bin: neither rotation nor moving enabled"));
        ++rotations;
    }
    int rotations = 0;

private:
    Mode _mode;
};

class RotateTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The writers are a process-wide map. Each test gets an empty one, and TearDown puts the
        // saved one back.
        _saved = gAccWriters;
        gAccWriters = new HashMap();
        _thread = new CommandThread(&_pool);
    }
    void TearDown() override { gAccWriters = _saved; }

    Ptr<FakeWriter> add(const char* key, FakeWriter::Mode mode)
    {
        Ptr<FakeWriter> writer(new FakeWriter(mode));
        // File outputs are keyed by a File. The pipe output in the test below has a plain string
        // as its key and is not selected for rotation.
        gAccWriters->put(Ptr<Object>(new File(StringDsc(key))), Ptr<Object>(writer));
        return writer;
    }
    std::string rotate(const char* file)
    {
        ArgList list;
        // A null file leaves the argument out altogether, which asks for all file outputs.
        if (file)
            list.append(SSTR("file"), StringDsc(file));
        return cmdtest::runHandler(*_thread, &CommandThread::cmdRotateAccounting, list);
    }

    Ptr<HashMap> _saved;
    // Declared before _thread, so it is destroyed after the thread that was given its address.
    WorkerPool _pool{&CommandThread::New, OvThreads::getThreadGroup(), Ptr<TraceSink>(new LockedSink())};
    Ptr<CommandThread> _thread;
};

TEST_F(RotateTest, SelectsFileOutputsByPathOrBareName)
{
    Ptr<FakeWriter> a = add("/a/acct.csv", FakeWriter::Rotates);
    Ptr<FakeWriter> b = add("/b/other.csv", FakeWriter::Rotates);
    // This writer would fail if it were chosen, so a wrong selection would show in the reply.
    gAccWriters->put(Ptr<Object>(StringObject::New(SSTR("|/bin/cat"))),
                     Ptr<Object>(new FakeWriter(FakeWriter::IoFails)));

    EXPECT_EQ("2 files rotated.", rotate(nullptr));
    EXPECT_EQ("1 file rotated.", rotate("acct.csv"));
    EXPECT_EQ("1 file rotated.", rotate("/b/other.csv"));
    // A name with a directory must match the whole path; the bare name of /a/acct.csv being equal
    // is not enough.
    EXPECT_EQ("fail:No applicable accounting files", rotate("/c/acct.csv"));
    EXPECT_EQ("fail:No applicable accounting files", rotate("|/bin/cat"));
    // One rotation comes from the call without a file and one from the call that names the output.
    EXPECT_EQ(2, a->rotations);
    EXPECT_EQ(2, b->rotations);
}

TEST_F(RotateTest, PartialAndTotalFailuresListEveryFailedOutput)
{
    add("/a/acct.csv", FakeWriter::Rotates);
    add("/b/acct.bin", FakeWriter::NotConfigured);
    // Each failure ends in a line end, and the period that closes a message comes after it. When
    // nothing was rotated the same list is thrown as the failure, without that period.
    EXPECT_EQ("1 file rotated; other file(s) failed:\n"
              "Cannot start new file for /b/acct.bin: neither rotation nor moving enabled\n.",
              rotate(nullptr));
    EXPECT_EQ("fail:Cannot start new file for /b/acct.bin: neither rotation nor moving enabled\n", rotate("acct.bin"));
    // A new map drops the two writers above, so that the I/O failure is the only outcome.
    gAccWriters = new HashMap();
    add("/c/x.csv", FakeWriter::IoFails);
    std::string text = rotate(nullptr);
    // Only the start is compared, as the text of the status is not fixed here.
    EXPECT_EQ(0u, text.find("fail:Error renaming x, status = ")) << text;
    EXPECT_EQ('\n', text.back());
}

TEST_F(RotateTest, LoggingRotationNeedsAFileAndGenerations)
{
    ConfigDir dir;
    ArgList none;
    OvConfig::setCurrent(loadTestConfig(dir, "host-name mta.example.com\nspool " + dir.root + "/spool\nlog-file " +
                                                 dir.root + "/orvn.log\nlog-rotate 0\n"));
    EXPECT_EQ("Logging file rotation not configured", failureOf([&] { _thread->cmdRotateLogging(none); }));
    // The configuration still has log-rotate 0, so the changed message shows that standard output
    // is checked first.
    gStartOptions.logToStdout = true;
    EXPECT_EQ("Unable to rotate while logging to standard output",
              failureOf([&] { _thread->cmdRotateLogging(none); }));
    // Both settings are process-wide and are put back for later tests.
    gStartOptions.logToStdout = false;
    OvConfig::setCurrent(nullptr);
}

}  // namespace
