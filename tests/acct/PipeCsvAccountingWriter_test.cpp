// The CSV pipe output: header and records on the command's input, the end
// of a failed command with its exit and the records it left, restarts after
// the retry interval, one start for the same settings, and the bounded
// buffer and time limits that keep a command that stops reading from
// holding up the writers.
#include "acct/PipeCsvAccountingWriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "acct/AcctFixture.h"
#include "acct/CsvRecordFormatter.h"
#include "acct/ProcessTimer.h"
#include "lang/Exception.h"
#include "support/TempDir.h"
#include "support/TestThread.h"

namespace {

using namespace acctfix;

// Appends its input to the file of its first argument line by line; a line
// holding "die" kills it, one holding "quit" ends it with status 3, "stop"
// with status 0.
const char* const kRecorder = R"(#!/bin/sh
while IFS= read -r l; do
  printf '%s\n' "$l" >> "$1"
  case "$l" in
    *die*) kill -9 $$ ;;
    *quit*) exit 3 ;;
    *stop*) exit 0 ;;
  esac
done
)";

class PipeOutput : public ::testing::Test {
protected:
    PipeOutput() : sink(new RecordingSink())
    {
        ::signal(SIGPIPE, SIG_IGN);  // as in the daemon
        std::filesystem::create_directories(dir / "my dir");
        script = dir / "my dir/rec.sh";
        TempDir::writeFile(script, kRecorder);
        ::chmod(script.c_str(), 0755);
        out = dir / "out";
    }

    Ptr<AccountingFileConfig> config(const std::string& command, const char* retry = "1m")
    {
        return output("|" + command,
                      {{"records", "d"}, {"record-fields", "d", "rcpt"}, {"retry-interval", retry}});
    }
    std::string recorder() const { return "\"" + script + "\" " + out; }
    Ptr<PipeWriter> writer(const std::string& command, const char* retry = "1m")
    {
        Ptr<PipeWriter> w(new PipeWriter());
        w->now = 1000;
        w->setLogging(sink);
        w->setTimeouts(5000, 5000);
        w->open(config(command, retry));
        return w;
    }
    static void write(PipeWriter& w, const std::string& rcpt)
    {
        CsvRecordFormatter records(delivery(rcpt), nullptr);
        w.write(records);
    }
    // The recorder's file once it holds text ending in want (bounded wait).
    std::string recorded(const std::string& want)
    {
        waitFor([&] {
            std::string text = TempDir::readFile(out);
            return text.size() >= want.size() && text.compare(text.size() - want.size(), want.size(), want) == 0;
        });
        return TempDir::readFile(out);
    }
    // A command that never reads, run by a writer with these time-outs and
    // buffer.
    std::string stuckCommand()
    {
        const std::string stuck = dir / "stuck.sh";
        TempDir::writeFile(stuck, "#!/bin/sh\nexec sleep 60\n");
        ::chmod(stuck.c_str(), 0755);
        return stuck;
    }
    Ptr<PipeWriter> stuckWriter(const std::string& stuck, int writeMs, int closeMs, int64_t bufferLimit)
    {
        Ptr<PipeWriter> w(new PipeWriter());
        w->now = 1000;
        w->setLogging(sink);
        w->setTimeouts(writeMs, closeMs);
        w->setBufferLimit(bufferLimit);
        w->open(config(stuck));
        return w;
    }
    // Writes records until the writer reports the command's end.
    std::vector<std::string> writeUntilFailure(PipeWriter& w)
    {
        for (int i = 0; i < 250 && sink->lines.empty(); ++i) {
            write(w, "probe@x.test");
            if (sink->lines.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return sink->take();
    }

    TempDir dir;
    std::string script;
    std::string out;
    Ptr<RecordingSink> sink;
};

TEST_F(PipeOutput, TheCommandReceivesTheHeaderAndEachRecord)
{
    Ptr<PipeWriter> w = writer(recorder());
    EXPECT_EQ("type,rcpt\r\n", recorded("type,rcpt\r\n"));
    write(*w, "a@x.test");
    write(*w, "b@x.test");
    EXPECT_EQ("type,rcpt\r\nd,a@x.test\r\nd,b@x.test\r\n", recorded("d,b@x.test\r\n"));
    w->flush();
    EXPECT_THROW(w->startNewFile(), ConfigurationException);
    EXPECT_TRUE(w->isRunning());
    // The same settings again (the second activation of the start-up) keep
    // the command; a reload restarts it with a new header.
    Ptr<AccountingFileConfig> same = config(recorder());
    w->open(same);
    write(*w, "c0@x.test");
    w->open(same);
    write(*w, "c@x.test");
    EXPECT_EQ("type,rcpt\r\nd,a@x.test\r\nd,b@x.test\r\ntype,rcpt\r\nd,c0@x.test\r\nd,c@x.test\r\n",
              recorded("d,c@x.test\r\n"));
    w->close();
    EXPECT_FALSE(w->isRunning());
    EXPECT_TRUE(sink->take().empty());
}

TEST_F(PipeOutput, AKilledCommandIsLoggedAndRestartedAfterTheRetryInterval)
{
    Ptr<PipeWriter> w = writer(recorder());
    write(*w, "a@x.test");
    write(*w, "die@x.test");
    std::vector<std::string> logged = writeUntilFailure(*w);
    const std::string quoted = "\"" + recorder() + "\"";
    // The record that found the command gone is counted as dropped.
    ASSERT_EQ(3u, logged.size());
    EXPECT_EQ(0u, logged[0].find("Error writing to " + quoted + ": ")) << logged[0];
    EXPECT_NE(std::string::npos, logged[0].find("EPIPE")) << logged[0];
    EXPECT_EQ("Error executing " + quoted + ": process was killed by signal 9", logged[1]);
    EXPECT_EQ("Dropped 1 record for " + quoted + ", which did not read them in time", logged[2]);
    EXPECT_FALSE(w->isRunning());

    w->now = 1059;
    write(*w, "dropped@x.test");
    EXPECT_FALSE(w->isRunning());
    w->now = 1060;
    write(*w, "b@x.test");
    EXPECT_TRUE(w->isRunning());
    // What the command read before it died is kept; the restart begins with
    // a header.
    std::string text = recorded("d,b@x.test\r\n");
    EXPECT_EQ(0u, text.find("type,rcpt\r\nd,a@x.test\r\nd,die@x.test\r\ntype,rcpt\r\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("dropped")) << text;
    // The record that came while it was down is counted at the restart.
    EXPECT_EQ((std::vector<std::string>{"Dropped 1 record for " + quoted + ", which was not running"}),
              sink->take());
}

TEST_F(PipeOutput, ExitStatusesOfAnEndedCommand)
{
    struct Row {
        const char* record;
        const char* logged;  // the "Error executing" line's end, or none
    };
    for (const Row& r : {Row{"quit@x.test", "process exited returning 3"}, Row{"stop@x.test", nullptr}}) {
        SCOPED_TRACE(r.record);
        Ptr<PipeWriter> w = writer(recorder(), "0");
        write(*w, r.record);
        std::vector<std::string> logged = writeUntilFailure(*w);
        const std::string quoted = "\"" + recorder() + "\"";
        ASSERT_EQ(r.logged ? 3u : 2u, logged.size());
        EXPECT_EQ(0u, logged[0].find("Error writing to " + quoted + ": ")) << logged[0];
        if (r.logged) {
            EXPECT_EQ("Error executing " + quoted + ": " + r.logged, logged[1]);
        }
        EXPECT_EQ("Dropped 1 record for " + quoted + ", which did not read them in time", logged.back());
        // With a retry interval of 0 the next record starts it again.
        write(*w, "next@x.test");
        EXPECT_TRUE(w->isRunning());
        recorded("d,next@x.test\r\n");
        w->close();
        std::filesystem::remove(out);
    }
}

TEST_F(PipeOutput, ACommandThatCannotRunFailsTheOpenAndTheRunningOneGoesOn)
{
    for (const std::string& command : {dir / "missing-dir", dir.path()}) {
        SCOPED_TRACE(command);
        std::filesystem::create_directories(dir / "missing-dir");
        std::filesystem::remove(out);
        Ptr<PipeWriter> w = writer(recorder());
        write(*w, "a@x.test");
        try {
            w->open(config(command));
            FAIL() << "no exception";
        } catch (const IOException& e) {
            std::string text = str(e.toString());
            EXPECT_EQ("Error running \"" + command + "\": not executable", text);
        }
        // The settings in force stay: the same command takes the next
        // record, with no new header, and nothing is retried.
        EXPECT_TRUE(w->isRunning());
        write(*w, "b@x.test");
        EXPECT_EQ("type,rcpt\r\nd,a@x.test\r\nd,b@x.test\r\n", recorded("d,b@x.test\r\n"));
        w->now = 1060;
        w->timeCheck();
        EXPECT_TRUE(sink->take().empty());
        w->close();
    }
}

TEST_F(PipeOutput, ARestartThatCannotRunIsRetriedAfterTheInterval)
{
    // Its output file argument left out: the records go nowhere.
    const std::string command = "\"" + script + "\"";
    Ptr<PipeWriter> w = writer(command);
    write(*w, "die@x.test");
    ASSERT_FALSE(writeUntilFailure(*w).empty());
    EXPECT_FALSE(w->isRunning());
    ::chmod(script.c_str(), 0644);
    w->now = 1059;
    w->timeCheck();
    sink->take();
    w->now = 1060;
    w->timeCheck();
    EXPECT_EQ((std::vector<std::string>{"Error starting \"" + command + "\": Error running \"" + command +
                                        "\": not executable"}),
              sink->take());
    // The next try comes one interval after the failed one.
    w->now = 1119;
    w->timeCheck();
    EXPECT_TRUE(sink->take().empty());
    ::chmod(script.c_str(), 0755);
    w->now = 1120;
    w->timeCheck();
    EXPECT_TRUE(w->isRunning());
}

TEST_F(PipeOutput, ACommandThatStopsReadingHoldsUpNoWriterAndIsEndedAfterTheTimeLimit)
{
    const std::string stuck = stuckCommand();
    const std::string quoted = "\"" + stuck + "\"";
    Ptr<PipeWriter> w = stuckWriter(stuck, 3000, 200, 700000);
    // Far more than a pipe holds: the first two records wait in the buffer,
    // the third does not fit and is dropped; no write waits for the command.
    std::string big(300000, 'r');
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        write(*w, big + "@x.test");
    EXPECT_TRUE(w->isRunning());
    EXPECT_TRUE(sink->take().empty());
    // The ticker's check reports what was dropped.
    w->timeCheck();
    EXPECT_EQ((std::vector<std::string>{"Dropped 1 record for " + quoted + ", which did not read them in time"}),
              sink->take());
    EXPECT_TRUE(w->isRunning());
    // Taking nothing for the time-out ends it; what it left is counted.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(3100));
    w->timeCheck();
    EXPECT_FALSE(w->isRunning());
    EXPECT_EQ((std::vector<std::string>{"Error writing to " + quoted + ": Write timed out, status = ETIMEDOUT",
                                        "Error executing " + quoted + ": process was killed by signal 9",
                                        "Dropped 2 records for " + quoted + ", which did not read them in time"}),
              sink->take());

    // A command that does not end when its input closes is killed as well.
    w->setTimeouts(200, 200);
    w->open(config(stuck));
    start = std::chrono::steady_clock::now();
    w->close();
    EXPECT_LT(elapsedMs(start), 5000);
    EXPECT_EQ((std::vector<std::string>{"Error executing \"" + stuck + "\": process was killed by signal 9"}),
              sink->take());
}

TEST_F(PipeOutput, BufferedRecordsReachASlowCommand)
{
    // Reads nothing for a while, then everything.
    const std::string slow = dir / "slow.sh";
    TempDir::writeFile(slow, "#!/bin/sh\nsleep 2\nexec cat >> \"$1\"\n");
    ::chmod(slow.c_str(), 0755);
    std::string big(100000, 'r');
    for (bool timer : {true, false}) {
        SCOPED_TRACE(timer ? "the timer offers the buffer again" : "the close hands the buffer over");
        std::filesystem::remove(out);
        std::unique_ptr<ProcessTimer> processTimer(timer ? new ProcessTimer() : nullptr);
        Ptr<PipeWriter> w = writer("\"" + slow + "\" " + out);
        for (const char* name : {"a", "b", "c"})
            write(*w, name + big + "@x.test");
        // The writes did not wait for the command to read.
        EXPECT_FALSE(std::filesystem::exists(out));
        const std::string want = "type,rcpt\r\nd,a" + big + "@x.test\r\nd,b" + big + "@x.test\r\nd,c" + big +
                                 "@x.test\r\n";
        if (timer) {
            EXPECT_EQ(want, recorded("d,c" + big + "@x.test\r\n"));
        }
        w->close();
        EXPECT_EQ(want, TempDir::readFile(out));
        EXPECT_TRUE(sink->take().empty());
    }
}

// The rcpt fields of the "d" records after the header of a "type,rcpt"
// output, quoted ones unquoted; a record that is not whole fails the test.
std::vector<std::string> recipientsOf(const std::string& text)
{
    std::vector<std::string> out;
    const std::string header = "type,rcpt\r\n";
    EXPECT_EQ(0u, text.find(header));
    for (size_t p = header.size(); p < text.size();) {
        EXPECT_EQ(0u, text.compare(p, 2, "d,")) << text.substr(p, 40);
        p += 2;
        std::string field;
        if (text[p] == '"') {
            size_t end = text.find('"', p + 1);
            field = text.substr(p + 1, end - p - 1);
            p = end + 1;
        } else {
            size_t end = text.find("\r\n", p);
            field = text.substr(p, end - p);
            p = end;
        }
        EXPECT_EQ(0, text.compare(p, 2, "\r\n")) << text.substr(p, 40);
        p += 2;
        out.push_back(field);
    }
    return out;
}

// One delivery attempt with a delivered recipient for each rcpt.
CsvRecordFormatter report(const std::vector<std::string>& rcpts)
{
    acctfix::Tree t;
    t.open("delivery").field("timeLogged", "1277856000").field("orig", "s@example.com");
    for (const std::string& r : rcpts)
        t.open("perRcptStat").field("action", "delivered").field("r", r).field("status", "02000000").close();
    return CsvRecordFormatter(t.close().tree(), nullptr);
}

int64_t droppedIn(const std::vector<std::string>& logged, const std::string& why)
{
    int64_t n = 0;
    for (const std::string& line : logged)
        if (line.compare(0, 8, "Dropped ") == 0 && line.size() > why.size() &&
            line.compare(line.size() - why.size(), why.size(), why) == 0)
            n += std::stoll(line.substr(8));
    return n;
}

TEST_F(PipeOutput, AReportLargerThanTheBufferReachesTheCommandInWholeRecords)
{
    // Reads nothing for a second, then everything.
    const std::string slow = dir / "slow.sh";
    TempDir::writeFile(slow, "#!/bin/sh\nsleep 1\nexec cat >> \"$1\"\n");
    ::chmod(slow.c_str(), 0755);
    Ptr<PipeWriter> w = writer("\"" + slow + "\" " + out);
    w->setBufferLimit(4096);
    // About 60 KB, some records with a line end inside a quoted field.
    std::vector<std::string> rcpts;
    for (int i = 0; i < 2000; ++i)
        rcpts.push_back((i % 7 == 0 ? "q\r\n" : "r") + std::to_string(i) + "@x.test");
    // Another producer's records come while the report waits for room.
    std::atomic<bool> reporting{false};
    Ptr<FnThread> other = startThread([&] {
        waitFor([&] { return reporting.load(); });
        for (int k = 0; k < 50; ++k) {
            write(*w, "o" + std::to_string(k) + "@x.test");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    reporting = true;
    w->write(report(rcpts));
    other->join();
    w->close();

    std::vector<std::string> got = recipientsOf(TempDir::readFile(out));
    std::vector<std::string> ours, others;
    for (const std::string& r : got)
        (r[0] == 'o' ? others : ours).push_back(r);
    EXPECT_EQ(rcpts, ours);
    std::vector<std::string> logged = sink->take();
    EXPECT_EQ(50, static_cast<int64_t>(others.size()) + droppedIn(logged, ", which did not read them in time"));
    for (const std::string& line : logged)
        EXPECT_EQ(0u, line.find("Dropped ")) << line;
}

TEST_F(PipeOutput, AReportLargerThanTheBufferWaitsNoLongerThanTheTimeLimit)
{
    const std::string stuck = stuckCommand();
    const std::string quoted = "\"" + stuck + "\"";
    Ptr<PipeWriter> w = stuckWriter(stuck, 300, 200, 4096);
    // Far more than the pipe and the buffer hold.
    std::vector<std::string> rcpts;
    for (int i = 0; i < 8000; ++i)
        rcpts.push_back("r" + std::to_string(i) + "@x.test");
    auto start = std::chrono::steady_clock::now();
    w->write(report(rcpts));
    EXPECT_LT(elapsedMs(start), 3000);
    EXPECT_FALSE(w->isRunning());
    std::vector<std::string> logged = sink->take();
    ASSERT_EQ(3u, logged.size());
    EXPECT_EQ("Error writing to " + quoted + ": Write timed out, status = ETIMEDOUT", logged[0]);
    EXPECT_EQ("Error executing " + quoted + ": process was killed by signal 9", logged[1]);
    // What the pipe took of it is not counted.
    int64_t dropped = droppedIn(logged, ", which did not read them in time");
    EXPECT_GT(dropped, 4000);
    EXPECT_LT(dropped, 8000);
}

}  // namespace
