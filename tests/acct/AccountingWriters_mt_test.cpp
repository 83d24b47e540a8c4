// Many producers writing to one CSV output or one binary file while the
// ticker and the timer flush and the file changes: every record arrives
// whole, once, under one header per file; and the audit log keeps each
// attempt's lines together.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acct/AccountingOutputs.h"
#include "acct/AccountingWriter.h"
#include "acct/AcctFixture.h"
#include "acct/BinaryAccountingWriter.h"
#include "acct/BinaryFixture.h"
#include "acct/CsvRecordFormatter.h"
#include "acct/CsvRegistry.h"
#include "acct/ProcessTimer.h"
#include "io/BinaryWriter.h"
#include "support/TempDir.h"
#include "support/TestThread.h"
#include "util/NumericTime_tzguard.h"

namespace {

using namespace acctfix;

constexpr int kThreads = 8;
constexpr int kRecords = 150;

// Counts "d,<rcpt>" lines of every file (headers checked) by recipient.
void countLines(const std::string& text, std::map<std::string, int>& seen, const std::string& header)
{
    ASSERT_EQ(0u, text.find(header)) << text.substr(0, 100);
    std::istringstream in(text.substr(header.size()));
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ('\r', line.back());
        line.pop_back();
        ASSERT_EQ(0u, line.find("d,")) << line;
        ++seen[line.substr(2, line.find(',', 2) - 2)];
    }
}

// A pipe output whose command writes what it reads to dir/out, with the
// d record's fields.
Ptr<PipeWriter> recordingPipe(const TempDir& dir, const char* fields)
{
    ::signal(SIGPIPE, SIG_IGN);
    const std::string script = dir / "rec.sh";
    TempDir::writeFile(script, "#!/bin/sh\ncat > \"$1\"\n");
    ::chmod(script.c_str(), 0755);
    Ptr<PipeWriter> writer(new PipeWriter());
    writer->open(output("|" + script + " " + (dir / "out"), {{"records", "d"}, {"record-fields", "d", fields}}));
    return writer;
}

// Runs produce(t) on kThreads threads t while a ticker flushes the writer
// and checks its time every millisecond.
void produceWithTicker(AccountingWriter& writer, const std::function<void(int)>& produce)
{
    std::atomic<bool> done{false};
    Ptr<FnThread> ticker = startThread([&] {
        while (!done.load()) {
            writer.flush();
            writer.timeCheck();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<Ptr<FnThread>> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.push_back(startThread([&, t] { produce(t); }));
    for (auto& p : producers)
        p->join();
    done = true;
    ticker->join();
}

void produce(CsvAccountingWriter& writer, int thread, const std::string& padding)
{
    for (int i = 0; i < kRecords; ++i) {
        std::string rcpt = "t" + std::to_string(thread) + "-" + std::to_string(i) + "@x.test";
        CsvRecordFormatter records(delivery(rcpt, padding), nullptr);
        writer.write(records);
    }
}

// Records written out and synced by many producers at once, the file
// changed meanwhile: each reaches a file once, and none waits in a buffer
// when its writeOut has returned.
TEST(AccountingWritersMt, FileOutputWritesOutAndSyncsForConcurrentProducers)
{
    TimeZoneGuard utc("UTC");
    TempDir dir;
    Ptr<FileWriter> writer(new FileWriter());
    writer->now = 1277856000 + 36000;
    writer->open(output(dir / "acct.csv", {{"records", "d"}, {"record-fields", "d", "rcpt,dsnDiag"},
                                           {"max-size", "1m"}, {"sync", "yes"}, {"delete-after", "never"}}));
    produceWithTicker(*writer, [&](int t) {
        for (int i = 0; i < kRecords; ++i) {
            std::string rcpt = "t" + std::to_string(t) + "-" + std::to_string(i) + "@x.test";
            acctfix::Tree tree;
            tree.open("delivery").field("timeLogged", "1277856000");
            tree.open("perRcptStat").field("action", "delivered").field("r", rcpt).field("status", "02000000")
                .field("diag", std::string(1000, 'p')).close();
            tree.close();
            writer->writeOut(CsvRecordFormatter(tree.tree(), nullptr), nullptr);
        }
    });
    // Nothing is flushed or closed before the files are read.
    std::map<std::string, int> seen;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
        countLines(TempDir::readFile(entry.path().string()), seen, "type,rcpt,dsnDiag\r\n");
    }
    writer->close();
    EXPECT_GE(files, 2);
    EXPECT_EQ(static_cast<size_t>(kThreads * kRecords), seen.size());
    for (const auto& [rcpt, n] : seen)
        EXPECT_EQ(1, n) << rcpt;
}

TEST(AccountingWritersMt, FileOutputUnderConcurrentProducersAndTicker)
{
    TimeZoneGuard utc("UTC");
    ProcessTimer timer;
    TempDir dir;
    Ptr<FileWriter> writer(new FileWriter());
    writer->now = 1277856000 + 36000;
    writer->open(output(dir / "acct.csv", {{"records", "d"}, {"record-fields", "d", "rcpt,orig"},
                                           {"max-size", "1m"}, {"delete-after", "never"}}));
    const std::string padding(2000, 'p');  // ~2.4 MB in all: a few changes of file
    produceWithTicker(*writer, [&](int t) { produce(*writer, t, padding); });
    writer->close();

    std::map<std::string, int> seen;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
        countLines(TempDir::readFile(entry.path().string()), seen, "type,rcpt,orig\r\n");
    }
    EXPECT_GE(files, 2);
    EXPECT_EQ(static_cast<size_t>(kThreads * kRecords), seen.size());
    for (const auto& [rcpt, count] : seen)
        EXPECT_EQ(1, count) << rcpt;
}

// A record carrying its producer's name, padded.
class Named : public OldAccountingInfo {
public:
    explicit Named(std::string name) : _name(std::move(name)) {}
    int getAcctLength() const override { return 0; }
    void writeAcct(BinaryWriter& w) const override
    {
        w.writeHeader(1, static_cast<unsigned>(BinaryWriter::stringLength(StringDsc(_name.c_str())) + 3000));
        w.writeString(StringDsc(_name.c_str()));
        w.writeBytes(StringDsc(std::string(3000, 'p').c_str()));
    }

private:
    std::string _name;
};

TEST(AccountingWritersMt, BinaryFileUnderConcurrentProducersAndTicker)
{
    TimeZoneGuard utc("UTC");
    ProcessTimer timer;
    TempDir dir;
    const std::string done = dir / "done";
    Ptr<binfix::FixedStatus> source(new binfix::FixedStatus());
    Ptr<BinaryAccountingWriter> writer(new BinaryAccountingWriter(source));
    Ptr<AccountingFileConfig> config = binfix::binaryOutput(dir / "acct.dat", 0, done);
    config->setMaxSize(1048576);  // ~3.6 MB in all: a few moves
    writer->open(config);
    produceWithTicker(*writer, [&](int t) {
        for (int i = 0; i < kRecords; ++i)
            writer->write(Named("t" + std::to_string(t) + "-" + std::to_string(i)));
    });
    writer->close();

    std::map<std::string, int> seen;
    std::vector<std::string> files{dir / "acct.dat"};
    for (const auto& entry : std::filesystem::directory_iterator(done))
        files.push_back(entry.path().string());
    EXPECT_GE(files.size(), 3u);
    for (const std::string& file : files) {
        std::vector<binfix::Field> records = binfix::parseFile(TempDir::readFile(file));
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(3u, records.front().type) << file;
        EXPECT_EQ(4u, records.back().type) << file;
        for (const binfix::Field& r : records)
            if (r.type == 1)
                ++seen[binfix::strings(r.value.substr(0, r.value.size() - 3000))[0]];
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kRecords), seen.size());
    for (const auto& [name, count] : seen)
        EXPECT_EQ(1, count) << name;
}

TEST(AccountingWritersMt, PipeOutputUnderConcurrentProducers)
{
    TempDir dir;
    Ptr<PipeWriter> writer = recordingPipe(dir, "rcpt,orig");
    std::vector<Ptr<FnThread>> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.push_back(startThread([&, t] { produce(*writer, t, "s"); }));
    for (auto& p : producers)
        p->join();
    writer->close();  // waits for the command
    std::map<std::string, int> seen;
    countLines(TempDir::readFile(dir / "out"), seen, "type,rcpt,orig\r\n");
    EXPECT_EQ(static_cast<size_t>(kThreads * kRecords), seen.size());
}

TEST(AccountingWritersMt, PipeOutputTakesReportsLargerThanItsBufferFromConcurrentProducers)
{
    TempDir dir;
    Ptr<PipeWriter> writer = recordingPipe(dir, "rcpt,orig");
    writer->setBufferLimit(2048);
    // Each thread a report of many records, far larger than the buffer,
    // between single records; the ticker offers the buffer meanwhile.
    constexpr int kReport = 400;
    produceWithTicker(*writer, [&](int t) {
        acctfix::Tree tree;
        tree.open("delivery").field("timeLogged", "1277856000").field("orig", "s");
        for (int i = 0; i < kReport; ++i)
            tree.open("perRcptStat")
                .field("action", "delivered")
                .field("r", "r" + std::to_string(t) + "-" + std::to_string(i) + "@x.test")
                .field("status", "02000000")
                .close();
        CsvRecordFormatter report(tree.close().tree(), nullptr);
        CsvRecordFormatter single(delivery("s" + std::to_string(t) + "@x.test", "s"), nullptr);
        writer->write(single);
        writer->write(report);
    });
    writer->close();
    std::map<std::string, int> seen;
    countLines(TempDir::readFile(dir / "out"), seen, "type,rcpt,orig\r\n");
    // Every record of the reports arrives once and whole; a single record
    // may find the buffer full.
    int reports = 0;
    for (const auto& [rcpt, n] : seen) {
        EXPECT_EQ(1, n) << rcpt;
        reports += rcpt[0] == 'r' ? 1 : 0;
    }
    EXPECT_EQ(kThreads * kReport, reports);
}

TEST(AccountingWritersMt, AuditLogLinesStayWhole)
{
    ProcessTimer timer;
    TempDir dir;
    Ptr<VevAuditLogWriter> log(new VevAuditLogWriter());
    log->setDirectory(CString(dir.path().c_str()));
    std::vector<Ptr<FnThread>> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.push_back(startThread([&, t] {
            for (int i = 0; i < kRecords; ++i)
                log->writeData(StringDsc(("line " + std::to_string(t) + " " + std::to_string(i) + "\t\n").c_str()));
        }));
    }
    Ptr<FnThread> syncer = startThread([&] {
        for (int i = 0; i < 50; ++i)
            log->sync();
    });
    for (auto& p : producers)
        p->join();
    syncer->join();
    log->setDirectory(CString(""));
    size_t lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::istringstream in(TempDir::readFile(entry.path().string()));
        std::string line;
        while (std::getline(in, line)) {
            ASSERT_EQ(0u, line.find("line ")) << line;
            ASSERT_EQ('\t', line.back());
            ++lines;
        }
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kRecords), lines);
}

// Holds the threads that reach it until it is opened; every wait bounded.
class Gate {
public:
    void hold() const
    {
        std::unique_lock<std::mutex> lock(_m);
        ++_held;
        _cv.notify_all();
        _cv.wait_for(lock, kBound, [this] { return _open; });
    }
    bool waitHeld() const
    {
        std::unique_lock<std::mutex> lock(_m);
        return _cv.wait_for(lock, kBound, [this] { return _held > 0; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(_m);
        _open = true;
        _cv.notify_all();
    }

    static constexpr std::chrono::seconds kBound{10};

private:
    mutable std::mutex _m;
    mutable std::condition_variable _cv;
    mutable int _held = 0;
    bool _open = false;
};

// A record whose lines take long to make, as a large report's do.
class HeldRecords : public CsvRecordFormatter {
public:
    HeldRecords(Ptr<XmlTree> tree, const Gate& gate) : CsvRecordFormatter(tree, nullptr), _gate(gate) {}
    void getPieces(const StringMap& records, bool isoTimes, int from, int pieceBytes,
                   const TakePiece& take) const override
    {
        _gate.hold();
        CsvRecordFormatter::getPieces(records, isoTimes, from, pieceBytes, take);
    }

private:
    const Gate& _gate;
};

// Whether fn ends within the gate's bound on a thread of its own (joined
// later by the caller's join).
bool endsMeanwhile(std::vector<Ptr<FnThread>>& threads, const std::function<void()>& fn)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads.push_back(startThread([fn, done] {
        fn();
        *done = true;
    }));
    auto deadline = std::chrono::steady_clock::now() + Gate::kBound;
    while (!*done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return *done;
}

// While one producer's lines are being made, another's record and a reload
// go through: the writer's lock covers only the write of finished text. The
// held record is made again for the columns the reload brought.
TEST(AccountingWritersMt, FileOutputMakesLinesOutsideItsLock)
{
    TimeZoneGuard utc("UTC");
    TempDir dir;
    Ptr<FileWriter> writer(new FileWriter());
    writer->now = 1277856000 + 36000;
    auto config = [&](const char* fields) {
        return output(dir / "acct.csv", {{"records", "d"}, {"record-fields", "d", fields}, {"delete-after", "never"}});
    };
    writer->open(config("rcpt"));
    Gate gate;
    std::vector<Ptr<FnThread>> threads;
    threads.push_back(startThread([&] { writer->write(HeldRecords(delivery("held@x.test"), gate)); }));
    ASSERT_TRUE(gate.waitHeld());
    EXPECT_TRUE(endsMeanwhile(threads, [&] { writer->write(CsvRecordFormatter(delivery("quick@x.test"), nullptr)); }));
    EXPECT_TRUE(endsMeanwhile(threads, [&] { writer->open(config("rcpt,orig")); }));
    gate.open();
    for (auto& t : threads)
        t->join();
    writer->close();

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ("type,rcpt\r\nd,quick@x.test\r\n", TempDir::readFile(files[0]));
    EXPECT_EQ("type,rcpt,orig\r\nd,held@x.test,s@example.com\r\n", TempDir::readFile(files[1]));
}

TEST(AccountingWritersMt, PipeOutputMakesLinesOutsideItsLock)
{
    TempDir dir;
    Ptr<PipeWriter> writer = recordingPipe(dir, "rcpt");
    Gate gate;
    std::vector<Ptr<FnThread>> threads;
    threads.push_back(startThread([&] { writer->write(HeldRecords(delivery("held@x.test"), gate)); }));
    ASSERT_TRUE(gate.waitHeld());
    EXPECT_TRUE(endsMeanwhile(threads, [&] { writer->write(CsvRecordFormatter(delivery("quick@x.test"), nullptr)); }));
    gate.open();
    for (auto& t : threads)
        t->join();
    writer->close();
    EXPECT_EQ("type,rcpt\r\nd,quick@x.test\r\nd,held@x.test\r\n", TempDir::readFile(dir / "out"));
}

// A CSV output that holds its first record at the gate.
class HoldingCsv : public MemoryCsv {
public:
    explicit HoldingCsv(const Gate& gate) : MemoryCsv({{"d", "rcpt"}}), _gate(gate) {}
    void write(const CsvRecordFormatter& records) override
    {
        if (!_first.exchange(true))
            _gate.hold();
        MemoryCsv::write(records);
    }

private:
    const Gate& _gate;
    std::atomic<bool> _first{false};
};

// The registry's lock is not held while its writers write.
TEST(AccountingWritersMt, RegistryIsNotHeldWhileWritersWrite)
{
    Gate gate;
    Ptr<HoldingCsv> writer(new HoldingCsv(gate));
    CsvRegistry registry(writer);
    std::vector<Ptr<FnThread>> threads;
    threads.push_back(startThread([&] { acctout::writeCsv(delivery("held@x.test"), nullptr); }));
    ASSERT_TRUE(gate.waitHeld());
    EXPECT_TRUE(endsMeanwhile(threads, [&] { acctout::writeCsv(delivery("quick@x.test"), nullptr); }));
    gate.open();
    for (auto& t : threads)
        t->join();
    EXPECT_EQ("d,quick@x.test\r\nd,held@x.test\r\n", writer->text);
}

}  // namespace
