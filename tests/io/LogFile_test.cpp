/*
 * Checks the three logs against what they leave behind: LogFile through the files it writes,
 * SysLog through a replaced sender, and MemLog through the list it hands out. The LogFile tests
 * write by Write or by the trace sink, force the text out with flush, sync or a file switch, then
 * read the file back and compare the lines without their stamps. Rotation, reopening and switching
 * are tested for where the buffered lines end up, and failures for which file the log is left on.
 * Standard output, the syslog sender and the fake time are process-wide, so a test that changes
 * one puts it back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "io/FileHandle.h"
#include "io/LogFile.h"
#include "io/PrefixingTraceSink.h"
#include "lang/Exception.h"
#include "support/FileSizeLimit.h"

namespace {

// Gives each test a temporary folder of its own and the path of a log in it that does not exist
// yet, so a test decides itself whether the log starts new or with old content.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char templ[] = "/tmp/orvn_log_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        path = dir + "/log";
    }
    void TearDown() override
    {
        // With an error_code the removal reports a failure instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Reads the bytes unchanged, so a CR stays visible to the tests. A missing file reads as ""
    // just like an empty one; where the difference matters, exists is asked too.
    static std::string read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void put(const std::string& file, const std::string& content)
    {
        // The stream closes when the function returns, so the content is in the file before a log
        // opens it.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    static bool exists(const std::string& file) { return ::access(file.c_str(), F_OK) == 0; }

    // The lines of a log text, each split into stamp and text; every line
    // must carry a well-formed stamp.
    static std::vector<std::pair<std::string, std::string>> lines(const std::string& content)
    {
        static const std::regex stamp("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ");
        std::vector<std::pair<std::string, std::string>> result;
        EXPECT_TRUE(content.empty() || content.back() == '\n');
        size_t start = 0;
        while (start < content.size()) {
            size_t end = content.find('\n', start);
            std::string line = content.substr(start, end - start);
            EXPECT_TRUE(std::regex_search(line, stamp)) << "unstamped line: " << line;
            // "2000-01-01 00:00:00 old" splits at index 20 into the stamp with its closing space
            // and "old". A shorter line gives an empty text, because substr(20) would throw on it.
            result.emplace_back(line.substr(0, 20), line.size() >= 20 ? line.substr(20) : "");
            start = end + 1;
        }
        return result;
    }
    // Drops the stamps, which depend on the clock, but lines has still checked the form of each
    // one.
    static std::vector<std::string> texts(const std::string& content)
    {
        std::vector<std::string> result;
        for (auto& l : lines(content))
            result.push_back(l.second);
        return result;
    }

    CString cpath() const { return CString(path.c_str()); }

    std::string dir;
    std::string path;
};

TEST_F(LogFileTest, StampFormat) {
    String stamp = LogFile::makeStamp();
    // regex_match covers the whole string, so the one closing space is required and nothing may
    // follow it.
    EXPECT_TRUE(std::regex_match(stamp.c_str(), std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ")))
        << stamp.c_str();
}

TEST_F(LogFileTest, TraceSinkStampsEveryLine) {
    // A CR directly before an LF or at the very end stays as it is, and any other becomes the two
    // characters "\r". So "\r\rx\r\ny" gives "\r\rx" with the first two CRs spelled out and its
    // last one kept, then "y". An LF at the end closes the last line and opens no empty one: "\n"
    // is one empty line, "\n\n" two.
    struct {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"two lines", "a\nb", {"a", "b"}},
        {"trailing LF", "a\n", {"a"}},
        {"empty", "", {""}},
        {"empty middle", "a\n\nb", {"a", "", "b"}},
        {"only LF", "\n", {""}},
        {"two LFs", "\n\n", {"", ""}},
        {"CRLF ends", "a\r\nb\r\n", {"a\r", "b\r"}},
        {"final CR", "a\r", {"a\r"}},
        // A CR inside a line cannot start a line of its own.
        {"CR inside", "a\r2000-01-01 00:00:00 forged", {"a\\r2000-01-01 00:00:00 forged"}},
        {"CRs inside", "\r\rx\r\ny", {"\\r\\rx\r", "y"}},
        // Text after an LF gets a stamp of its own before it.
        {"stamp after LF", "a\n2000-01-01 00:00:00 forged", {"a", "2000-01-01 00:00:00 forged"}},
        // Other control bytes are shown as "\xHH"; the tab stays.
        {"NUL and ESC", std::string("a\0b\x1b[2Jc\td\x7f", 11), {"a\\x00b\\x1B[2Jc\td\\x7F"}},
        {"controls before CRLF", "\x1b\x01\r\nz", {"\\x1B\\x01\r", "z"}},
    };
    LogFile log;
    ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
    Ptr<TraceSink> sink = log.getTraceSink();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(log.Rotate(2, cpath(), nullptr), 0u);  // a fresh file
        // The length is passed along because the NUL case would end early as a C string.
        sink->writeLines(StringDsc(c.text.data(), static_cast<int32_t>(c.text.size())));
        log.flush();
        auto got = lines(read(path));
        std::vector<std::string> gotTexts;
        for (auto& l : got) {
            gotTexts.push_back(l.second);
            EXPECT_EQ(l.first, got[0].first);  // one stamp for all lines
        }
        EXPECT_EQ(gotTexts, c.expected);
    }
    // The sink taken before all the rotations is still the one handed out, so callers may keep it.
    EXPECT_EQ(log.getTraceSink().get(), sink.get());
}

// Unlike writeLines, Write also spells out an LF, and a CR even at the end. All cases go into one
// file, so an extra or missing line would shift every later one and show in the comparison.
TEST_F(LogFileTest, WriteMakesExactlyOneLine) {
    struct {
        const char* name;
        std::string argument;
        std::string expected;
    } cases[] = {
        {"plain", "x", "v x"},
        {"LF", "a\nb", "v a\\nb"},
        {"forged line", "ok\n2000-01-01 00:00:00 forged", "v ok\\n2000-01-01 00:00:00 forged"},
        {"CR", "a\rb", "v a\\rb"},
        {"CRLF", "a\r\n", "v a\\r\\n"},
        {"final CR", "a\r", "v a\\r"},
        {"percent", "100%", "v 100%"},
        {"NUL ESC DEL", std::string("a\0\x1b]0;t\x07\x7f\tb", 11), "v a\\x00\\x1B]0;t\\x07\\x7F\tb"},
    };
    LogFile log;
    ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        String arg(StringDsc(c.argument.data(), static_cast<int32_t>(c.argument.size())));
        // %z takes a pointer to a StringDsc. The cast is needed because a variadic call does not
        // convert a String pointer to its base type.
        log.Write("v %z", static_cast<const StringDsc*>(&arg));
        expected.push_back(c.expected);
    }
    log.Write("x %d", 5);
    expected.push_back("x 5");
    // The rule holds for the format as well as for its arguments.
    log.Write("format\r\nitself");
    expected.push_back("format\\r\\nitself");
    log.flush();
    EXPECT_EQ(texts(read(path)), expected);
}

// The plain write is one entry on one stamped line whatever it quotes,
// straight to the log's sink or through a prefixing one; only writeLines
// starts a line at an LF.
TEST_F(LogFileTest, WriteKeepsOneLineAndWriteLinesItsLines) {
    struct {
        const char* name;
        std::string text;
        std::string entry;
        std::vector<std::string> lines;
    } cases[] = {
        {"plain", "a b", "a b", {"a b"}},
        {"forged reply and line", "x\r\n250\r\n2026-01-01_00:00:00_Forged-log-line",
         "x\\r\\n250\\r\\n2026-01-01_00:00:00_Forged-log-line", {"x\r", "250\r", "2026-01-01_00:00:00_Forged-log-line"}},
        {"LF", "Gen/1.0\nf,evil@x.example", "Gen/1.0\\nf,evil@x.example", {"Gen/1.0", "f,evil@x.example"}},
        {"final CR and LF", "a\r\n", "a\\r\\n", {"a\r"}},
        {"NUL and ESC", std::string("\0\x1b[1m\tz", 7), "\\x00\\x1B[1m\tz", {"\\x00\\x1B[1m\tz"}},
    };
    LogFile log;
    ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
    Ptr<TraceSink> sink = log.getTraceSink();
    Ptr<TraceSink> prefixed(new PrefixingTraceSink(SSTR("(fbl 1)"), sink));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(log.Rotate(2, cpath(), nullptr), 0u);  // a fresh file
        StringDsc text(c.text.data(), static_cast<int32_t>(c.text.size()));
        sink->write(text);
        prefixed->write(text);
        // Three calls fill the file in this order: the entry, the entry behind its prefix, then
        // the separate lines. For "a\r\n" that makes three lines, the first two with "\r\n"
        // spelled out and the third ending in a real CR.
        std::vector<std::string> expected{c.entry, "(fbl 1)" + c.entry};
        sink->writeLines(text);
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        log.flush();
        EXPECT_EQ(texts(read(path)), expected);
    }
}

// Without an open file, writing, flushing and syncing do nothing and raise no error, so callers
// need not ask isOpen first.
TEST_F(LogFileTest, ClosedLogDropsEverything) {
    LogFile log;
    EXPECT_FALSE(log.isOpen());
    log.Write("lost");
    log.getTraceSink()->write(SSTR("lost"));
    log.flush();
    log.sync();
    EXPECT_FALSE(exists(path));
    // With no file open there is nothing to differ from, so the answer is false although the path
    // does not exist.
    EXPECT_FALSE(log.wouldOpenOtherFile(cpath()));
}

TEST_F(LogFileTest, BufferedUntilFlushOrSync) {
    LogFile log;
    ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
    EXPECT_TRUE(log.isOpen());
    log.Write("one");
    // The file is already there but the line is still in the buffer.
    EXPECT_EQ(read(path), "");
    log.flush();
    EXPECT_EQ(texts(read(path)), std::vector<std::string>{"one"});
    log.getTraceSink()->write(SSTR("two"));
    // Still only "one": the text from the sink waits in the same buffer until sync writes it out.
    EXPECT_EQ(texts(read(path)).size(), 1u);
    log.sync();
    EXPECT_EQ(texts(read(path)), (std::vector<std::string>{"one", "two"}));
}

TEST_F(LogFileTest, OpenAppendsWithModeAndSharedLock) {
    put(path, "2000-01-01 00:00:00 old\n");
    LogFile log;
    ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
    log.Write("new");
    log.flush();
    EXPECT_EQ(texts(read(path)), (std::vector<std::string>{"old", "new"}));

    // The lock is shared: a second log opens too, an exclusive lock fails.
    LogFile second;
    EXPECT_EQ(second.Open(cpath(), nullptr), 0u);
    FileHandle exclusive;
    // Two logs hold the shared lock at this point, so the exclusive request has to fail.
    EXPECT_THROW(exclusive.open(cpath(), 0x11, nullptr), IOException);

    std::string created = dir + "/made";
    // A fixed umask keeps the result independent of the caller's: 022 takes no bit from 0640,
    // while 077 would cut a plain create to 0600.
    mode_t old = ::umask(022);
    LogFile made;
    EXPECT_EQ(made.Open(CString(created.c_str()), Ptr<SecurityAttr const>(new SecurityAttr(0640))), 0u);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogFileTest, OpenFailuresReturnTheStatus) {
    LogFile log;
    std::string missing = dir + "/no/such/dir/log";
    // 2 is ENOENT: Open creates a missing file but not the folders above it.
    EXPECT_EQ(log.Open(CString(missing.c_str()), nullptr), 2u);
    EXPECT_FALSE(log.isOpen());

    // Another process's exclusive lock: the log cannot take its shared one.
    FileHandle holder;
    // The holder lives in this process, but its lock still conflicts because the log opens the
    // file separately.
    holder.open(cpath(), 0x17, nullptr);
    EXPECT_EQ(log.Open(cpath(), nullptr), static_cast<uint32_t>(EWOULDBLOCK));
    EXPECT_FALSE(log.isOpen());
    holder.close();
    EXPECT_EQ(log.Open(cpath(), nullptr), 0u);

    // A failing reopen leaves the log on the file that was open.
    EXPECT_EQ(log.Open(CString(missing.c_str()), nullptr), 2u);
    EXPECT_TRUE(log.isOpen());
    log.Write("kept");
    log.flush();
    EXPECT_EQ(texts(read(path)), (std::vector<std::string>{"kept"}));

    // Never through a link, nor into a FIFO or a second link of a file: the
    // file behind is left as it was.
    std::string target = dir + "/target";
    put(target, "keep\n");
    std::string link = dir + "/link", fifo = dir + "/fifo", second = dir + "/second";
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, ::link(target.c_str(), second.c_str()));
    LogFile refused;
    EXPECT_EQ(refused.Open(CString(link.c_str()), nullptr), static_cast<uint32_t>(ELOOP));
    // Opening a FIFO for writing can wait for a reader; here the call must come back with a
    // status.
    EXPECT_EQ(refused.Open(CString(fifo.c_str()), nullptr), static_cast<uint32_t>(EINVAL));
    // The target now has two names, and a file with a second link is refused under either kind of
    // name.
    EXPECT_EQ(refused.Open(CString(second.c_str()), nullptr), static_cast<uint32_t>(EINVAL));
    EXPECT_FALSE(refused.isOpen());
    refused.Write("x");
    EXPECT_EQ(read(target), "keep\n");
}

TEST_F(LogFileTest, AFileOpenedAheadIsWrittenOnlyFromTheSwitch) {
    LogFile log;
    ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
    std::string other = dir + "/other";
    FileHandle next;
    // The file is opened into the caller's handle, and the log keeps writing to its current one
    // until switchTo is called.
    ASSERT_EQ(log.prepareOpen(CString(other.c_str()), nullptr, next), 0u);
    log.Write("still here");
    log.flush();
    EXPECT_EQ(read(other), "");

    // The same file opened ahead while the log goes on writing to it: after
    // the switch the log continues behind the last line.
    FileHandle same;
    ASSERT_EQ(log.prepareOpen(cpath(), nullptr, same), 0u);
    log.Write("written meanwhile");
    // "written meanwhile" has not been flushed yet, so the switch must first write the buffer to
    // the old file. It also takes the handle over, which leaves same closed.
    log.switchTo(same);
    EXPECT_FALSE(same.isOpen());
    log.Write("after the reopen");
    // "after the reopen" is still buffered here and must land in the file being left, not in the
    // other one.
    log.switchTo(next);
    log.Write("in the other file");
    log.flush();
    EXPECT_EQ(texts(read(path)), (std::vector<std::string>{"still here", "written meanwhile", "after the reopen"}));
    EXPECT_EQ(texts(read(other)), (std::vector<std::string>{"in the other file"}));
}

TEST_F(LogFileTest, AReopenWhoseOldLinesCannotBeWrittenStillOpensTheFile) {
    for (bool rotate : {false, true}) {
        SCOPED_TRACE(rotate ? "rotation" : "reopen");
        // The second round must not find the lines of the first.
        std::filesystem::remove(path);
        FileSizeLimit limit;
        LogFile log;
        ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
        log.Write("before");
        log.flush();
        // As on a full disk: the buffered line cannot be written out, the
        // first write of it only part-way.
        limit.set(static_cast<int64_t>(std::filesystem::file_size(path)) + 10);
        // The stamp, "lost ", 300 x and the LF make 326 bytes, of which only 10 fit under the
        // limit.
        log.Write("lost %s", std::string(300, 'x').c_str());
        // A count of 1 keeps the same file, so both ways reopen path. The loss of the old line is
        // not reported: the status tells only whether the log has a file again.
        EXPECT_EQ(rotate ? log.Rotate(1, cpath(), nullptr) : log.Open(cpath(), nullptr), 0u);
        EXPECT_TRUE(log.isOpen());
        // Lines reach the file again once there is room, none joined to a
        // piece of the lost one.
        limit.lift();
        log.Write("after");
        log.flush();
        // The 10 bytes that may have been written must be gone too, or "after" would be joined to
        // them.
        EXPECT_EQ(texts(read(path)), (std::vector<std::string>{"before", "after"}));
    }
}

TEST_F(LogFileTest, RotateShiftsGenerations) {
    // These have no stamp, so they are compared through read; texts would report them as
    // unstamped.
    put(path + ".1", "one\n");
    put(path + ".2", "two\n");
    LogFile log;
    ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
    log.Write("live");
    // A count of 3 means the log and two older files. "one" moves from .1 to .2 over "two", "live"
    // moves to .1, and a new log is opened.
    EXPECT_EQ(log.Rotate(3, cpath(), nullptr), 0u);
    EXPECT_TRUE(log.isOpen());
    EXPECT_EQ(texts(read(path + ".1")), std::vector<std::string>{"live"});  // flushed by the close
    EXPECT_EQ(read(path + ".2"), "one\n");
    EXPECT_FALSE(exists(path + ".3"));
    EXPECT_EQ(read(path), "");
    log.Write("fresh");
    log.flush();
    EXPECT_EQ(texts(read(path)), std::vector<std::string>{"fresh"});

    // A count of 1 reopens the same file.
    EXPECT_EQ(log.Rotate(1, cpath(), nullptr), 0u);
    log.Write("again");
    log.flush();
    EXPECT_EQ(texts(read(path)), (std::vector<std::string>{"fresh", "again"}));
    EXPECT_EQ(read(path + ".2"), "one\n");
}

TEST_F(LogFileTest, RotateFailureStillReopens) {
    LogFile log;
    ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // The shift has no log to rename and returns 2, ENOENT, but a new file is opened all the same,
    // so a failed rotation does not silence the log.
    EXPECT_EQ(log.Rotate(2, cpath(), nullptr), 2u);
    EXPECT_TRUE(log.isOpen());
    log.Write("after");
    log.flush();
    EXPECT_EQ(texts(read(path)), std::vector<std::string>{"after"});
}

TEST_F(LogFileTest, WouldOpenOtherFile) {
    put(dir + "/other", "");
    LogFile log;
    ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
    std::string link = dir + "/link";
    // The second name is made only after Open, which refuses a file with more than one link.
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(log.wouldOpenOtherFile(cpath()));
    // The files themselves are compared, not their names, so another name of the open file is no
    // other file. A path where nothing exists counts as another, since opening it would make a new
    // file.
    EXPECT_FALSE(log.wouldOpenOtherFile(CString(link.c_str())));
    EXPECT_TRUE(log.wouldOpenOtherFile(CString((dir + "/other").c_str())));
    EXPECT_TRUE(log.wouldOpenOtherFile(CString((dir + "/missing").c_str())));
}

// Runs f with standard output sent to a file; returns what was written.
template <class F>
std::string captureStdout(const std::string& file, F f)
{
    // Text printed earlier must leave the stdio buffer first, or it would end up in the file.
    fflush(stdout);
    int saved = ::dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    // An ASSERT that fails inside f returns only from the lambda, so standard output is still put
    // back below.
    f();
    // Must come before descriptor 1 is put back, or the rest of the output would miss the file.
    fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(LogFileTest, StandardOutputFlushesEveryLine) {
    LogFile log;
    std::string fileAfterwards;
    std::string out = captureStdout(dir + "/stdout", [&] {
        ASSERT_EQ(log.OpenStdout(), 0u);
        EXPECT_TRUE(log.isOpen());
        log.Write("to stdout");
        log.getTraceSink()->writeLines(SSTR("a\nb"));
        EXPECT_EQ(log.Rotate(5, cpath(), nullptr), 0u);  // nothing on standard output
        EXPECT_FALSE(log.wouldOpenOtherFile(cpath()));
        // Auto-flush stays set after switching to a file.
        ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
        log.Write("to file");
        // Read without a flush while the log is still open, so the line can be there only through
        // auto-flush.
        fileAfterwards = read(path);
    });
    EXPECT_EQ(texts(out), (std::vector<std::string>{"to stdout", "a", "b"}));
    EXPECT_EQ(texts(fileAfterwards), std::vector<std::string>{"to file"});
    EXPECT_FALSE(exists(path + ".1"));
    // Standard output is not closed by the log.
    EXPECT_NE(::fcntl(1, F_GETFD), -1);
}

TEST_F(LogFileTest, SinkOutlivingItsLogDropsTexts) {
    Ptr<TraceSink> sink;
    {
        LogFile log;
        ASSERT_EQ(log.Open(cpath(), nullptr), 0u);
        sink = log.getTraceSink();
        // Not flushed by the test: the end of the log writes it out. After that the sink stays
        // usable, but its texts go nowhere.
        sink->write(SSTR("kept"));
    }
    sink->write(SSTR("dropped"));
    EXPECT_EQ(texts(read(path)), std::vector<std::string>{"kept"});
}

// captureSend is a plain function with no object to store into, so the messages gather here. A
// test must clear the vector before use.
std::vector<std::pair<int, std::string>> sent;
void captureSend(int priority, const char* text)
{
    sent.emplace_back(priority, text);
}

TEST(SysLogTest, DaemonFacilityAndLevels) {
    // The sender applies to every SysLog, so the previous one is kept and set again before the
    // comparison.
    SysLog::Sender previous = SysLog::setSender(captureSend);
    sent.clear();
    SysLog sysLog;
    EXPECT_EQ(sysLog.Open("orvn-test"), 0u);
    sysLog.Write(SysLog::SevInformation, "info %d", 1);
    // The sender gets finished text: the "%s" inside the argument must not be expanded a second
    // time.
    sysLog.Write(SysLog::SevWarning, "warn %s", "100% %s");
    sysLog.Write(SysLog::SevError, "error");
    // A value outside the known severities sends nothing, rather than a message at some default
    // level.
    sysLog.Write(static_cast<SysLog::Severity>(3), "nothing");
    sysLog.Write(static_cast<SysLog::Severity>(-1), "nothing");
    SysLog::setSender(previous);
    std::vector<std::pair<int, std::string>> expected = {
        {LOG_DAEMON | LOG_INFO, "info 1"},
        {LOG_DAEMON | LOG_WARNING, "warn 100% %s"},
        {LOG_DAEMON | LOG_ERR, "error"},
    };
    EXPECT_EQ(sent, expected);
}

// Returns the texts in the order of the list, which is newest first.
std::vector<std::string> memTexts(const MemLog& log)
{
    std::vector<std::string> result;
    Ptr<LinkedList> entries = log.getEntries();
    for (int i = 0; i < entries->size(); ++i) {
        Ptr<MemLog::Entry> e = entries->get(i);
        result.emplace_back(e->_text.c_str());
    }
    return result;
}

TEST(MemLogTest, KeepsTheNewestEntries) {
    BinaryTime::setFakeTime(BinaryTime(1000));
    MemLog log;
    log.addEntry(SSTR("a"));
    log.addEntry(SSTR("b"));
    // A new log keeps a single entry, so "b" pushed "a" out.
    EXPECT_EQ(memTexts(log), std::vector<std::string>{"b"});
    log.setMaxEntries(3);
    for (const char* t : {"1", "2", "3", "4", "5"})
        log.addEntry(StringDsc(t));
    // "b" was still there when the limit rose to 3; the five new entries then push out "b", "1"
    // and "2".
    EXPECT_EQ(memTexts(log), (std::vector<std::string>{"5", "4", "3"}));
    Ptr<LinkedList> entries = log.getEntries();
    EXPECT_EQ(Ptr<MemLog::Entry>(entries->getFirst())->_time, BinaryTime(1000));

    // The list handed out is a copy; its entries are shared.
    log.setMaxEntries(2);
    // Lowering the limit drops the oldest entries at once, without waiting for the next addEntry.
    EXPECT_EQ(memTexts(log), (std::vector<std::string>{"5", "4"}));
    EXPECT_EQ(entries->size(), 3);
    // Both lists begin with the very same object for "5", so a change to an entry would show in
    // lists handed out earlier.
    EXPECT_EQ(Ptr<Object>(entries->getFirst()).get(), Ptr<Object>(log.getEntries()->getFirst()).get());

    // 0 is allowed and turns the log off: it empties the list and later entries are ignored. Only
    // a negative limit throws.
    log.setMaxEntries(0);
    EXPECT_TRUE(memTexts(log).empty());
    log.addEntry(SSTR("ignored"));
    EXPECT_TRUE(memTexts(log).empty());
    try {
        log.setMaxEntries(-1);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "Illegal maxEntries passed (-1) to MemLog::setMaxEntries");
    }
    // The fake time is static and would otherwise reach the tests that run after this one.
    BinaryTime::clearFakeTime();
}

}  // namespace
