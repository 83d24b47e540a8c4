// The binary accounting file: creation with the magic and the MTA
// information, appending after a reopening, the run-status record at each
// close, mending a file left damaged, records cut off after a failure,
// moves at the size limit, after the interval and on request, daily
// rotation and the record summary.
#include "acct/BinaryAccountingWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "acct/AcctFixture.h"
#include "acct/BinaryFixture.h"
#include "io/BinaryWriter.h"
#include "lang/Exception.h"
#include "support/TempDir.h"
#include "support/ThrownText.h"
#include "util/NumericTime_tzguard.h"

namespace {

using namespace acctfix;
using namespace binfix;
namespace fs = std::filesystem;

// Drives a writer of the binary accounting file through its public calls and judges it by the
// bytes left on disk and the lines it logged. The fixture joins a writer on a settable clock, a
// status source that counts its calls, a recording sink and a temporary directory. Tests write
// Blob records of chosen type and size, set the clock by hand, and call timeCheck() or
// startNewFile() where a move or rotation is wanted. The files are then parsed back into lists of
// record types, in which 3 is the MTA information, 4 the run status, and 1 and 2 come from Blobs.
constexpr int64_t kJune30 = 1277856000;  // 2010-06-30 00:00:00 UTC
constexpr int64_t kHour = 3600;

// A record of a type with a body of that many bytes (at least 4): one
// bytes field; optionally failing after half of its text.
class Blob : public OldAccountingInfo {
public:
    // The two failures differ in how far they travel: the writer catches and logs the
    // RuntimeException, while the AssertionError reaches the caller of write().
    enum Failure { None, Exception, InternalError };
    Blob(unsigned type, unsigned size, Failure failure = None) : _type(type), _size(size), _failure(failure) {}
    // Length of the whole record with its header, whereas _size counts the body alone; Blob(1, 8)
    // thus takes 10 bytes in the file.
    int getAcctLength() const override { return static_cast<int>(BinaryWriter::fieldLength(_type, _size)); }
    void writeAcct(BinaryWriter& w) const override
    {
        // The body consists of the inner field's header and its text, so the text is shorter than
        // _size by that header. With _size 20 the header takes 2 bytes and the text 18; with _size
        // 300 they are 4 and 296.
        unsigned text = _size - (_size - 2 <= 255 ? 2 : 4);
        w.writeHeader(static_cast<unsigned char>(_type), _size);
        w.writeHeader(16, text);
        // The temporary string lives until the end of the full expression, so its characters stay
        // valid during writeBytes().
        w.writeBytes(StringDsc(std::string(text / 2, 'x').c_str()));
        // Thrown after both headers and the first half of the text have been handed over, so the
        // writer holds a record whose announced length is not filled.
        if (_failure == Exception)
            throw RuntimeException(SSTR("broken record"));
        // The condition is false for the sizes used here, which makes the assertion fail in
        // mid-record.
        if (_failure == InternalError)
            OV_ASSERT(_size == 0);
        // The second half takes the odd byte: a text of 5 bytes is "xx" followed by "yyy".
        w.writeBytes(StringDsc(std::string(text - text / 2, 'y').c_str()));
    }
    // The text of a Blob's record body.
    static std::string text(const std::string& body) { return parseFields(body)[0].value; }

private:
    unsigned _type;
    unsigned _size;
    Failure _failure;
};

// Does for this writer what Clocked does for the CSV writers, but passes a status source to the
// base constructor. The clock starts at 10:00:00 UTC, hence the 20100630100000 in the expected
// file names.
class ClockedWriter : public BinaryAccountingWriter {
public:
    explicit ClockedWriter(Ptr<StatusSource const> source) : BinaryAccountingWriter(source) {}
    BinaryTime getCurrentTime() const override { return BinaryTime(now.load()); }
    std::atomic<int64_t> now{kJune30 + 10 * kHour};
};

// Members are initialised in the order they are declared, so source must stay before writer and
// dir before path. Destruction runs the other way, which lets the fixture give up its writer
// before dir goes.
class BinaryWriterTest : public ::testing::Test {
protected:
    BinaryWriterTest()
        : source(new FixedStatus()),
          sink(new RecordingSink()),
          writer(new ClockedWriter(source)),
          path(dir / "acct.dat")
    {
        writer->setLogging(sink);
    }

    // With the defaults neither rotation nor moving is enabled, and startNewFile() then fails with
    // a ConfigurationException.
    Ptr<AccountingFileConfig> settings(uint32_t rotateCount = 0, const std::string& moveTo = "")
    {
        return binaryOutput(path, rotateCount, moveTo);
    }
    // Flushes the fixture's writer first, since records may still be in its buffer. Files of other
    // writers are not flushed by this, so tests close those before reading them.
    std::vector<unsigned> recordTypes(const std::string& file)
    {
        writer->flush();
        return types(parseFile(TempDir::readFile(file)));
    }

    // File names and the change of day are expected in UTC, whatever the zone of the machine.
    TimeZoneGuard utc{"UTC"};
    TempDir dir;
    Ptr<FixedStatus> source;
    Ptr<RecordingSink> sink;
    Ptr<ClockedWriter> writer;
    std::string path;
};

TEST_F(BinaryWriterTest, NewFileAppendingAndRunStatusAtEachClose)
{
    writer->open(settings());
    EXPECT_EQ((std::vector<unsigned>{3}), recordTypes(path)) << "the magic and the MTA information only";
    std::string created = TempDir::readFile(path);
    // The magic takes bytes 0 to 7, so byte 8 starts the first record. 0x43 is 0x40, marking a
    // one-byte length, plus type 3.
    EXPECT_EQ(0x43, created[8]);
    EXPECT_EQ(0, source->runStatusCalls);
    writer->write(Blob(1, 20));
    writer->write(Blob(2, 300));
    writer->close();
    EXPECT_EQ((std::vector<unsigned>{3, 1, 2, 4}), recordTypes(path));
    EXPECT_EQ(1, source->runStatusCalls);
    writer->write(Blob(1, 20));  // closed: nothing

    // Another writer (a restart) appends; the first record after the
    // reopening follows the run-status record.
    Ptr<ClockedWriter> again(new ClockedWriter(source));
    again->open(settings());
    again->write(Blob(1, 7));
    again->open(settings());  // a reload: the same file, closed and reopened
    again->close();
    std::vector<Field> records = parseFile(TempDir::readFile(path));
    // The first 4 is from the first writer's close, the next from the reload and the last from the
    // final close. The record written after the first close is absent, and appending adds no
    // second type 3 record.
    EXPECT_EQ((std::vector<unsigned>{3, 1, 2, 4, 1, 4, 4}), types(records));
    EXPECT_EQ(std::string(2, 'x') + std::string(3, 'y'), Blob::text(records[4].value));
    EXPECT_EQ(std::vector<std::string>{}, sink->take());
}

TEST_F(BinaryWriterTest, AFileOfAnotherFormatIsRefused)
{
    TempDir::writeFile(path, "type,rcpt\r\nd,a@b\r\n");
    // The inner catch checks message and status, then throws a ConfigurationException with an
    // empty text. The result "CE " therefore proves that the InvalidObjectException was really
    // thrown.
    EXPECT_EQ("CE ", thrownText([&] {
                  try {
                      writer->open(settings());
                  } catch (const InvalidObjectException& e) {
                      EXPECT_EQ("Unable to append to " + path + ": invalid file format", str(e.getMessage()));
                      EXPECT_EQ(1010008u, e.getStatus());
                      throw ConfigurationException(StringDsc());
                  }
              }));
    EXPECT_FALSE(writer->isOpen());
    EXPECT_EQ("type,rcpt\r\nd,a@b\r\n", TempDir::readFile(path));
    writer->timeCheck();  // never opened: nothing to retry
    EXPECT_FALSE(writer->isOpen());
}

TEST_F(BinaryWriterTest, AFileLeftDamagedIsMendedWhenOpened)
{
    // An intact file with the records 3, 1 and 4, to which most cases append their damage.
    std::string good;
    {
        Ptr<ClockedWriter> first(new ClockedWriter(source));
        first->open(settings());
        first->write(Blob(1, 40));
        first->close();
        good = TempDir::readFile(path);
    }
    // In these bytes 0x41 0x64 announces a type 1 record of 100 bytes, of which 10 follow: 12
    // bytes to cut off. In 0x41 0x03 0x50 0x05 the record has 3 bytes, but its inner field claims
    // 5. Strings holding a zero byte need the explicit length, and "ab" stands apart because its
    // letters would otherwise continue the hex escape.
    struct Case {
        std::string content;
        const char* logged;
        std::vector<unsigned> kept;  // the records of acct.dat after one more record and a close
        bool movedAside;
    } const cases[] = {
        // Ended while the magic was written.
        {"OVac", "too short to hold the file's magic", {3, 1, 4}, true},
        // A record whose length runs past the end, a header cut short.
        {good + std::string("\x41\x64", 2) + std::string(10, 'z'), "Cut off partial record of 12 bytes at the end of ",
         {3, 1, 4, 1, 4}, false},
        {good + std::string("\x81\x00", 2), "Cut off partial record of 2 bytes at the end of ", {3, 1, 4, 1, 4}, false},
        // Bytes that are no record (zeros left by a crash, a damaged header).
        {good + std::string(16, '\0'), "damaged record at offset ", {3, 1, 4}, true},
        {good + std::string("\xc1\x01", 2), "damaged record at offset ", {3, 1, 4}, true},
        // A type no record has, and a record whose fields do not fill it.
        {good + std::string("\x45\x02", 2) + "ab", "damaged record at offset ", {3, 1, 4}, true},
        {good + std::string("\x41\x03\x50\x05", 4) + "x", "damaged record at offset ", {3, 1, 4}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // Each case needs an empty directory: the names are counted below, and the clock stands
        // still, so files moved aside would otherwise compete for one name.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        TempDir::writeFile(path, c.content);
        Ptr<ClockedWriter> w(new ClockedWriter(source));
        w->setLogging(sink);
        w->open(settings());
        w->write(Blob(1, 8));
        w->close();
        EXPECT_EQ(c.kept, types(parseFile(TempDir::readFile(path))));
        std::vector<std::string> lines = sink->take();
        // take() empties the shared sink, so this line belongs to the current case alone.
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find(c.logged)) << lines[0];
        std::vector<std::string> names = TempDir::names(dir.path());
        if (c.movedAside) {
            ASSERT_EQ(2u, names.size());
            EXPECT_EQ("acct-damaged-20100630100000.dat", names[0]);
            // Compares up to and including the first ": "; the reason after it was checked above.
            // The / binds tighter than +, so dir / names[0] is joined to a path first.
            EXPECT_EQ("Moved " + path + " to " + dir / names[0] + ": ", lines[0].substr(0, lines[0].find(": ") + 2));
            EXPECT_EQ(c.content, TempDir::readFile(dir / names[0])) << "kept as it was";
        } else {
            EXPECT_EQ(1u, names.size());
            // The new Blob adds 2 + 8 = 10 bytes and the run-status record at the close adds 358.
            // A leftover of the partial record would make the file longer.
            EXPECT_EQ(good.size() + 10 + 358, TempDir::readFile(path).size()) << "cut at the partial record";
        }
    }
}

TEST_F(BinaryWriterTest, ARecordThatFailsIsCutOffAgain)
{
    writer->open(settings());
    writer->write(Blob(1, 10));
    writer->write(Blob(1, 100000, Blob::Exception));  // partly past the buffer
    writer->write(Blob(2, 10, Blob::Exception));
    EXPECT_EQ((std::vector<std::string>{"Error writing to " + path + ": broken record",
                                        "Error writing to " + path + ": broken record"}),
              sink->take());
    // An internal error is passed on to the caller, yet the half record must go as well: the type
    // list below shows no trace of it.
    EXPECT_THROW(writer->write(Blob(1, 10, Blob::InternalError)), AssertionError);
    writer->write(Blob(2, 10));
    writer->close();
    EXPECT_EQ((std::vector<unsigned>{3, 1, 2, 4}), recordTypes(path));
}

TEST_F(BinaryWriterTest, TheRecordReachingTheMaximumSizeEndsTheFile)
{
    std::string done = dir / "done";
    Ptr<AccountingFileConfig> c = settings(0, done);
    c->setMaxSize(1048576);
    c->setCountMovedRecords(true);
    writer->open(c);
    int written = 0;
    // Ends only because write() itself moves the file once the limit is reached; no timeCheck() is
    // involved.
    while (TempDir::names(done).empty()) {
        writer->write(Blob(1, 100000));
        ++written;
    }
    // Ten records make 1,000,000 bytes, below 1,048,576; the eleventh brings 1,100,000 and still
    // goes whole into the old file.
    EXPECT_EQ(11, written) << "the eleventh passes 1 MiB";
    ASSERT_EQ((std::vector<std::string>{"acct-20100630100000.dat"}), TempDir::names(done));
    std::vector<unsigned> old = types(parseFile(TempDir::readFile(done + "/acct-20100630100000.dat")));
    // One MTA information record, eleven Blobs and the run status written at the close: 1 + 11 +
    // 1.
    EXPECT_EQ(13u, old.size());
    EXPECT_EQ(1u, old[11]);
    EXPECT_EQ(4u, old[12]);
    EXPECT_EQ((std::vector<unsigned>{3}), recordTypes(path));
    writer->write(Blob(2, 10));
    EXPECT_EQ((std::vector<unsigned>{3, 2}), recordTypes(path));
    std::vector<std::string> lines = sink->take();
    ASSERT_EQ(1u, lines.size());
    // Type 1 is counted as msgDlv and type 2 as repDlv. The size is in units of 1,048,576 bytes:
    // 1,100,000 gives about 1.05, printed as 1.0.
    EXPECT_EQ("Moved " + path + " to " + done + "/acct-20100630100000.dat (msgDlv:11, repDlv:0, other:1; 1.0 MB)",
              lines[0]);
}

TEST_F(BinaryWriterTest, MovesOnRequestAndAfterTheInterval)
{
    std::string done = dir / "done";
    Ptr<AccountingFileConfig> c = settings(0, done);
    c->setCountMovedRecords(true);
    writer->open(c);
    for (int i = 0; i < 10; ++i)
        writer->write(Blob(1, 30000));
    writer->write(Blob(2, 10));
    writer->write(Blob(2, 10));
    writer->startNewFile();
    writer->startNewFile();  // within the same second
    // The second move finds its name taken and adds "-1" instead of replacing the first file. It
    // is listed first because '-' sorts before '.'.
    EXPECT_EQ((std::vector<std::string>{"acct-20100630100000-1.dat", "acct-20100630100000.dat"}), TempDir::names(done));
    std::vector<std::string> lines = sink->take();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Moved " + path + " to " + done + "/acct-20100630100000.dat (msgDlv:10, repDlv:2, other:1; 0.3 MB)",
              lines[0]);
    EXPECT_EQ("Moved " + path + " to " + done + "/acct-20100630100000-1.dat (msgDlv:0, repDlv:0, other:1; 0.0 MB)",
              lines[1]);

    // The interval (300 s) counts from the start of the file; reopening the
    // same file with a reload does not restart it.
    c->setCountMovedRecords(false);
    writer->now = kJune30 + 10 * kHour + 180;
    // Had the reload restarted the interval, the move would be due at 480 s and the check at 300 s
    // would find nothing.
    writer->open(c);
    writer->now = kJune30 + 10 * kHour + 299;
    writer->timeCheck();
    EXPECT_EQ(2u, TempDir::names(done).size());
    writer->now = kJune30 + 10 * kHour + 300;
    writer->timeCheck();
    EXPECT_EQ(3u, TempDir::names(done).size());
    // The name carries the time of the move, 10:05:00, not that of the file's start. Without
    // counting, the summary in parentheses is left out.
    EXPECT_EQ((std::vector<std::string>{"Moved " + path + " to " + done + "/acct-20100630100500.dat"}), sink->take());
}

TEST_F(BinaryWriterTest, AFailedMoveIsRetriedAtEachTimeCheck)
{
    std::string done = dir / "done";
    writer->open(settings(0, done));
    writer->write(Blob(1, 10));
    // With the target directory gone the move cannot succeed, while the accounting file itself
    // stays usable.
    fs::remove_all(done);
    writer->now = kJune30 + 10 * kHour + 300;
    writer->timeCheck();
    writer->write(Blob(1, 10));  // still into the file
    writer->timeCheck();
    std::vector<std::string> lines = sink->take();
    ASSERT_EQ(2u, lines.size());
    for (const std::string& line : lines)
        EXPECT_EQ(0u, line.find("Error moving " + path + " to " + done + "/acct-20100630100500.dat: ")) << line;
    EXPECT_EQ("CE ", thrownText([&] {
                  try {
                      writer->startNewFile();
                  } catch (const IOException&) {
                      throw ConfigurationException(StringDsc());
                  }
              })) << "a request reports the failure";
    // Drops whatever the failed request logged.
    sink->take();
    fs::create_directories(done);
    writer->timeCheck();
    std::vector<std::string> files = TempDir::names(done);
    ASSERT_EQ(1u, files.size());
    // Three failed attempts, two by timeCheck() and one by startNewFile(), leave a 4 each; the
    // last 4 is from the move that succeeds. The second 1 is the record written between the first
    // two attempts.
    EXPECT_EQ((std::vector<unsigned>{3, 1, 4, 1, 4, 4, 4}), types(parseFile(TempDir::readFile(done + "/" + files[0]))))
        << "each failed attempt closed and reopened the file";
}

TEST_F(BinaryWriterTest, RotationAtANewDay)
{
    for (int i = 1; i <= 7; ++i)
        TempDir::writeFile(path + "." + std::to_string(i), "generation " + std::to_string(i));
    writer->now = kJune30 - 60;  // 23:59 the day before
    writer->open(settings(8));
    writer->write(Blob(1, 10));
    // 23:59:59, one second before the day changes, so nothing may rotate yet.
    writer->now = kJune30 - 1;
    writer->timeCheck();
    EXPECT_FALSE(TempDir::exists(path + ".8"));
    EXPECT_EQ("generation 1", TempDir::readFile(path + ".1"));
    writer->now = kJune30 + 30;
    writer->timeCheck();
    EXPECT_EQ((std::vector<std::string>{"Rotating " + path + " ..."}), sink->take());
    EXPECT_EQ((std::vector<unsigned>{3, 1, 4}), types(parseFile(TempDir::readFile(path + ".1"))));
    EXPECT_EQ("generation 1", TempDir::readFile(path + ".2"));
    EXPECT_EQ("generation 6", TempDir::readFile(path + ".7"));
    // The count of 8 includes the current file, so .7 is the highest generation: "generation 6"
    // moves into it and "generation 7" is lost.
    EXPECT_FALSE(TempDir::exists(path + ".8"));
    EXPECT_EQ((std::vector<unsigned>{3}), recordTypes(path));
    writer->timeCheck();  // the same day
    EXPECT_EQ(std::vector<std::string>{}, sink->take());

    // With a count of 0 the same file is reopened.
    writer->open(settings(0));
    writer->now = kJune30 + 86400 + 30;
    writer->timeCheck();
    EXPECT_EQ((std::vector<std::string>{"Rotating " + path + " ..."}), sink->take());
    writer->write(Blob(2, 10));
    // One 4 comes from opening with the new settings, the other from the change of day; the file
    // goes on without a new start.
    EXPECT_EQ((std::vector<unsigned>{3, 4, 4, 2}), recordTypes(path));
    EXPECT_EQ("CE Cannot start new file for " + path + ": neither rotation nor moving enabled",
              thrownText([&] { writer->startNewFile(); }));
}

TEST_F(BinaryWriterTest, AClockSetBackAcrossMidnightStartsNoSecondDay)
{
    writer->now = kJune30 + 30;
    writer->open(settings(8));
    // If the writer adopted the earlier day here, the return to June 30 below would look like a
    // new day and rotate a second time.
    writer->now = kJune30 - 30;  // set back into the day before
    writer->timeCheck();
    writer->now = kJune30 + 60;  // the same day again
    writer->timeCheck();
    EXPECT_EQ(std::vector<std::string>{}, sink->take());
    EXPECT_FALSE(TempDir::exists(path + ".1"));
    writer->now = kJune30 + 86400 + 1;
    writer->timeCheck();
    EXPECT_EQ((std::vector<std::string>{"Rotating " + path + " ..."}), sink->take());
    EXPECT_TRUE(TempDir::exists(path + ".1"));
}

TEST_F(BinaryWriterTest, APreparedFileIsTakenOnlyAtCommit)
{
    writer->open(settings());
    writer->write(Blob(1, 10));
    const std::string next = dir / "next.dat";
    // A file that cannot be opened leaves the writer on its own.
    EXPECT_THROW(writer->prepare(binaryOutput(dir / "missing/next.dat")), IOException);
    EXPECT_TRUE(writer->writingTo(Ptr<File>(new File(StringDsc(path.c_str())))));
    {
        MtaInfo info;
        // The block limits the life of the prepared file: its release at the closing brace,
        // without a commit, removes next.dat. info is declared first and so outlives it.
        Ptr<AccountingWriter::Prepared> prepared = writer->prepare(binaryOutput(next), info);
        // Made ahead, the new file has its start; records still go to the
        // old one, which gets no run-status record.
        EXPECT_EQ((std::vector<unsigned>{3}), types(parseFile(TempDir::readFile(next))));
        writer->write(Blob(2, 10));
        EXPECT_EQ((std::vector<unsigned>{3, 1, 2}), recordTypes(path));
    }
    // Dropped without a commit: nothing changed, and the file begun is gone.
    EXPECT_FALSE(TempDir::exists(next));
    EXPECT_TRUE(writer->isOpen());
    EXPECT_EQ(0, source->runStatusCalls);
    // The commit closes the old file with its run-status record and turns to the prepared one,
    // whose start is already written and is not repeated.
    writer->commit(writer->prepare(binaryOutput(next)));
    writer->write(Blob(1, 10));
    EXPECT_EQ((std::vector<unsigned>{3, 1, 2, 4}), recordTypes(path));
    EXPECT_EQ((std::vector<unsigned>{3, 1}), recordTypes(next));
    EXPECT_EQ(std::vector<std::string>{}, sink->take());
}

}  // namespace
