// The file outputs, CSV and binary, and the audit log keep their files to
// whole records: a
// record left partly written by a crash is cut off when the file is opened
// again, a write that fails part-way (a full disk, here the file size limit)
// leaves no fragment and the records after it are whole, and every record
// an output cannot take is counted in one log line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acct/AccountingWriter.h"
#include "acct/AcctFixture.h"
#include "acct/BinaryAccountingWriter.h"
#include "acct/BinaryFixture.h"
#include "acct/CsvRecordFormatter.h"
#include "acct/FileCsvAccountingWriter.h"
#include "acct/ReportMarks.h"
#include "io/BinaryWriter.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"
#include "util/NumericTime_tzguard.h"

namespace {

using namespace acctfix;
namespace fs = std::filesystem;

constexpr int64_t kJune30 = 1277856000;  // 2010-06-30 00:00:00 UTC
constexpr int64_t kDay = 86400;

int64_t fileSize(const std::string& path)
{
    return static_cast<int64_t>(fs::file_size(path));
}

// One output under test, opened afresh by each open() as after a restart.
class Output {
public:
    virtual ~Output() = default;
    virtual const char* name() const = 0;
    // The file the records go to, and the name of the output in log lines.
    virtual std::string path() const = 0;
    virtual std::string output() const = 0;
    virtual void open() = 0;
    // Writes out what is buffered; logs what was dropped; writes out and
    // closes the file.
    virtual void flush() = 0;
    virtual void timeCheck() = 0;
    virtual void close() = 0;
    // One accounting event holding a record for each id, padded.
    virtual void write(const std::vector<std::string>& ids, size_t pad) = 0;
    // The ids of the file's records in order; a record that is not whole
    // fails the test.
    virtual std::vector<std::string> ids(const std::string& content) const = 0;
    // The start of a record, as a crash leaves it.
    virtual std::string torn() const = 0;
    // Makes the next file of the output impossible to open and brings its
    // time: the writer's time check then closes it.
    virtual void failNextFile() = 0;

    void write(const std::string& id, size_t pad) { write(std::vector<std::string>{id}, pad); }
    std::vector<std::string> ids() const { return ids(TempDir::readFile(path())); }

    Ptr<RecordingSink> sink{new RecordingSink()};
};

class CsvOutput : public Output {
public:
    explicit CsvOutput(const TempDir& dir) : _dir(dir / "out") { fs::create_directories(_dir); }
    const char* name() const override { return "csv"; }
    std::string path() const override { return _dir + "/acct-2010-06-30-0000.csv"; }
    std::string output() const override { return _dir + "/acct.csv"; }
    void open() override
    {
        _writer = new FileWriter();
        _writer->now = _now;
        _writer->setLogging(sink);
        _writer->open(acctfix::output(_dir + "/acct.csv",
                             {{"records", "d"}, {"record-fields", "d", "rcpt,dsnDiag"}, {"delete-after", "never"}}));
    }
    void flush() override { _writer->flush(); }
    void timeCheck() override { _writer->timeCheck(); }
    void close() override { _writer->close(); }
    void write(const std::vector<std::string>& ids, size_t pad) override
    {
        Tree t;
        // The padding is the recipient's own: a value the lines share is bounded.
        t.open("delivery").field("timeLogged", "1277856000");
        for (const std::string& id : ids)
            t.open("perRcptStat")
                .field("action", "delivered")
                .field("r", id)
                .field("status", "02000000")
                .field("diag", std::string(pad, 'p'))
                .close();
        t.close();
        CsvRecordFormatter records(t.tree(), nullptr);
        if (writingOut)
            _writer->writeOut(records, marks);
        else
            _writer->write(records);
    }
    // Whether write goes through writeOut, as the processors write, and
    // the report marks it is given.
    bool writingOut = false;
    reportmarks::Journal* marks = nullptr;
    std::vector<std::string> ids(const std::string& content) const override
    {
        std::vector<std::string> out;
        const std::string header = "type,rcpt,dsnDiag\r\n";
        EXPECT_EQ(0u, content.find(header)) << content.substr(0, 40);
        if (content.empty())
            return out;
        EXPECT_EQ("\r\n", content.substr(content.size() - 2)) << "a record cut short at the end";
        for (size_t p = header.size(); p < content.size();) {
            size_t end = content.find("\r\n", p);
            if (end == std::string::npos)
                end = content.size();
            std::string line = content.substr(p, end - p);
            p = end + 2;
            size_t comma = line.find(',', 2);
            EXPECT_TRUE(line.compare(0, 2, "d,") == 0 && comma != std::string::npos &&
                        line.find_first_not_of('p', comma + 1) == std::string::npos)
                << "not a whole record: " << line.substr(0, 60);
            out.push_back(line.substr(2, comma - 2));
        }
        return out;
    }
    std::string torn() const override { return "d,torn@x.test,ppp"; }
    void failNextFile() override
    {
        fs::rename(_dir, _dir + "-gone");
        _now = kJune30 + kDay + 60;
        _writer->now = _now;
    }

private:
    std::string _dir;
    int64_t _now = kJune30 + 36000;
    Ptr<FileWriter> _writer;
};

class ClockedBinary : public BinaryAccountingWriter {
public:
    explicit ClockedBinary(Ptr<StatusSource const> source) : BinaryAccountingWriter(source) {}
    BinaryTime getCurrentTime() const override { return BinaryTime(now.load()); }
    std::atomic<int64_t> now{0};
};

// Records of type 1 holding one bytes field: an id, a blank and padding.
class Tagged : public OldAccountingInfo {
public:
    Tagged(std::vector<std::string> ids, size_t pad) : _ids(std::move(ids)), _pad(pad) {}
    int getAcctLength() const override { return 0; }
    void writeAcct(BinaryWriter& w) const override
    {
        for (const std::string& id : _ids) {
            std::string text = id + " " + std::string(_pad, 'p');
            auto length = static_cast<unsigned>(text.size());
            w.writeHeader(1, BinaryWriter::fieldLength(16, length));
            w.writeHeader(16, length);
            w.writeBytes(StringDsc(text.c_str()));
        }
    }

private:
    std::vector<std::string> _ids;
    size_t _pad;
};

class BinaryOutput : public Output {
public:
    explicit BinaryOutput(const TempDir& dir) : _path(dir / "acct.dat") {}
    const char* name() const override { return "binary"; }
    std::string path() const override { return _path; }
    std::string output() const override { return _path; }
    void open() override
    {
        _writer = new ClockedBinary(Ptr<binfix::FixedStatus>(new binfix::FixedStatus()));
        _writer->now = _now;
        _writer->setLogging(sink);
        _writer->open(binfix::binaryOutput(_path));
    }
    void flush() override { _writer->flush(); }
    void timeCheck() override { _writer->timeCheck(); }
    void close() override { _writer->close(); }
    void write(const std::vector<std::string>& ids, size_t pad) override { _writer->write(Tagged(ids, pad)); }
    std::vector<std::string> ids(const std::string& content) const override
    {
        std::vector<std::string> out;
        try {
            for (const binfix::Field& r : binfix::parseFile(content)) {
                EXPECT_TRUE(r.type == 1 || r.type == 3 || r.type == 4) << "type " << r.type << " at " << r.offset;
                if (r.type != 1)
                    continue;
                std::vector<binfix::Field> fields = binfix::parseFields(r.value);
                size_t blank = fields.empty() ? 0 : fields[0].value.find(' ');
                EXPECT_TRUE(fields.size() == 1 && fields[0].type == 16 && blank != std::string::npos &&
                            fields[0].value.find_first_not_of('p', blank + 1) == std::string::npos)
                    << "not a whole record at " << r.offset;
                if (!fields.empty())
                    out.push_back(fields[0].value.substr(0, blank));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        return out;
    }
    std::string torn() const override { return std::string("\x81\x00\x01\x00\x50\xfc", 6) + "torn"; }
    void failNextFile() override
    {
        // A file of another kind where the next one would go, at a new day.
        TempDir::writeFile(_path + ".other", "type,rcpt\r\n");
        fs::rename(_path + ".other", _path);
        _now = kJune30 + kDay + 60;
        _writer->now = _now;
    }

private:
    std::string _path;
    int64_t _now = kJune30 + 36000;
    Ptr<ClockedBinary> _writer;
};

class ClockedAudit : public VevAuditLogWriter {
public:
    NumericTime getCurrentUtcTime() const override { return NumericTime::toUtc(BinaryTime(now)); }
    int64_t now = 0;
};

// The audit log: a delivery attempt's lines in one text, "d", the id and
// the padding as tab-separated fields.
class AuditOutput : public Output {
public:
    explicit AuditOutput(const TempDir& dir) : _dir(dir / "audit") { fs::create_directories(_dir); }
    const char* name() const override { return "audit"; }
    std::string path() const override { return _dir + "/mta20100630-10.log"; }
    std::string output() const override { return "audit log " + _dir; }
    void open() override
    {
        _writer = new ClockedAudit();
        _writer->now = _now;
        _writer->setLogging(sink);
        _writer->setDirectory(CString(_dir.c_str()));
    }
    // sync writes out and logs the drops.
    void flush() override { _writer->sync(); }
    void timeCheck() override { _writer->sync(); }
    void close() override { _writer->setDirectory(CString("")); }
    void write(const std::vector<std::string>& ids, size_t pad) override
    {
        std::string text;
        for (const std::string& id : ids)
            text += "d\t" + id + "\t" + std::string(pad, 'p') + "\t\n";
        _writer->writeData(StringDsc(text.c_str()));
    }
    std::vector<std::string> ids(const std::string& content) const override
    {
        std::vector<std::string> out;
        if (content.empty())
            return out;
        EXPECT_EQ('\n', content.back()) << "a line cut short at the end";
        for (size_t p = 0; p < content.size();) {
            size_t end = content.find('\n', p);
            if (end == std::string::npos)
                end = content.size();
            std::string line = content.substr(p, end - p);
            p = end + 1;
            size_t tab = line.find('\t', 2);
            EXPECT_TRUE(line.compare(0, 2, "d\t") == 0 && tab != std::string::npos && line.back() == '\t' &&
                        line.find_first_not_of('p', tab + 1) == line.size() - 1)
                << "not a whole line: " << line.substr(0, 60);
            out.push_back(line.substr(2, tab - 2));
        }
        return out;
    }
    std::string torn() const override { return "d\ttorn\tppp"; }
    void failNextFile() override
    {
        fs::rename(_dir, _dir + "-gone");
        _now += kDay;
        _writer->now = _now;
    }

private:
    std::string _dir;
    int64_t _now = kJune30 + 36000;
    Ptr<ClockedAudit> _writer;
};

class WholeRecords : public ::testing::Test {
protected:
    template <class Test>
    void forEachOutput(Test test)
    {
        for (int kind = 0; kind < 3; ++kind) {
            TempDir dir;
            std::unique_ptr<Output> o;
            if (kind == 0)
                o.reset(new CsvOutput(dir));
            else if (kind == 1)
                o.reset(new BinaryOutput(dir));
            else
                o.reset(new AuditOutput(dir));
            SCOPED_TRACE(o->name());
            test(*o);
        }
    }
    static std::vector<std::string> range(int from, int to)
    {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i)
            out.push_back("r" + std::to_string(i));
        return out;
    }
    static size_t countStarting(const std::vector<std::string>& lines, const std::string& start)
    {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.compare(0, start.size(), start) == 0;
        }));
    }

    TimeZoneGuard utc{"UTC"};
};

TEST_F(WholeRecords, ARecordLeftPartlyWrittenIsCutOffWhenTheFileIsOpened)
{
    forEachOutput([](Output& o) {
        o.open();
        o.write("r0", 10);
        o.write("r1", 10);
        o.close();
        TempDir::writeFile(o.path(), TempDir::readFile(o.path()) + o.torn());
        o.sink->take();

        o.open();  // as after a restart
        o.write("r2", 10);
        o.close();
        EXPECT_EQ(range(0, 3), o.ids());
        EXPECT_EQ((std::vector<std::string>{"Cut off partial record of " + std::to_string(o.torn().size()) +
                                            " bytes at the end of " + o.path()}),
                  o.sink->take());
    });
}

TEST_F(WholeRecords, AWriteThatFailsPartWayLeavesNoFragmentAndTheNextRecordIsWhole)
{
    forEachOutput([](Output& o) {
        FileSizeLimit limit;
        o.open();
        o.write("r0", 100);
        o.flush();
        limit.set(fileSize(o.path()) + 3000);
        // More than the buffer holds: writing it out fails part-way.
        for (int i = 1; i < 100; ++i)
            o.write("r" + std::to_string(i), 1000);
        o.flush();
        std::vector<std::string> onDisk = o.ids();
        EXPECT_EQ(range(0, 1), onDisk) << "only whole records on the disk";

        limit.lift();
        for (int i = 100; i < 105; ++i)
            o.write("r" + std::to_string(i), 1000);
        o.flush();
        o.timeCheck();
        o.close();
        std::vector<std::string> kept = o.ids();
        std::set<std::string> unique(kept.begin(), kept.end());
        EXPECT_EQ(kept.size(), unique.size()) << "no record twice";
        std::vector<std::string> after = range(100, 105);
        ASSERT_GE(kept.size(), after.size());
        EXPECT_TRUE(std::equal(after.begin(), after.end(), kept.end() - 5)) << "the records after it, whole";
        EXPECT_EQ("r0", kept.front());

        std::vector<std::string> logged = o.sink->take();
        EXPECT_EQ(1u, countStarting(logged, "Error ")) << "one line for the run of failures";
        ASSERT_FALSE(logged.empty());
        size_t dropped = 105 - kept.size();
        EXPECT_GT(dropped, 0u);
        EXPECT_EQ((std::vector<std::string>{"Dropped " + std::to_string(dropped) + " records for " + o.output() +
                                            ", which could not write them"}),
                  std::vector<std::string>(logged.end() - 1, logged.end()));
    });
}

TEST_F(WholeRecords, ARecordThatFailsPastTheBufferLeavesTheOneBeforeItWhole)
{
    forEachOutput([](Output& o) {
        FileSizeLimit limit;
        o.open();
        o.flush();
        o.write("r0", 100);
        limit.set(fileSize(o.path()) + 50);
        o.write("r1", 100000);  // the buffer with r0 cannot be written out whole
        limit.lift();
        o.write("r2", 100);
        o.close();
        EXPECT_EQ((std::vector<std::string>{"r0", "r2"}), o.ids());
    });
}

TEST_F(WholeRecords, RecordsThatComeWhileNoFileCanBeOpenedAreCounted)
{
    forEachOutput([](Output& o) {
        o.open();
        o.write("r0", 10);
        o.failNextFile();
        o.timeCheck();
        o.sink->take();
        o.write("r1", 10);
        o.write(std::vector<std::string>{"r2", "r3"}, 10);
        o.write("r4", 10);
        o.timeCheck();
        o.timeCheck();  // nothing more dropped: no line
        std::vector<std::string> logged = o.sink->take();
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ((std::vector<std::string>{"Dropped 4 records for " + o.output() + ", which had no file open"}),
                  std::vector<std::string>(logged.end() - 1, logged.end()));
        EXPECT_EQ(1u, countStarting(logged, "Dropped "));
        o.write("r5", 10);
        o.close();
        logged = o.sink->take();
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ("Dropped 1 record for " + o.output() + ", which had no file open", logged.back());
    });
}

// A report's records through writeOut are in the file when it returns; a
// file that cannot take them, or none open, throws and keeps none of them
// (the report stays queued, so they are not dropped records), while the
// records of others buffered before them stay whole.
TEST_F(WholeRecords, RecordsWrittenOutAreInTheFileOrThrow)
{
    TempDir dir;
    CsvOutput csv(dir);
    Output& o = csv;
    o.open();
    o.write("r0", 10);
    EXPECT_EQ(std::string::npos, TempDir::readFile(o.path()).find("r0")) << "an ordinary record waits";
    csv.writingOut = true;
    o.write(std::vector<std::string>{"r1", "r2"}, 10);
    EXPECT_EQ(range(0, 3), o.ids()) << "written out with those before it";

    csv.writingOut = false;
    o.write("r3", 10);
    {
        FileSizeLimit limit;
        limit.set(fileSize(o.path()) + 100);
        csv.writingOut = true;
        EXPECT_THROW(o.write("r4", 1000), IOException);
        limit.lift();
    }
    csv.writingOut = false;
    o.flush();
    EXPECT_EQ((std::vector<std::string>{"r0", "r1", "r2", "r3"}), o.ids()) << "r4 left out whole";

    o.failNextFile();
    o.timeCheck();
    o.sink->take();
    csv.writingOut = true;
    EXPECT_THROW(o.write("r5", 10), IOException);
    csv.writingOut = false;
    o.timeCheck();
    for (const std::string& line : o.sink->take())
        EXPECT_EQ(std::string::npos, line.find("Dropped ")) << line;
    o.close();
}

// A report written out with marks begins at the first line the marks say
// its output has not taken, and each piece is marked, before it is written
// out, at the offset where it then is; a piece that could not be written is
// not found there.
TEST_F(WholeRecords, WrittenOutRecordsAreMarkedWhereTheyGoAndBeginWhereTheOutputStopped)
{
    TempDir dir;
    CsvOutput csv(dir);
    Output& o = csv;
    o.open();
    o.write("r0", 10);
    const std::string journalPath = dir / "report-marks-0";
    const int fd = ::open(journalPath.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    reportmarks::Journal journal(fd);
    journal.begin("report", reportmarks::Progress({{o.output(), 2}}));
    csv.marks = &journal;
    csv.writingOut = true;
    o.write(range(1, 5), 10);
    EXPECT_EQ((std::vector<std::string>{"r0", "r3", "r4"}), o.ids()) << "the first two lines were taken before";
    EXPECT_EQ(4, journal.resumeAt(StringDsc(o.output().c_str())));

    std::vector<reportmarks::Mark> marks = reportmarks::decode(TempDir::readFile(journalPath), false);
    ASSERT_EQ(2u, marks.size());
    EXPECT_EQ(0u, marks[0].length) << "what was known";
    const reportmarks::Mark& piece = marks[1];
    const std::string content = TempDir::readFile(o.path());
    EXPECT_EQ(static_cast<int64_t>(content.find("d,r3,")), piece.at);
    EXPECT_EQ(content.size() - content.find("d,r3,"), piece.length);
    EXPECT_EQ(o.path(), piece.path);
    EXPECT_EQ(2, piece.from);
    EXPECT_EQ(4, piece.next);
    EXPECT_TRUE(reportmarks::pieceWritten(piece));

    journal.begin("next", reportmarks::Progress());
    {
        FileSizeLimit limit;
        limit.set(fileSize(o.path()) + 100);
        EXPECT_THROW(o.write("r5", 1000), IOException);
        limit.lift();
    }
    EXPECT_EQ(0, journal.resumeAt(StringDsc(o.output().c_str())));
    marks = reportmarks::decode(TempDir::readFile(journalPath), false);
    ASSERT_EQ(1u, marks.size());
    EXPECT_EQ("next", marks[0].key);
    EXPECT_FALSE(reportmarks::pieceWritten(marks[0]));
    ::close(fd);
    o.close();
}

}  // namespace
