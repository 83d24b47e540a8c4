// The CSV file output: file names and listing, header check on append,
// changes of file at midnight, size, move interval and request, moves and
// deletion of finished files, and retrying after a failed change.
#include "acct/FileCsvAccountingWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "acct/AcctFixture.h"
#include "acct/CsvRecordFormatter.h"
#include "lang/Exception.h"
#include "support/TempDir.h"
#include "support/ThrownText.h"
#include "util/NumericTime_tzguard.h"

namespace {

using namespace acctfix;
namespace fs = std::filesystem;

// A whole multiple of kDay (14790 days), so kJune30 - 1 is the last second of June 29 and kJune30
// + 3600 is 01:00 on June 30.
constexpr int64_t kJune30 = 1277856000;  // 2010-06-30 00:00:00 UTC
constexpr int64_t kDay = 86400;
// The order after type is that of record-fields in config(); the two must match, or the expected
// contents no longer fit.
const char* const kHeader = "type,timeLogged,orig,rcpt\r\n";

Ptr<File> file(const std::string& path) { return Ptr<File>(new File(StringDsc(path.c_str()))); }

// Sorted, so that the tests don't depend on the order in which a listing returns the files.
std::vector<std::string> names(Ptr<LinkedList> files)
{
    std::vector<std::string> out;
    for (Ptr<ListIterator> it = files->iterator(); it->hasNext();)
        out.push_back(str(Ptr<File>(it->next())->getName()));
    std::sort(out.begin(), out.end());
    return out;
}

class CsvFiles : public ::testing::Test {
protected:
    // Dates in file names follow the local time zone; fixing it to UTC makes them follow from
    // kJune30 on any machine.
    TimeZoneGuard utc{"UTC"};
    TempDir dir;
};

TEST_F(CsvFiles, NamesNumbersAndDates)
{
    Ptr<File> configured = file(dir / "acct.csv");
    struct Row {
        const char* configured;
        int64_t time;
        int number;
        const char* name;
    };
    // The number is padded to four digits but not cut to them, so 10000 gives five. The last row
    // has no extension to carry over, and its time, one second before midnight, gives June 29.
    for (const Row& r : {Row{"acct.csv", kJune30 + 3600, 0, "acct-2010-06-30-0000.csv"},
                         Row{"acct.csv", kJune30, 12, "acct-2010-06-30-0012.csv"},
                         Row{"acct.csv", kJune30, 10000, "acct-2010-06-30-10000.csv"},
                         Row{"acct", kJune30 - 1, 2, "acct-2010-06-29-0002"}}) {
        Ptr<File> made = csvfiles::mkFileName(file(dir / r.configured), BinaryTime(r.time), r.number);
        EXPECT_EQ(dir / r.name, str(made->getPath()));
    }
    // The number is what stands between the last hyphen and the extension. A name with no hyphen
    // counts as 0, while a part that is not wholly a number, such as 7x, throws.
    EXPECT_EQ(7, csvfiles::getNumber(file(dir / "acct-2010-06-30-0007.csv")));
    EXPECT_EQ(10000, csvfiles::getNumber(file(dir / "acct-2010-06-30-10000.csv")));
    EXPECT_EQ(0, csvfiles::getNumber(file(dir / "acct.csv")));
    EXPECT_EQ("PE trailing characters after value", thrownText([&] { csvfiles::getNumber(file(dir / "acct-7x.csv")); }));
    // The date comes back as the midnight that begins it; the file number 0007 has no part in it.
    EXPECT_EQ(kJune30, csvfiles::creationDateFromName(file(dir / "acct-2010-06-30-0007.csv")).getValue());
    EXPECT_EQ("PE Unable to parse file name \"" + dir / "acct.csv" + "\"",
              thrownText([&] { csvfiles::creationDateFromName(configured); }));
}

TEST_F(CsvFiles, ListingKeepsOnlyTheOutputsOwnFiles)
{
    // Near misses for the output acct.csv: a longer base name, other letter case, another
    // extension, the configured name itself and a name without date and number.
    for (const char* name : {"acct-2010-06-30-0000.csv", "acct-2010-06-30-0001.csv", "acct-2010-06-29-0000.csv",
                             "acct-x-2010-06-30-0000.csv", "ACCT-2010-06-30-0002.csv", "acct-2010-06-30-0000.gz",
                             "acct.csv", "acct-notes.csv"})
        TempDir::writeFile(dir / name, "");
    Ptr<File> configured = file(dir / "acct.csv");
    EXPECT_EQ((std::vector<std::string>{"acct-2010-06-29-0000.csv", "acct-2010-06-30-0000.csv",
                                        "acct-2010-06-30-0001.csv"}),
              names(csvfiles::listAllFiles(configured)));
    // Ten seconds into June 30, so the June 29 file of the full listing drops out.
    EXPECT_EQ((std::vector<std::string>{"acct-2010-06-30-0000.csv", "acct-2010-06-30-0001.csv"}),
              names(csvfiles::listTodaysFiles(configured, BinaryTime(kJune30 + 10))));
    EXPECT_EQ((std::vector<std::string>{"acct-x-2010-06-30-0000.csv"}),
              names(csvfiles::listAllFiles(file(dir / "acct-x.csv"))));
    // Without an extension every file's own extension is cut before the test.
    EXPECT_EQ((std::vector<std::string>{"acct-2010-06-29-0000.csv", "acct-2010-06-30-0000.csv",
                                        "acct-2010-06-30-0000.gz", "acct-2010-06-30-0001.csv"}),
              names(csvfiles::listAllFiles(file(dir / "acct"))));
}

// A writer of d records with three fields on a clock of its own.
class CsvWriter : public CsvFiles {
protected:
    CsvWriter() : sink(new RecordingSink()) {}

    // Each entry of extra is a directive name followed by its arguments, set after the basic
    // directives. iso-times is off so that timeLogged appears as the plain number that line()
    // expects.
    Ptr<AccountingFileConfig> config(std::initializer_list<std::vector<std::string>> extra = {})
    {
        Ptr<AccountingFileConfig> c =
            output(dir / "acct.csv", {{"records", "d"}, {"record-fields", "d", "timeLogged,orig,rcpt"},
                                      {"iso-times", "no"}});
        Ptr<FileSystem> files(new RealFileSystem());
        for (const auto& d : extra) {
            ArgList args;
            for (size_t i = 1; i < d.size(); ++i)
                args.append(StringDsc(), StringDsc(d[i].c_str()));
            c->set(StringDsc(d[0].c_str()), args, files);
        }
        return c;
    }
    // The clock and the sink must be set before open, because open already picks the day's file by
    // that clock and may log, move or delete finished files.
    Ptr<FileWriter> writer(int64_t now, Ptr<AccountingFileConfig> c = nullptr)
    {
        Ptr<FileWriter> w(new FileWriter());
        w->now = now;
        w->setLogging(sink);
        w->open(c ? c : config());
        return w;
    }
    void write(FileWriter& w, const std::string& rcpt, const std::string& orig = "s@example.com")
    {
        CsvRecordFormatter records(delivery(rcpt, orig), nullptr);
        w.write(records);
    }
    // The time is the one delivery() puts in the record, not the writer's clock, so the line is
    // the same whatever now is set to.
    static std::string line(const std::string& rcpt) { return "d,1277856000,s@example.com," + rcpt + "\r\n"; }
    std::string day(const char* date, int n) const
    {
        char number[16];
        snprintf(number, sizeof number, "%04d", n);
        return dir / (std::string("acct-") + date + "-" + number + ".csv");
    }
    std::string current(FileWriter& w) { return str(w.getCurrentFile()->getPath()); }

    Ptr<RecordingSink> sink;
};

TEST_F(CsvWriter, FirstStartAndRestartAppendUnderOneHeader)
{
    Ptr<FileWriter> w = writer(kJune30 + 36000);
    EXPECT_EQ(day("2010-06-30", 0), current(*w));
    write(*w, "a@x.test");
    write(*w, "b@x.test");
    w->close();
    write(*w, "dropped@x.test");  // closed: dropped without a line

    // Opened a minute later on the same day: number 0 has the same header, so the writer goes on
    // in it without a second header.
    Ptr<FileWriter> again = writer(kJune30 + 36060);
    EXPECT_EQ(day("2010-06-30", 0), current(*again));
    write(*again, "c@x.test");
    again->close();
    EXPECT_EQ(kHeader + line("a@x.test") + line("b@x.test") + line("c@x.test"),
              TempDir::readFile(day("2010-06-30", 0)));
    EXPECT_TRUE(sink->take().empty());
}

TEST_F(CsvWriter, TheLatestFileOfTheDayIsReusedOnlyWhenItsHeaderAndSizeFit)
{
    struct Row {
        const char* name;
        std::string content;
        int expected;  // number of the file written
        std::string logged;
    };
    // 1048574 characters and the line end make 1048576 bytes, 1024 times 1024; with the header in
    // front the file is already over the max-size of 1m.
    const std::string big = std::string(1048574, 'x') + "\r\n";
    // A full file is left without a log line, since that is a normal change; an unfit header is
    // logged with its reason. An empty file is reused and gets a header, and field names that
    // differ in letter case alone still fit.
    const std::vector<Row> rows = {
        {"full file", kHeader + big, 1, ""},
        {"other order", "type,orig,timeLogged,rcpt\r\n", 1, "different field configuration"},
        {"empty file", "", 0, ""},
        {"typex", "typex,a\r\n", 1, "invalid file format: syntax error in headers"},
        {"no type", "date,a\r\n", 1, "invalid file format: \"type\" missing"},
        {"letter case", "TYPE,TIMELOGGED,Orig,RCPT\r\n", 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs a directory with just its own file, or number 1 made by an earlier row
        // would be the latest one.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        TempDir::writeFile(day("2010-06-30", 0), r.content);
        Ptr<FileWriter> w = writer(kJune30 + 36000, config({{"max-size", "1m"}}));
        EXPECT_EQ(day("2010-06-30", r.expected), current(*w));
        write(*w, "a@x.test");
        w->close();
        // A reused file keeps the header it had, as in the letter case row, where the capitals
        // stay above the new record. An empty or new file begins with kHeader.
        std::string expected = (r.expected == 0 && !r.content.empty() ? r.content : std::string(kHeader)) +
                               line("a@x.test");
        EXPECT_EQ(expected, TempDir::readFile(day("2010-06-30", r.expected)));
        std::vector<std::string> logged = sink->take();
        if (r.logged.empty())
            EXPECT_TRUE(logged.empty());
        else
            EXPECT_EQ((std::vector<std::string>{"Changing to file " + day("2010-06-30", 1) + ": " + r.logged +
                                                " in previous file"}),
                      logged);
    }
}

TEST_F(CsvWriter, MidnightSizeAndRequestStartTheNextFile)
{
    // Opened at 23:59:50 on June 29. That file gets no record, so it holds just the header written
    // at the open.
    Ptr<FileWriter> w = writer(kJune30 - 10, config({{"max-size", "1m"}}));
    EXPECT_EQ(day("2010-06-29", 0), current(*w));
    // After midnight the record's own write starts the new day's file.
    w->now = kJune30 + 5;
    write(*w, "a@x.test");
    EXPECT_EQ(day("2010-06-30", 0), current(*w));
    EXPECT_EQ(kHeader, TempDir::readFile(day("2010-06-29", 0)));

    // A record that reaches max-size: the next record goes to a new file.
    write(*w, std::string(1048576, 'o') + "@x.test");
    // The change takes place within the write that reached the limit, so number 1 is current
    // before the next record is written.
    EXPECT_EQ(day("2010-06-30", 1), current(*w));
    write(*w, "b@x.test");
    w->flush();
    EXPECT_EQ(kHeader + line("b@x.test"), TempDir::readFile(day("2010-06-30", 1)));

    // Unlike the changes at midnight and by size above, which logged nothing, a requested change
    // is logged, with the configured path and not the dated one.
    w->startNewFile();
    EXPECT_EQ(day("2010-06-30", 2), current(*w));
    EXPECT_EQ((std::vector<std::string>{"Rotating " + dir / "acct.csv" + " ..."}), sink->take());
    w->close();
    w->startNewFile();  // closed: nothing
    EXPECT_TRUE(sink->take().empty());
}

TEST_F(CsvWriter, TheLatestFileIsFoundByNumberBeyondNineThousandNineHundredNinetyNine)
{
    // Sorted as text, 10000 would come before 9999 and the writer would go on in the wrong file;
    // the numbers must be compared as numbers.
    TempDir::writeFile(day("2010-06-30", 9999), kHeader);
    TempDir::writeFile(dir / "acct-2010-06-30-10000.csv", kHeader);
    Ptr<FileWriter> w = writer(kJune30 + 60);
    EXPECT_EQ(dir / "acct-2010-06-30-10000.csv", current(*w));
    w->startNewFile();
    EXPECT_EQ(dir / "acct-2010-06-30-10001.csv", current(*w));
}

TEST_F(CsvWriter, MovesFinishedFilesWithTheirSummary)
{
    fs::create_directories(dir / "moved");
    // A record longer than the reader's 8 KiB storage counts once.
    TempDir::writeFile(day("2010-06-29", 0),
                       std::string(kHeader) + "d,1\r\nd," + std::string(20000, '2') + "\r\nb,3\r\nr,4\r\n");
    // The capital T makes the summary fail, but the file is moved all the same and the failure is
    // put into its log line.
    TempDir::writeFile(day("2010-06-29", 1), "Type,rcpt\r\n");
    TempDir::writeFile(day("2010-06-30", 0), kHeader);
    TempDir::writeFile(day("2010-06-30", 1), kHeader);
    // Takes the name that the finished number 0 would get. The move must not overwrite it, so that
    // file stays where it is and the error is logged.
    TempDir::writeFile(dir / "moved/acct-2010-06-30-0000.csv", "");
    // 36900 seconds is 10:15. The open reuses number 1, the latest of the day, so it is not
    // finished and is not moved yet.
    Ptr<FileWriter> w = writer(kJune30 + 36900, config({{"move-to", dir / "moved"}, {"count-moved-records", "yes"},
                                                        {"move-interval", "1h"}}));
    EXPECT_EQ(day("2010-06-30", 1), current(*w));
    const std::string to = dir / "moved/";
    // The header is not counted. The two d records give d:2, the b record b:1, and the r record
    // falls under other; some 20 KB round to 0.0 MB.
    EXPECT_EQ((std::vector<std::string>{
                  "Moved " + day("2010-06-29", 0) + " to " + to +
                      "acct-2010-06-29-0000.csv (d:2, b:1, t:0, tq:0, other:1; 0.0 MB)",
                  "Moved " + day("2010-06-29", 1) + " to " + to +
                      "acct-2010-06-29-0001.csv (error summarizing records: not a CSV accounting file, status = "
                      "StatusBinInvalidObject)",
                  "Error moving " + day("2010-06-30", 0) + " to " + to + "acct-2010-06-30-0000.csv: file already exists",
              }),
              sink->take());
    EXPECT_EQ((std::vector<std::string>{"acct-2010-06-30-0000.csv", "acct-2010-06-30-0001.csv", "moved"}),
              TempDir::names(dir.path()));

    // Started at 10:15, the file changes at 11:15 and is then moved.
    w->now = kJune30 + 36900 + 3599;
    // At 3599 seconds the interval is one second short and the file stays; at exactly 3600 it
    // changes. Number 1 is then moved although it holds no record, just its header.
    w->timeCheck();
    EXPECT_EQ(day("2010-06-30", 1), current(*w));
    w->now = kJune30 + 36900 + 3600;
    w->timeCheck();
    EXPECT_EQ(day("2010-06-30", 2), current(*w));
    EXPECT_TRUE(TempDir::exists(to + "acct-2010-06-30-0001.csv"));
    EXPECT_EQ(std::string(kHeader), TempDir::readFile(to + "acct-2010-06-30-0001.csv"));
}

TEST_F(CsvWriter, AFinishedFileEndingInsideARecordIsMovedWithWholeRecordsOnly)
{
    fs::create_directories(dir / "moved");
    // 18 bytes with no line end. The file is cut back to the end of its last whole record before
    // it is moved, so the log line of the cut comes first.
    const std::string torn = "d,1277856000,s@exa";
    TempDir::writeFile(day("2010-06-29", 0), kHeader + line("a@x.test") + torn);
    Ptr<FileWriter> w = writer(kJune30 + 36000, config({{"move-to", dir / "moved"}}));
    // Without count-moved-records the log line ends at the new path, with no summary after it.
    const std::string moved = dir / "moved/acct-2010-06-29-0000.csv";
    EXPECT_EQ(kHeader + line("a@x.test"), TempDir::readFile(moved));
    EXPECT_EQ((std::vector<std::string>{"Cut off partial record of " + std::to_string(torn.size()) +
                                            " bytes at the end of " + day("2010-06-29", 0),
                                        "Moved " + day("2010-06-29", 0) + " to " + moved}),
              sink->take());
}

TEST_F(CsvWriter, DeletesFilesOlderThanDeleteAfter)
{
    // Eight files here and the one of June 30 make nine; the first writer adds number 0 of June 9,
    // which gives the ten counted below.
    for (int d = 1; d <= 8; ++d)
        TempDir::writeFile(dir / ("acct-2010-06-0" + std::to_string(d) + "-0000.csv"), kHeader);
    TempDir::writeFile(day("2010-06-30", 0), kHeader);  // outside the listing of June 9: kept
    const int64_t june9 = kJune30 - 21 * kDay;
    writer(june9, config({{"delete-after", "never"}}))->close();
    EXPECT_EQ(10u, TempDir::names(dir.path()).size());

    // No delete-after is set here, so the default applies. The writer goes on in the June 8 file,
    // whose header fits, and adds no file.
    Ptr<FileWriter> w = writer(june9 - 1);  // June 8, 23:59:59: nothing is old enough
    EXPECT_EQ(10u, TempDir::names(dir.path()).size());
    w->now = june9;
    w->timeCheck();
    std::vector<std::string> left = TempDir::names(dir.path());
    // At midnight June 1, eight days back, is deleted while June 2, seven days back, stays. One
    // file gone and number 1 of June 9 added leave the count at ten.
    EXPECT_EQ(10u, left.size());  // and the day's next file
    EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), "acct-2010-06-01-0000.csv"));
    EXPECT_NE(left.end(), std::find(left.begin(), left.end(), "acct-2010-06-02-0000.csv"));
    EXPECT_NE(left.end(), std::find(left.begin(), left.end(), "acct-2010-06-09-0000.csv"));
}

TEST_F(CsvWriter, AFailedChangeOfFileIsRetriedAtEachCheckAndLoggedOnce)
{
    const std::string sub = dir / "out";
    fs::create_directories(sub);
    Ptr<AccountingFileConfig> c =
        output(sub + "/acct.csv", {{"records", "d"}, {"record-fields", "d", "rcpt"}, {"delete-after", "never"}});
    Ptr<FileWriter> w(new FileWriter());
    w->now = kJune30 - 10;
    w->setLogging(sink);
    w->open(c);
    // The directory fails as midnight comes.
    fs::rename(sub, dir / "gone");
    w->now = kJune30 + 5;
    // The directory is gone, so the day's files cannot be listed. timeCheck logs this instead of
    // throwing and leaves the writer with no file, and the next write drops its record.
    w->timeCheck();
    EXPECT_FALSE(w->isOpen());
    write(*w, "lost@x.test");
    // Back, but the day's file cannot be opened: still the same run of
    // failures, not logged again.
    fs::create_directories(sub + "/acct-2010-06-30-0000.csv");
    // A directory now stands under the name of the day's file, so listing works but opening fails.
    // The cause is new, yet the run of failures has not ended, so nothing is logged for it.
    w->timeCheck();
    EXPECT_FALSE(w->isOpen());
    w->timeCheck();
    std::vector<std::string> logged = sink->take();
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ("Error opening file " + sub + "/acct-2010-06-29-0000.csv: Error listing files in " + sub +
                  ", status = ENOENT",
              logged[0]);
    // The record that found no file is counted, and the count logged once.
    EXPECT_EQ("Dropped 1 record for " + sub + "/acct.csv, which had no file open", logged[1]);

    // With the directory out of the way the next check opens the file. It begins with a header and
    // the record written now; the one dropped earlier is not written later.
    fs::remove(sub + "/acct-2010-06-30-0000.csv");
    w->timeCheck();
    ASSERT_TRUE(w->isOpen());
    write(*w, "a@x.test");
    w->close();
    EXPECT_EQ("type,rcpt\r\nd,a@x.test\r\n", TempDir::readFile(sub + "/acct-2010-06-30-0000.csv"));

    // A new run of failures is logged again; a closed writer is not
    // reopened by the ticker.
    w->open(c);
    // The successful open ended the first run of failures, so this one gives a log line of its
    // own.
    fs::rename(sub, dir / "gone2");
    w->now = kJune30 + kDay;
    w->timeCheck();
    EXPECT_FALSE(w->isOpen());
    EXPECT_EQ(1u, sink->take().size());
    // Closing gives up the pending retry: the directory is back before the next check, and still
    // no file is opened.
    w->close();
    fs::rename(dir / "gone2", sub);
    w->timeCheck();
    EXPECT_FALSE(w->isOpen());
}

TEST_F(CsvWriter, OutputFilesAreNotOpenedThroughLinks)
{
    TempDir::writeFile(dir / "target", "");
    // The link bears the name that the open would choose, and its target is an empty file, which
    // would be reused if it were a plain one. The link alone must make the open fail.
    ASSERT_EQ(0, ::symlink((dir / "target").c_str(), day("2010-06-30", 0).c_str()));
    Ptr<FileWriter> w(new FileWriter());
    w->now = kJune30 + 60;
    // A failure of the first open is thrown to the caller, not logged and retried as one in
    // timeCheck is.
    EXPECT_THROW(w->open(config()), IOException);
    EXPECT_FALSE(w->isOpen());
    EXPECT_EQ("", TempDir::readFile(dir / "target"));
}

TEST_F(CsvWriter, SyncAndFlushWriteOutTheBuffer)
{
    // Both settings must behave alike here: sync does not make each record go out at once, so the
    // record reaches the file with the flush in either case.
    for (const char* syncSetting : {"no", "yes"}) {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        Ptr<FileWriter> w = writer(kJune30 + 60, config({{"sync", syncSetting}}));
        write(*w, "a@x.test");
        // The header went out when the file was opened; the record waits.
        EXPECT_EQ(kHeader, TempDir::readFile(day("2010-06-30", 0)));
        w->flush();
        EXPECT_EQ(kHeader + line("a@x.test"), TempDir::readFile(day("2010-06-30", 0)));
    }
}

}  // namespace
