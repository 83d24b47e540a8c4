/*
 * Delivers stored messages to a shell script through PipeDeliveryThread and checks the accounting
 * fields, arguments and input that result; two further tests cover Unescape and CRLF2Text alone. A
 * test stores a message and calls run(), which puts the command into the settings and passes one
 * delivery through deliverNext(). The script and the tests share one scratch folder: files such as
 * "code", "say" and "noread" steer the script and must be written before run(), while "args" and
 * "in" are read afterwards. Steering files stay in force for later runs of the same test.
 */
#include "delivery/PipeDeliveryThread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "delivery/LocalDeliveryFixture.h"

namespace {

using namespace dlvfix;

// A command that records its arguments and input beside itself and exits
// with the code written into its "code" file ("kill": killed by SIGKILL).
class PipeTest : public ::testing::Test {
protected:
    // The daemon ignores SIGPIPE; so do these tests.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    PipeTest()
    {
        // The script finds its folder from its own path, so the command needs no extra argument.
        // Each argument is written in brackets, which makes empty ones and embedded spaces
        // visible. Without a "code" file it exits with 0.
        ScratchDir::writeFile(cap, "#!/bin/sh\n"
                                "out=$(dirname \"$0\")\n"
                                "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$out/args\"\n"
                                "[ -f \"$out/noread\" ] || cat > \"$out/in\"\n"
                                "[ -f \"$out/say\" ] && cat \"$out/say\"\n"
                                "code=$(cat \"$out/code\" 2>/dev/null || echo 0)\n"
                                "[ \"$code\" = kill ] && kill -9 $$\n"
                                "exit $code\n");
        ::chmod(cap.c_str(), 0755);
    }

    // Each call uses a new worker and draws at most one recipient, the default of deliverNext().
    std::vector<std::string> run(const std::string& command, bool logCommands = false)
    {
        QueueSettings settings;
        settings.command.set(String(StringDsc(command.c_str())));
        settings.logCommands.set(logCommands);
        PipeDeliveryThread worker(nullptr);
        return deliverNext(env, "dropped.test", worker, settings);
    }

    DeliveryEnv env;
    ScratchDir dir;
    // It is built from dir, so it must be declared after it.
    std::string cap = dir / "cap";
};

TEST_F(PipeTest, VariablesFillArgumentsAndInputArrivesWithLfLineEnds)
{
    env.store({"\"a b+c+d\"@dropped.test"});
    // $user is the local part without its quotes, cut at the first plus: "a b+c+d" gives a b.
    // Names match in either case, $$ gives one dollar sign, and an unknown name still yields an
    // empty argument. A space in a value does not split an argument, even in the unquoted
    // ${USER}-$to.
    auto acct = run(cap + " \"$user\" ${domain} $bodytype x$$y ${USER}-$to $unknown");
    EXPECT_EQ(field(acct, "action"), "delivered");
    EXPECT_EQ(field(acct, "dlvThrough"), "pipe");
    EXPECT_EQ(ScratchDir::readFile(dir / "args"),
              "[a b][dropped.test][8BITMIME][x$y][a b-\"a b+c+d\"@dropped.test][]");
    std::string in = ScratchDir::readFile(dir / "in");
    EXPECT_EQ(in.rfind("Return-Path: <s@x.example>\nReceived: ", 0), 0u) << in;
    EXPECT_EQ(in.find('\r'), std::string::npos);
    EXPECT_NE(in.find("\nSubject: hi\n\nbody\n"), std::string::npos) << in;
    // The size counts the bytes the command received, after the line ends were shortened.
    EXPECT_EQ(field(acct, "size"), std::to_string(in.size()));
}

TEST_F(PipeTest, ExitStatusDecidesTheOutcome)
{
    struct Case {
        const char* code;
        const char* status;
        const char* diagTail;   // nullptr: no diagnostic
    } cases[] = {
        {"75", "04000000", "process exited returning 75"},
        {"67", "05010100", nullptr},
        {"68", "05010200", nullptr},
        {"64", "05050400", "process exited returning 64"},
        {"73", "05020000", "process exited returning 73"},
        {"77", "05070100", "process exited returning 77"},
        {"78", "05030500", "process exited returning 78"},
        {"127", "04000000", "process exited returning 127"},
        {"1", "04000000", "process exited returning 1"},
        {"kill", "04030000", "process was killed by signal 9"},
    };
    // Transient cases leave their recipient queued. All cases use the same address, so the result
    // does not depend on which message is drawn.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ScratchDir::writeFile(dir / "code", c.code);
        env.store({"u@dropped.test"});
        auto acct = run(cap + " $user");
        // The second digit is the status class: "04030000" has a 4 and means delayed, "05010100"
        // has a 5 and means failed.
        EXPECT_EQ(field(acct, "action"), c.status[1] == '4' ? "delayed" : "failed");
        EXPECT_EQ(field(acct, "status"), c.status);
        if (c.diagTail)
            EXPECT_EQ(field(acct, "diag"), "x-orvn;Error running \"" + cap + " u\": " + c.diagTail);
        else
            EXPECT_EQ(field(acct, "diag"), "<none>");
    }
    // A transient failure keeps the recipient queued; a permanent one does not.
    int before = env.queued("dropped.test");
    // Counts are relative to before, since the loop above left recipients in the queue. Exit code
    // 75 adds one, and 67 leaves the number unchanged.
    ScratchDir::writeFile(dir / "code", "75");
    env.store({"t@dropped.test"});
    run(cap);
    EXPECT_EQ(env.queued("dropped.test"), before + 1);
    ScratchDir::writeFile(dir / "code", "67");
    env.store({"t@dropped.test"});
    run(cap);
    EXPECT_EQ(env.queued("dropped.test"), before + 1);
}

TEST_F(PipeTest, CapturedOutputJoinsTheDiagnosticCappedOnlyWithLogCommands)
{
    ScratchDir::writeFile(dir / "code", "70");
    // The text must be longer than kOutputLimit for the cut to show.
    ScratchDir::writeFile(dir / "say", std::string(5000, 'o'));
    env.store({"u@dropped.test"});
    std::string logged = field(run(cap, true), "diag");
    std::string prefix = "x-orvn;Error running \"" + cap + "\": process exited returning 70; output: ";
    EXPECT_EQ(logged, prefix + std::string(PipeDeliveryThread::kOutputLimit, 'o'));
    env.store({"u@dropped.test"});
    EXPECT_EQ(field(run(cap, false), "diag"), "x-orvn;Error running \"" + cap + "\": process exited returning 70");
}

TEST_F(PipeTest, FailuresBeforeTheCommandRuns)
{
    env.store({"u@dropped.test"});
    auto acct = run("/nonexistent/prog $user");
    EXPECT_EQ(field(acct, "status"), "04030000");
    // A program that cannot be started gives a transient 4.3.0 status, whereas the empty command
    // below fails permanently and without a diagnostic.
    EXPECT_EQ(field(acct, "diag"), "x-orvn;Error starting pipe delivery to \"/nonexistent/prog u\": Error running "
                                   "\"/nonexistent/prog u\": not executable");

    env.store({"u@dropped.test"});
    acct = run("");
    EXPECT_EQ(field(acct, "status"), "05030501");
    EXPECT_EQ(field(acct, "diag"), "<none>");
    EXPECT_FALSE(ScratchDir::exists(dir / "args"));
}

TEST_F(PipeTest, CommandThatReadsNothingStillDelivers)
{
    ScratchDir::writeFile(dir / "noread", "");
    // The 4000 lines make about 284000 bytes, far more than a pipe usually buffers, so the writer
    // is still busy when the command exits unread.
    StoreOptions big;
    big.lines = {"Subject: big", ""};
    for (int i = 0; i < 4000; ++i)
        big.lines.push_back(std::string(70, 'x'));
    env.store({"u@dropped.test"}, big);
    EXPECT_EQ(field(run(cap), "action"), "delivered");
}

TEST(Unescape, RemovesQuotingOfALocalPart)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"}, {"\"a b\"", "a b"}, {"a\\\"b", "a\"b"}, {"a\\\\b", "a\\b"}, {"end\\", "end\\"},
        {"\"q\\\"x\"", "q\"x"},
    };
    for (const Case& c : cases) {
        String s(c.in);
        Unescape(s);
        EXPECT_EQ(std::string(s.c_str()), c.out) << c.in;
    }
}

TEST(CRLF2Text, EveryLineEndBecomesOneLf)
{
    StringSink sink;
    CRLF2Text text(sink);
    // A lone CR is a line end too. The last CR and the LF of the next write belong together and
    // must give one LF, so the converter has to remember the CR between calls.
    text.write(SSTR("a\r\nb\rc\nd\r"));
    text.write(SSTR("\ne"));
    text.flush();
    EXPECT_EQ(sink.bytes, "a\nb\nc\nd\ne");
}

}  // namespace
