/*
 * Feeds small texts to the line readers, line writers and streams and compares what comes out. The
 * recording classes keep each call apart, so a test can check how the output was divided as well
 * as what it says. The loops over a reader rely on readLine returning false at the end of the
 * input. Tests on files work in a TempDir of their own, and the one on a FIFO uses a second thread
 * so that an open that waits can't hang the test.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "io/FileLineReader.h"
#include "io/InputStream.h"
#include "io/LimitedStringOutputStream.h"
#include "io/LineSplitter.h"
#include "io/LineWriterToOutputStream.h"
#include "io/PrefixingTraceSink.h"
#include "io/StringLineReader.h"
#include "io/StringLineWriter.h"
#include "lang/Exception.h"

namespace {

// Records the calls it receives: "w:" for write, "l:" for writeln.
class RecordingLineWriter : public LineWriter {
public:
    void write(const StringDsc& text) override { calls.push_back("w:" + str(text)); }
    void writeln(const StringDsc& text) override { calls.push_back("l:" + str(text)); }
    std::vector<std::string> calls;
};

// Keeps the output twice: writes shows how it was cut into calls, and all shows the joined bytes
// whatever the cuts.
class RecordingOutputStream : public OutputStream {
public:
    void write(const StringDsc& data) override
    {
        writes.push_back(str(data));
        all += str(data);
    }
    void flush() override { flushes++; }
    std::vector<std::string> writes;
    std::string all;
    int flushes = 0;
};

class RecordingSink : public TraceSink {
public:
    // One entry for each call, so the number of entries tells whether several lines arrived
    // together.
    void writeLines(const StringDsc& text) override { texts.push_back(str(text)); }
    std::vector<std::string> texts;
};

// A source of n bytes handed out at most 100 at a time; counts its reads.
class CountingInputStream : public InputStream {
public:
    explicit CountingInputStream(int n) : left(n) {}
    // Gives -1 at the end and often less than was asked for: a request for 256 bytes yields 100. A
    // caller must therefore go by the result and not by the size it passed.
    int read(char* buffer, int size) override
    {
        reads++;
        maxAsked = std::max(maxAsked, size);
        if (left == 0)
            return -1;
        int n = std::min({size, left, 100});
        for (int i = 0; i < n; i++)
            buffer[i] = 'x';
        left -= n;
        return n;
    }
    int left;
    int reads = 0;
    int maxAsked = 0;
};

}  // namespace

// A CR, an LF or the pair CR LF each end a line, even when the pair is split between two writes.
// Text without a line end goes on at once through write, so "ab" followed by "c\r" gives "w:ab"
// and then "l:c". In that last case the second CR ends an empty line, and the LF after it
// completes the pair and adds no call.
TEST(LineSplitterTest, SplitsOnEveryLineEnd)
{
    struct Case {
        std::vector<std::string> writes;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {{"ab\r", "\ncd\n"}, {"l:ab", "l:cd"}},
        {{"ab\r", "cd\n"}, {"l:ab", "l:cd"}},
        {{"x\ry\n"}, {"l:x", "l:y"}},
        {{"abc"}, {"w:abc"}},
        {{"\n\n"}, {"l:", "l:"}},
        {{""}, {}},
        {{"a\r\nb"}, {"l:a", "w:b"}},
        {{"a\r", "", "\nb\n"}, {"l:a", "l:b"}},   // an empty write keeps the pending CR
        {{"\r\r\n"}, {"l:", "l:"}},
        {{"a\n\rb\r\n"}, {"l:a", "l:", "l:b"}},
        {{"ab", "c\r", "\r", "\n"}, {"w:ab", "l:c", "l:"}},
    };
    for (const Case& c : cases) {
        RecordingLineWriter writer;
        LineSplitter splitter(writer);
        for (const std::string& w : c.writes)
            splitter.write(StringDsc(w.data(), static_cast<int>(w.size())));
        // The comparison includes whatever flush passes on: "abc" must remain a single write and
        // must not become a line.
        splitter.flush();
        EXPECT_EQ(writer.calls, c.calls) << "first write: " << c.writes[0];
    }
}

TEST(LineWriterToOutputStreamTest, TracksBeginningOfLine)
{
    RecordingOutputStream out;
    LineWriterToOutputStream writer(out, "\r\n");
    EXPECT_TRUE(writer.isAtBol());
    // An empty text is passed on to the stream but leaves the writer at the beginning of the line.
    writer.write("");
    EXPECT_TRUE(writer.isAtBol());
    writer.write("abc");
    EXPECT_FALSE(writer.isAtBol());
    writer.writeln("d");
    EXPECT_TRUE(writer.isAtBol());
    writer.writeln("");
    EXPECT_EQ(out.all, "abcd\r\n\r\n");
    // writeln hands text and line end over in two writes.
    EXPECT_EQ(out.writes, (std::vector<std::string>{"", "abc", "d", "\r\n", "", "\r\n"}));
}

// Line ends come from writeln; a text that contains one itself is refused by an assertion. The
// check comes before the text is added, so the collected text is the same after the failure.
TEST(StringLineWriterTest, CollectsLinesAndRefusesLineEnds)
{
    StringLineWriter writer('\n');
    writer.writeln("a");
    writer.write("b");
    writer.writeln("c");
    EXPECT_EQ(str(writer._text), "a\nbc\n");
    try {
        writer.write("a\nb");
        FAIL() << "no assertion";
    } catch (const AssertionError& e) {
        EXPECT_EQ(str(e.getCondition()), "`text.indexOf('\\n') == -1' false");
    }
    EXPECT_EQ(str(writer._text), "a\nbc\n");
}

// Here a CR is dropped before an LF or at the end of the text and is otherwise kept, so "a\rb\n"
// is one line, whereas LineSplitter would make it two. A last line without a line end counts, but
// a final line end doesn't open another: "\n" is one empty line.
TEST(StringLineReaderTest, ReadsLines)
{
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\r\nb\n\nc", {"a", "b", "", "c"}},
        {"", {}},
        {"x\r", {"x"}},
        {"\n", {""}},
        {"\r\n\r\n", {"", ""}},
        {"a\rb\n", {"a\rb"}},
    };
    for (const Case& c : cases) {
        Ptr<LineReader> reader(new StringLineReader(StringDsc(c.text.data(), static_cast<int>(c.text.size()))));
        std::vector<std::string> lines;
        String line;
        while (reader->readLine(line))
            lines.push_back(str(line));
        EXPECT_EQ(lines, c.lines) << c.text;
        // Asking again after the end must keep returning false.
        EXPECT_FALSE(reader->readLine(line));
        reader->close();
    }
}

// There is one prefix more than there are line ends, because the text after the last one counts as
// a line even when it is empty. "x\n" therefore becomes "P: x\nP: ".
TEST(PrefixingTraceSinkTest, PrefixesEveryLineInOneWrite)
{
    const std::pair<std::string, std::string> cases[] = {
        {"x", "P: x"},
        {"x\ny", "P: x\nP: y"},
        {"x\n", "P: x\nP: "},
        {"", "P: "},
        {"\n\n", "P: \nP: \nP: "},
    };
    for (const auto& [in, expected] : cases) {
        Ptr<RecordingSink> target(new RecordingSink());
        Ptr<TraceSink> sink(new PrefixingTraceSink("P: ", target));
        sink->writeLines(StringDsc(in.data(), static_cast<int>(in.size())));
        // ASSERT ends the test here if nothing arrived, since reading the first entry would then
        // be out of range.
        ASSERT_EQ(target->texts.size(), 1u);
        EXPECT_EQ(target->texts[0], expected);
    }
}

TEST(PrefixingTraceSinkTest, HoldsItsTarget)
{
    Ptr<RecordingSink> target(new RecordingSink());
    {
        Ptr<TraceSink> sink(new PrefixingTraceSink("    ", target));
        // One reference belongs to the test and one to the sink, so the target stays alive as long
        // as the sink does.
        EXPECT_EQ(target->getRefCount(), 2);
    }
    EXPECT_EQ(target->getRefCount(), 1);
}

TEST(LimitedStringOutputStreamTest, KeepsAtMostTheLimit)
{
    LimitedStringOutputStream out;
    out.write("abc");
    out.write("defg");
    EXPECT_EQ(str(out.asString()), "abcdefg");   // no limit: everything

    out.reset();
    // With a limit of 5, "abc" leaves room for two characters: "defg" is cut to "de", and "h" is
    // dropped without an error.
    out.setLimit(5);
    out.write("abc");
    out.write("defg");
    out.write("h");
    EXPECT_EQ(str(out.asString()), "abcde");
    // Lowering the limit also shortens text that was collected under the larger one.
    out.setLimit(2);
    EXPECT_EQ(str(out.asString()), "ab");
    out.reset();
    EXPECT_EQ(str(out.asString()), "");
    out.write("xyz");
    EXPECT_EQ(str(out.asString()), "xy");   // the limit stays after reset
    try {
        out.setLimit(-1);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(str(e.getMessage()), "Negative limit passed to LimitedStringOutputStream");
    }
}

// skip returns how much it really skipped, so running into the end after 300 of 1000 bytes is not
// an error. Reads give at most 100 bytes, so skipping 700 takes at least seven of them and must
// leave exactly 300. Nothing is read for 0, and a negative count is refused.
TEST(InputStreamTest, SkipReadsInPiecesOf256)
{
    CountingInputStream none(300);
    EXPECT_EQ(none.skip(0), 0);
    EXPECT_EQ(none.reads, 0);

    CountingInputStream in(300);
    EXPECT_EQ(in.skip(1000), 300);
    EXPECT_LE(in.maxAsked, 256);

    CountingInputStream part(1000);
    EXPECT_EQ(part.skip(700), 700);
    EXPECT_EQ(part.left, 300);

    try {
        part.skip(-1);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(str(e.getMessage()), "Negative skip.");
    }
}

TEST(FileLineReaderTest, ReadsFileLines)
{
    TempDir dir;
    std::string path = dir / "lines";
    TempDir::writeFile(path, "a\r\nb\n\nc");
    Ptr<LineReader> reader(new FileLineReader(CString(path.c_str())));
    std::vector<std::string> lines;
    String line;
    while (reader->readLine(line))
        lines.push_back(str(line));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
    reader->close();
    reader->close();   // closing twice is harmless

    std::string missing = dir / "missing";
    try {
        FileLineReader r(CString(missing.c_str()));
        FAIL();
    } catch (const FileNotFoundException& e) {
        // 2 is ENOENT, the system's status for a missing file.
        EXPECT_EQ(e.getStatus(), 2u);
        EXPECT_EQ(str(e.getMessage()), "Error opening " + missing);
    }
}

TEST(FileLineReaderTest, LinesLongerThanTheStorageComeWhole)
{
    TempDir dir;
    std::string path = dir / "long";
    // 20000 characters need several fills of the storage, so the pieces have to be joined before
    // the line is handed out.
    const std::string q(20000, 'q');
    // 8191 characters and the CR make 8192 bytes, which puts the LF first in the next fill. The CR
    // must still be recognised as part of the line end and dropped.
    const std::string crAtEdge = std::string(8191, 'c');  // its "\r" ends the first storage
    // In the last case "# " and 8190 characters fill exactly 8192 bytes. A reader that returned
    // each fill as a line would deliver the rest of this comment as a line of its own, and it
    // would look like a setting.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {q + "\nend\n", {q, "end"}},
        {crAtEdge + "\r\n" + "next", {crAtEdge, "next"}},
        {"first\n" + q, {"first", q}},
        {"# " + std::string(8190, 'x') + " relay-domain other.test\n", {"# " + std::string(8190, 'x') + " relay-domain other.test"}},
    };
    for (const auto& [content, expected] : cases) {
        TempDir::writeFile(path, content);
        FileLineReader reader(cs(path));
        std::vector<std::string> lines;
        String line;
        while (reader.readLine(line))
            lines.push_back(str(line));
        EXPECT_EQ(lines, expected) << content.size();
    }

    // A line of 64 MiB is gathered in time linear in its length.
    TempDir::writeFile(path, std::string(64 << 20, 'z') + "\nlast\n");
    // The clock starts once the file has been written, so the limit below covers opening and
    // reading.
    auto start = std::chrono::steady_clock::now();
    FileLineReader reader(cs(path));
    String line;
    ASSERT_TRUE(reader.readLine(line));
    EXPECT_EQ(line.length, 64 << 20);
    ASSERT_TRUE(reader.readLine(line));
    EXPECT_EQ(str(line), "last");
    // Recopying the whole line for each piece of 8 KiB would mean 8192 copies of 32 MiB on
    // average, about 256 GiB, which could not be done in five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A bounded reader takes a file up to the bound; a larger one fails before
// anything is read, and one that grows past the bound once it was opened
// fails when the reading gets there, with no more than the bound gathered.
TEST(FileLineReaderTest, ABoundedReaderRefusesALargerFile)
{
    TempDir dir;
    std::string path = dir / "bounded";
    const std::string tooLarge = path + " is larger than 16 bytes";
    // Opens, reads and closes with the given bound. An exception from the constructor or from
    // readLine passes through to the caller.
    auto readAll = [&](int64_t bound) {
        FileLineReader reader(cs(path), true, bound);
        std::vector<std::string> lines;
        String line;
        while (reader.readLine(line))
            lines.push_back(str(line));
        return lines;
    };
    TempDir::writeFile(path, "0123456789\nabcd\n");  // 16 bytes
    EXPECT_EQ(readAll(16), (std::vector<std::string>{"0123456789", "abcd"}));
    // One byte more than before, 17, so the bound itself is allowed and the next size is not.
    TempDir::writeFile(path, "0123456789\nabcde\n");
    try {
        readAll(16);
        FAIL() << "no exception";
    } catch (const IOException& e) {
        EXPECT_EQ(str(e.toString()), tooLarge);
    }

    TempDir::writeFile(path, "short\n");
    // The file has 6 bytes at this moment, so the check at opening lets it pass.
    FileLineReader reader(cs(path), true, 16);
    TempDir::writeFile(path, "short\n" + std::string(1 << 20, 'g') + "\n");
    String line;
    // The first line lies within the bound and is still delivered, although the file has grown to
    // over 1 MiB by now.
    ASSERT_TRUE(reader.readLine(line));
    EXPECT_EQ(str(line), "short");
    try {
        reader.readLine(line);
        FAIL() << "no exception";
    } catch (const IOException& e) {
        EXPECT_EQ(str(e.toString()), tooLarge);
    }
    // The line that fails has 1 MiB, so a length under 64 KiB shows that it wasn't gathered whole
    // before the bound was checked.
    EXPECT_LT(line.length, 1 << 16);
}

TEST(FileLineReaderTest, OnlyRegularFilesAreRead)
{
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should the open wait for a writer, one comes after two seconds.
    std::atomic<bool> done(false);
    // Opening a FIFO for reading normally waits for a writer. If the reader does wait, this thread
    // releases it after two seconds, and the test fails on its time limit instead of hanging.
    std::thread writer([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (done)
            return;
        // Without O_NONBLOCK this open would itself wait if no reader were there, and the join
        // below might never return. With it the open fails at once, which is harmless here.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });
    // A FIFO, a folder and a device: all of them exist, and none is a regular file.
    for (const std::string& path : {fifo, dir / "", std::string("/dev/null")}) {
        auto start = std::chrono::steady_clock::now();
        try {
            FileLineReader reader(cs(path));
            ADD_FAILURE() << path << " was opened";
        } catch (const FileNotFoundException&) {
            // The paths exist, so this would be the wrong error. It has a handler of its own,
            // ahead of the one for IOException, so that it can't pass for the expected one.
            ADD_FAILURE() << path;
        } catch (const IOException& e) {
            EXPECT_EQ(str(e.getMessage()), "Error opening " + path + ": not a regular file");
        }
        // One second is less than the two the writer waits, so an open that was released by the
        // writer is noticed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << path;
    }
    // Lets the writer leave its loop within about 50 ms. The thread must be joined before it is
    // destroyed, or the program ends, so the failures above are recorded without returning from
    // the test.
    done = true;
    writer.join();
}
