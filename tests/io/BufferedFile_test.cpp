/*
 * Checks the buffering classes from the bottom up. In-memory subclasses of InputBuffer and
 * OutputBuffer come first: they play the source or the target, so a test can dictate chunk sizes,
 * pauses and failed writes and see which bytes left the storage. BufferedFile is then run on a
 * real file in a temporary directory, where the expected bytes are read back by path,
 * independently of the object under test. The recurring subject is the logical position, which
 * must stay right while bytes are buffered ahead for reading or held back for writing. A
 * pseudo-random run against a plain string model closes the file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "io/BufferedFile.h"
#include "io/InputBuffer.h"
#include "io/OutputBuffer.h"
#include "lang/Exception.h"

namespace {

// E has to be named by the caller, while Fn is deduced. Only E and types derived from it are
// caught; another exception leaves the helper and fails the test in the framework.
template <class E, class Fn>
void expectMessage(Fn fn, const std::string& message)
{
    try {
        fn();
        ADD_FAILURE() << "nothing thrown, expected " << message;
    } catch (const E& e) {
        EXPECT_EQ(str(e.getMessage()), message);
    }
}

// An input buffer over a text, handing out at most `chunk` bytes per read;
// tryRead returns 0 where the text holds a '|' pause marker.
class TextInput : public InputBuffer {
public:
    // The default chunk of 1 << 30 is far above the text lengths used here, so without the
    // argument only the storage and the text limit a read.
    TextInput(std::string text, int size, int chunk = 1 << 30) : _text(std::move(text)), _storage(size), _chunk(chunk)
    {
        // The base gets a bare pointer into _storage, so the vector must not be resized
        // afterwards. The call sits in the body because members are constructed after the base
        // class.
        setup(_storage.data(), static_cast<unsigned int>(size));
    }
    // Returns -1 at the end of the text and otherwise the smallest of the room offered, the bytes
    // left, the chunk and the distance to the next marker.
    int bufferRead(char* buffer, int size) override
    {
        reads++;
        if (_pos >= _text.size())
            return -1;
        size_t n = std::min({static_cast<size_t>(size), _text.size() - _pos, static_cast<size_t>(_chunk)});
        size_t pause = _text.find('|', _pos);
        // Only a marker further on shortens the read; one at _pos itself would make n 0. For
        // "ab|c" read from 0, the marker is at 2 and n becomes 2.
        if (pause != std::string::npos && pause > _pos)
            n = std::min(n, pause - _pos);
        _text.copy(buffer, n, _pos);
        _pos += n;
        return static_cast<int>(n);
    }
    // The marker is consumed by the call that reports 0, so each marker causes exactly one pause
    // and the next call continues behind it.
    int bufferTryRead(char* buffer, int size) override
    {
        if (_pos < _text.size() && _text[_pos] == '|') {
            _pos++;
            return 0;
        }
        return bufferRead(buffer, size);
    }
    // Counts calls of bufferRead, including those that report the end or come through
    // bufferTryRead; a pause is not counted.
    int reads = 0;

private:
    std::string _text;
    size_t _pos = 0;
    std::vector<char> _storage;
    int _chunk;
};

// Leaves bufferTryRead alone, so that calling it reaches the base class's own implementation.
class PlainInput : public InputBuffer {
public:
    int bufferRead(char*, int) override { return -1; }
};

class RecordingOutput : public OutputBuffer {
public:
    explicit RecordingOutput(int size) : _storage(static_cast<size_t>(size))
    {
        // _begin, _write and _end are the base class's view of the storage: held bytes lie from
        // _begin up to _write, and _end is one past the last usable byte.
        _begin = _write = _storage.data();
        _end = _storage.data() + size;
    }
    void bufferWrite(const char* data, int length) override
    {
        // The count goes down on failures too, so once it has reached 0 later calls keep throwing
        // until a test sets it again. A failed call records nothing.
        if (okWrites-- <= 0)
            throw IOException(28u);  // as a full disk
        writes.emplace_back(data, static_cast<size_t>(length));
        // Tells the two ways out apart by address: data inside the storage was copied there first,
        // data outside it is the caller's own block.
        directFromStorage.push_back(data >= _begin && data < _end);
    }
    std::string pending() const { return std::string(_begin, static_cast<size_t>(_write - _begin)); }
    std::vector<std::string> writes;
    std::vector<bool> directFromStorage;
    // Write-outs that succeed before every further one throws.
    int okWrites = 1 << 30;

private:
    std::vector<char> _storage;
};

// Collects pieces until getLine returns a negative number. Each piece is copied into a string at
// once, because the next getLine may reuse the storage that line points into.
std::vector<std::string> lines(InputBuffer& in, int max)
{
    std::vector<std::string> result;
    char* line;
    int n;
    while ((n = in.getLine(line, max)) >= 0)
        result.emplace_back(line, static_cast<size_t>(n));
    return result;
}

}  // namespace

TEST(InputBufferTest, GetLineCutsAtMaxAndStorageSize)
{
    // The 16 bytes are cut after 10 by the caller's maximum, leaving 6 with the newline. The
    // storage of 64 plays no part.
    TextInput in("abcdefghijklmno\n", 64);
    EXPECT_EQ(lines(in, 10), (std::vector<std::string>{"abcdefghij", "klmno\n"}));
    EXPECT_EQ(in.getPosition(), 16);

    // Lines longer than the storage come in storage-sized pieces, also when
    // the source hands out small chunks.
    TextInput small("0123456789abcdefghij\nxy\nlast", 8, 3);
    EXPECT_EQ(lines(small, 1000),
              (std::vector<std::string>{"01234567", "89abcdef", "ghij\n", "xy\n", "last"}));
    // 21 + 3 + 4 bytes: the position counts newlines as well as text, however the lines were cut.
    EXPECT_EQ(small.getPosition(), 28);

    TextInput empty("", 8);
    char* line;
    // The end is reported again on repeated calls, not just once.
    EXPECT_EQ(empty.getLine(line, 10), -1);
    EXPECT_EQ(empty.getLine(line, 10), -1);
}

TEST(InputBufferTest, TryGetLineWaitsForACompleteLine)
{
    // The read after the first pause delivers "c\nd", up to the second marker. So "d" is already
    // buffered when "abc\n" is returned, and it must wait there until the end of the text is seen.
    TextInput in("ab|c\nd|", 16);
    char* line;
    EXPECT_EQ(in.tryGetLine(line, 100), 0);   // "ab" buffered, pause
    ASSERT_EQ(in.tryGetLine(line, 100), 4);
    EXPECT_EQ(std::string(line, 4), "abc\n");
    EXPECT_EQ(in.tryGetLine(line, 100), 0);
    ASSERT_EQ(in.tryGetLine(line, 100), 1);   // the end gives the rest
    EXPECT_EQ(std::string(line, 1), "d");
    EXPECT_EQ(in.tryGetLine(line, 100), -1);

    PlainInput plain;
    char storage[8];
    plain.setup(storage, sizeof storage);
    expectMessage<UnsupportedOperationException>([&] { plain.tryGetLine(line, 5); }, "bufferTryRead not implemented");
}

TEST(InputBufferTest, BlocksReadsAndSeeks)
{
    // The storage holds 8 of the 10 bytes, so a single source read serves both the block of 3 and
    // the 5 left over. The last two bytes need a refill.
    TextInput in("0123456789", 8);
    char* block;
    EXPECT_EQ(in.getBlock(block, 0), 0);
    EXPECT_EQ(in.reads, 0);
    ASSERT_EQ(in.getBlock(block, 3), 3);
    EXPECT_EQ(std::string(block, 3), "012");
    ASSERT_EQ(in.getBlock(block, 100), 5);   // only what is buffered
    EXPECT_EQ(std::string(block, 5), "34567");
    EXPECT_EQ(in.reads, 1);
    expectMessage<IllegalArgumentException>([&] { in.getBlock(block, -1); }, "negative maxLength");

    // Seeking back within the stored bytes, to the end of them, and beyond.
    EXPECT_TRUE(in.trySeek(1));
    char buf[4];
    ASSERT_EQ(in.read(buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "12");
    // Position 8 is one past the last stored byte and can be reached without reading. 9 would need
    // new data, so the seek returns false and leaves the position alone.
    EXPECT_TRUE(in.trySeek(8));
    EXPECT_FALSE(in.trySeek(9));
    EXPECT_EQ(in.getPosition(), 8);
    expectMessage<IllegalArgumentException>([&] { in.trySeek(-1); }, "negative newOffset");
    ASSERT_EQ(in.read(buf, 4), 2);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_FALSE(in.trySeek(0));   // refilled: the old bytes are gone
    EXPECT_EQ(in.read(buf, 4), -1);

    // Only the position is given; no stored bytes come with it, so even one step back to 99 is
    // refused.
    in.reset(100);
    EXPECT_EQ(in.getPosition(), 100);
    EXPECT_FALSE(in.trySeek(99));
}

TEST(OutputBufferTest, KeepsStorageNeverFull)
{
    RecordingOutput out(8);
    // The seven letters and the carriage return fill the 8 bytes, which go out at once. A line end
    // may therefore be split between two write-outs, and the position is 8 written plus 1 held.
    out.putCrlfLine("abcdefg");
    EXPECT_EQ(out.writes, (std::vector<std::string>{"abcdefg\r"}));
    EXPECT_EQ(out.pending(), "\n");
    EXPECT_EQ(out.getPosition(), 9);

    RecordingOutput direct(8);
    direct.write("01234567890123456789");
    EXPECT_EQ(direct.writes, (std::vector<std::string>{"01234567890123456789"}));
    EXPECT_FALSE(direct.directFromStorage[0]);   // written without a copy
    EXPECT_EQ(direct.pending(), "");

    // A block that does not fit: the storage is completed and written, the
    // rest is copied in; a rest that fills it exactly is written at once.
    RecordingOutput mixed(8);
    mixed.write("abc");
    // Of these 13 bytes, 5 complete "abc" to a full storage. The remaining 8 are again exactly one
    // storage, so nothing stays pending.
    mixed.write("defghijklmnop");
    EXPECT_EQ(mixed.writes, (std::vector<std::string>{"abcdefgh", "ijklmnop"}));
    mixed.write("xy");
    // Of the 17 bytes, 6 complete "xy" and 11 remain, which is more than the storage of 8.
    mixed.write("z0123456789abcdef");
    EXPECT_EQ(mixed.writes, (std::vector<std::string>{"abcdefgh", "ijklmnop", "xyz01234", "56789abcdef"}));
    EXPECT_FALSE(mixed.directFromStorage[3]);   // the rest did not fit: written directly
    EXPECT_EQ(mixed.getPosition(), 3 + 13 + 2 + 17);
    EXPECT_EQ(mixed.pending(), "");

    RecordingOutput exact(8);
    // A block of exactly the storage size is still copied in and written from there; in the case
    // above, 20 bytes bypassed the storage.
    exact.write("abcdefgh");
    EXPECT_EQ(exact.writes, (std::vector<std::string>{"abcdefgh"}));
    EXPECT_TRUE(exact.directFromStorage[0]);

    RecordingOutput lf(4);
    // A line passes through the storage in pieces even when it is longer than that: 10 letters and
    // the newline make 4 + 4 + 3 bytes. With write, a block this long would have gone out
    // directly.
    lf.putLfLine("abcdefghij");
    EXPECT_EQ(lf.writes, (std::vector<std::string>{"abcd", "efgh"}));
    EXPECT_EQ(lf.pending(), "ij\n");
    // The lone newline is the fourth byte and fills the storage, which triggers the write-out
    // without a flush.
    lf.putLfLine("");
    EXPECT_EQ(lf.writes.back(), "ij\n\n");
    lf.putCrlfLine("a");
    lf.flush();
    EXPECT_EQ(lf.writes.back(), "a\r\n");
    size_t count = lf.writes.size();
    lf.flush();
    EXPECT_EQ(lf.writes.size(), count);   // nothing buffered: no write
}

TEST(OutputBufferTest, AFailedWriteOutCountsOnlyTheBytesHeld)
{
    // The block's bytes are taken out again; what was buffered before it
    // stays, and what was written out stays counted.
    struct Case {
        const char* name;
        // In the second case the one permitted write takes "abcdefgh" and the 16 bytes left over
        // fail, so position 8 stays and nothing is held. With 0 permitted, filling the storage
        // fails at once and the state goes back to the 3 bytes of "abc".
        int okWrites;  // after the first block
        std::string block;
        int64_t position;
        std::string pending;
    } const cases[] = {
        {"filling the storage", 0, "defghijk", 3, "abc"},
        {"written directly after the storage", 1, "defgh0123456789abcdef", 8, ""},
        {"exactly filling the storage", 0, "defgh", 3, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOutput out(8);
        out.write("abc");
        out.okWrites = c.okWrites;
        EXPECT_THROW(out.write(StringDsc(c.block.c_str())), IOException);
        EXPECT_EQ(out.getPosition(), c.position);
        EXPECT_EQ(out.pending(), c.pending);
        // Space again: the next block follows what was held, whole.
        out.okWrites = 1 << 30;
        out.write("XY");
        out.flush();
        // Had any byte of the failed block remained in the storage, it would show up between the
        // held text and "XY".
        EXPECT_EQ(out.writes.back(), c.pending + "XY");
        EXPECT_EQ(out.getPosition(), c.position + 2);
    }

    RecordingOutput line(4);
    // "a" and "bcd" fill the storage and go out with the one permitted write. "efgh" fills it
    // again and fails, so those four bytes are dropped while the 4 already written stay counted.
    line.write("a");
    line.okWrites = 1;
    EXPECT_THROW(line.putCrlfLine("bcdefghij"), IOException);
    EXPECT_EQ(line.writes, (std::vector<std::string>{"abcd"}));
    EXPECT_EQ(line.getPosition(), 4);
    EXPECT_EQ(line.pending(), "");
}

TEST(OutputBufferTest, AWholeBlockIsNeverSplitBetweenWriteOuts)
{
    RecordingOutput out(8);
    out.writeWhole("abc");
    out.writeWhole("defgh");  // fills the storage exactly: written with it
    out.writeWhole("ijklmn");
    out.writeWhole("opq");    // does not fit beside ijklmn: that goes first
    // Longer than the storage, so the held "opq" is written first and the block follows directly
    // as one write.
    out.writeWhole("0123456789");
    EXPECT_EQ(out.writes, (std::vector<std::string>{"abcdefgh", "ijklmn", "opq", "0123456789"}));
    EXPECT_EQ(out.getPosition(), 27);

    // A failure leaves none of the block held.
    out.writeWhole("rst");
    // "rst" takes 3 of the 8 bytes, so neither the 6-byte nor the 10-byte block fits beside it.
    // Both calls fail while writing out "rst", which has to stay held.
    out.okWrites = 0;
    EXPECT_THROW(out.writeWhole("uvwxyz"), IOException);
    EXPECT_EQ(out.pending(), "rst");
    EXPECT_EQ(out.getPosition(), 30);
    EXPECT_THROW(out.writeWhole("0123456789"), IOException);
    EXPECT_EQ(out.getPosition(), 30);
}

TEST(OutputBufferTest, SeekBackDiscarding)
{
    // The held bytes start at position 10, the lowest place that can be reached without touching
    // written data. Going to 9 returns false, whereas a target ahead of the position or below zero
    // is a misuse and throws.
    RecordingOutput out(8);
    out.write("0123456789");   // 10 bytes written directly
    out.write("abcde");
    EXPECT_TRUE(out.trySeekBackDiscarding(12));
    EXPECT_EQ(out.pending(), "ab");
    EXPECT_EQ(out.getPosition(), 12);
    EXPECT_TRUE(out.trySeekBackDiscarding(10));
    EXPECT_EQ(out.pending(), "");
    EXPECT_FALSE(out.trySeekBackDiscarding(9));
    EXPECT_EQ(out.getPosition(), 10);
    expectMessage<IllegalArgumentException>([&] { out.trySeekBackDiscarding(11); },
                                            "attempted to seek \"back\" to 11 from 10");
    expectMessage<IllegalArgumentException>([&] { out.trySeekBackDiscarding(-1); }, "negative newOffset");
}

class BufferedFileTest : public ::testing::Test {
protected:
    // Reads from the current position to the end, not from the start, and converts each line to
    // its own string before the String is filled again.
    std::vector<std::string> textLines(BufferedFile& f)
    {
        std::vector<std::string> result;
        String line;
        while (f.getTextLine(line))
            result.push_back(str(line));
        return result;
    }
    TempDir dir;
    // Built from dir, so it must be declared after it: members are initialized in order of
    // declaration.
    std::string path = dir / "f";
};

TEST_F(BufferedFileTest, ReadsTextLines)
{
    // A line end may be "\r\n" or "\n", and a carriage return at the very end of the file is
    // dropped too. An empty file has no line, while a single newline makes one empty line.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"a\r\nb\n\nc", {"a", "b", "", "c"}},
        {"x\r", {"x"}},
        {"", {}},
        {"\n", {""}},
    };
    for (const auto& [content, expected] : cases) {
        TempDir::writeFile(path, content);
        BufferedFile f;
        f.open(cs(path), 0, nullptr);
        EXPECT_EQ(textLines(f), expected);
        f.close();
    }

    // A line longer than the 8192-byte buffer comes in pieces: 8192 + 8192 + 3616 = 20000. Nothing
    // in the result marks the pieces as belonging together.
    std::string big(20000, 'q');
    TempDir::writeFile(path, big + "\nend\n");
    BufferedFile f;
    f.open(cs(path), 0, nullptr);
    std::vector<size_t> lengths;
    for (const std::string& l : textLines(f))
        lengths.push_back(l.size());
    EXPECT_EQ(lengths, (std::vector<size_t>{8192, 8192, 3616, 3}));
}

TEST_F(BufferedFileTest, WriteAfterReadLandsWhereReadingStopped)
{
    BufferedFile f;
    f.open(cs(path), 7, nullptr);
    f.write("abc");
    // The three bytes are still unflushed here; the seek must not lose them, as the next read
    // expects the 'a'.
    f.seek(0);
    char c;
    ASSERT_EQ(f.read(&c, 1), 1);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(f.getPosition(), 1);
    // Reading one byte may have buffered the whole file and left the handle at its end. The write
    // must go to the logical position 1, and the read after it must see 'c', not stale or repeated
    // bytes.
    f.write("X");
    EXPECT_EQ(f.getPosition(), 2);
    ASSERT_EQ(f.read(&c, 1), 1);
    EXPECT_EQ(c, 'c');
    EXPECT_EQ(f.read(&c, 1), -1);
    f.close();
    EXPECT_EQ(TempDir::readFile(path), "aXc");
}

TEST_F(BufferedFileTest, AppendModeStartsAtEnd)
{
    TempDir::writeFile(path, "one\n");
    BufferedFile f;
    f.open(cs(path), 0x2F, nullptr);
    // The position starts at the existing length without a seek.
    EXPECT_EQ(f.getPosition(), 4);
    f.writeln("two");
    EXPECT_EQ(f.getPosition(), 8);
    // Before this the new line may exist only in the buffer, although the position already counts
    // it.
    f.sync();
    EXPECT_EQ(TempDir::readFile(path), "one\ntwo\n");
    EXPECT_EQ(f.getFileInfo().getEof(), 8);
    f.close();
    EXPECT_FALSE(f.isOpen());
}

TEST_F(BufferedFileTest, SeekWithinAndBeyondTheBuffer)
{
    // 4096 is not a multiple of 26 (it leaves 14), so a byte taken from the wrong buffer-load
    // shows as a different letter.
    std::string content;
    for (int i = 0; i < 20000; i++)
        content += static_cast<char>('a' + i % 26);
    TempDir::writeFile(path, content);
    BufferedFile f;
    f.initializeBuffer(4096);
    f.open(cs(path), 1, nullptr);
    char buf[100];
    ASSERT_EQ(f.read(buf, 100), 100);
    // At every buffer boundary and around it the bytes are right.
    for (int64_t pos : {0, 99, 4095, 4096, 4097, 8191, 8192, 19999, 50, 12000}) {
        // The list ends with a jump back from 19999 to 50 and another forward, so a seek has to
        // drop the buffered bytes in both directions.
        f.seek(pos);
        EXPECT_EQ(f.getPosition(), pos);
        ASSERT_EQ(f.read(buf, 1), 1) << pos;
        EXPECT_EQ(buf[0], content[static_cast<size_t>(pos)]) << pos;
    }
    // The end itself is a valid target; only the read there reports -1.
    f.seek(20000);
    EXPECT_EQ(f.read(buf, 1), -1);
    // Skip goes through read.
    f.seek(10);
    // More than one buffer of 4096, so the skip has to go on across a refill.
    EXPECT_EQ(f.skip(5000), 5000);
    EXPECT_EQ(f.getPosition(), 5010);
    ASSERT_EQ(f.read(buf, 1), 1);
    EXPECT_EQ(buf[0], content[5010]);
    // The byte read above moved the position to 5011, and skip returns the number of bytes really
    // passed, not the number asked for.
    EXPECT_EQ(f.skip(100000), 20000 - 5011);
}

TEST_F(BufferedFileTest, MarkAndReset)
{
    TempDir::writeFile(path, "l1\nl2\nl3\n");
    BufferedFile f;
    f.open(cs(path), 0, nullptr);
    expectMessage<IllegalStateException>([&] { f.reset(); }, "no position marked");
    expectMessage<IllegalArgumentException>([&] { f.mark(-1); }, "Negative readLimit passed");
    String line;
    ASSERT_TRUE(f.getTextLine(line));
    // The mark is at 3, and each round reads the 6 bytes up to the end, more than the limit of 5.
    // The reset still works, and a second round shows that it does not use up the mark.
    f.mark(5);
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(f.getTextLine(line));
        EXPECT_EQ(str(line), "l2");
        ASSERT_TRUE(f.getTextLine(line));
        EXPECT_EQ(str(line), "l3");
        EXPECT_FALSE(f.getTextLine(line));
        f.reset();
        EXPECT_EQ(f.getPosition(), 3);
    }
}

TEST_F(BufferedFileTest, MarkAndResetAcrossRefills)
{
    std::string content;
    for (int i = 0; i < 100; i++)
        content += "line" + std::to_string(i) + "\n";
    TempDir::writeFile(path, content);
    BufferedFile f;
    // The mark falls at byte 60, after ten lines of 6 bytes, and 630 bytes follow it. With a
    // 16-byte buffer the marked bytes are long gone, so reset has to return to them in the file.
    f.initializeBuffer(16);
    f.open(cs(path), 0, nullptr);
    String line;
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(f.getTextLine(line));
    f.mark(1000);
    std::vector<std::string> first = textLines(f);
    f.reset();
    EXPECT_EQ(textLines(f), first);
    EXPECT_EQ(first.front(), "line10");
    EXPECT_EQ(first.size(), 90u);
}

TEST_F(BufferedFileTest, SeekBackAndTruncate)
{
    BufferedFile f;
    f.open(cs(path), 7, nullptr);
    f.write("0123456789");
    // Drops "456789" from the buffer before it was ever written; close then writes just the 4
    // bytes kept.
    f.seekBackAndTruncate(4);   // inside the unflushed output
    EXPECT_EQ(f.getPosition(), 4);
    f.close();
    EXPECT_EQ(TempDir::readFile(path), "0123");

    f.initializeBuffer(8);
    f.open(cs(path), 7, nullptr);
    f.seek(4);
    // The 16 bytes exceed the 8-byte buffer, and the position is then 4 + 16 = 20.
    f.write("abcdefghijklmnop");   // written through: nothing buffered
    expectMessage<IllegalArgumentException>([&] { f.seekBackAndTruncate(21); },
                                            "attempted to seek \"back\" to 21 from 20");
    f.seekBackAndTruncate(6);   // behind the buffer: positioned and cut
    EXPECT_EQ(f.getPosition(), 6);
    f.write("Z");
    f.close();
    EXPECT_EQ(TempDir::readFile(path), "0123abZ");

    // Truncate at the caller's position after reading.
    f.open(cs(path), 1, nullptr);
    char buf[3];
    ASSERT_EQ(f.read(buf, 3), 3);
    // All 7 bytes of the file fit the buffer, so the handle may already be at the end. The cut
    // must be made at 3, where the caller has read to.
    f.truncate();
    f.close();
    EXPECT_EQ(TempDir::readFile(path), "012");
}

TEST_F(BufferedFileTest, DiscardBackWritesNothingAndCutsWhatAFailedWriteLeft)
{
    BufferedFile f;
    f.open(cs(path), 7, nullptr);
    f.write("0123456789");
    f.flush();
    // Bytes past the written part, as a write that failed part-way leaves.
    TempDir::writeFile(path, "0123456789XXXX");
    f.write("abc");
    // Counts what has been written out; getPosition would add the 3 buffered bytes and give 13.
    EXPECT_EQ(f.getWrittenPosition(), 10);
    // The target lies in the buffer, yet the file is still cut back to the 10 bytes written, which
    // removes the stray tail. The kept "a" is not written by this.
    f.discardBack(11);  // inside the buffer: "a" stays buffered
    EXPECT_EQ(TempDir::readFile(path), "0123456789");
    EXPECT_EQ(f.getPosition(), 11);
    f.write("Z");
    f.discardBack(4);   // before the buffer: cut there
    EXPECT_EQ(TempDir::readFile(path), "0123");
    EXPECT_EQ(f.getWrittenPosition(), 4);
    f.write("!");
    f.close();
    EXPECT_EQ(TempDir::readFile(path), "0123!");
}

TEST_F(BufferedFileTest, UnflushedOutputIsLostOnDestruction)
{
    // The destructor does not flush, so output must be flushed or the file closed before the
    // object goes away. In the second block the flushed "ab" overwrites the start of "keep" and
    // "cd" is lost.
    TempDir::writeFile(path, "keep");
    {
        BufferedFile f;
        f.open(cs(path), 1, nullptr);
        f.write("lost");
    }
    EXPECT_EQ(TempDir::readFile(path), "keep");
    {
        BufferedFile f;
        f.open(cs(path), 1, nullptr);
        f.write("ab");
        f.flush();
        f.write("cd");
    }
    EXPECT_EQ(TempDir::readFile(path), "abep");
}

TEST_F(BufferedFileTest, ClosedFileAndBufferRules)
{
    BufferedFile f;
    String line;
    expectMessage<IllegalStateException>([&] { f.getTextLine(line); }, "File not opened");
    expectMessage<IllegalStateException>([&] { f.write("x"); }, "File not opened");
    expectMessage<IllegalStateException>([&] { f.seek(0); }, "File not opened");
    expectMessage<IllegalStateException>([&] { f.truncate(); }, "File not opened");
    f.close();   // closing a closed file is harmless

    f.open(cs(path), 7, nullptr);
    // 8192 is the size already in use. A real change is refused while the file is open and
    // accepted after close.
    f.initializeBuffer(8192);   // same size: nothing happens
    expectMessage<IllegalStateException>([&] { f.initializeBuffer(4096); }, "initializeBuffer called for open file");
    f.close();
    f.initializeBuffer(4096);

    try {
        f.open(cs(dir / "missing"), 0, nullptr);
        FAIL();
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(str(e.getMessage()), "Error opening " + dir / "missing");
    }
    // A failed open leaves the object closed and usable for another open.
    EXPECT_FALSE(f.isOpen());
    expectMessage<IllegalArgumentException>([&] { f.openStd(static_cast<FileStdFile>(3)); },
                                            "invalid FileStdFile for BufferedFile::openStd");
}

TEST_F(BufferedFileTest, DebugCloseFlushFailsLosesOutput)
{
    BufferedFile f;
    f.open(cs(path), 7, nullptr);
    f.write("saved");
    f.flush();
    // Leaves the object reporting itself closed while close still has output to deliver, so close
    // throws here, unlike on an ordinary closed file. The failure also clears the state, as the
    // reopened file closes without writing anything.
    f.debugCloseFlushFails();
    EXPECT_FALSE(f.isOpen());
    EXPECT_THROW(f.close(), IOException);   // the pending bytes cannot go out
    EXPECT_EQ(TempDir::readFile(path), "saved");
    f.open(cs(path), 1, nullptr);   // reopening starts afresh
    f.close();
    EXPECT_EQ(TempDir::readFile(path), "saved");
}

TEST_F(BufferedFileTest, SwapHandleAndStandardFiles)
{
    TempDir::writeFile(path, "0123");
    FileHandle h;
    h.open(cs(path), 1, nullptr);
    h.seek(2);
    BufferedFile f;
    // The handles change places: f takes over the open one along with its position of 2, and h is
    // left with the closed one f had.
    f.swapHandle(h);
    EXPECT_FALSE(h.isOpen());
    EXPECT_EQ(f.getPosition(), 2);
    f.write("ab");
    FileHandle other;
    // The held "ab" belongs to the handle being given away, so it has to be written before the
    // exchange.
    f.swapHandle(other);   // flushes first
    EXPECT_EQ(TempDir::readFile(path), "01ab");
    EXPECT_FALSE(f.isOpen());
    EXPECT_TRUE(other.isOpen());

    // Descriptor 1 is shared with the test framework's own output, so it is pointed at a pipe only
    // for the short block below and then restored from this copy.
    int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::dup2(fds[1], 1), 1);
    {
        BufferedFile out;
        out.openStd(FileStdOutput);
        out.writeln("to stdout");
        out.close();
    }
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fds[1]);
    // Both write ends of the pipe are closed by now, so the read would return 0 instead of
    // blocking if nothing had arrived.
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    ASSERT_EQ(n, 10);
    EXPECT_EQ(std::string(buf, 10), "to stdout\n");   // and descriptor 1 was not closed

    // Standard input is closed to provoke the error and put back from this copy. Nothing may open
    // a file in between: it would be given the free number 0.
    int in = ::dup(0);
    ASSERT_GE(in, 0);
    ::close(0);
    BufferedFile std0;
    try {
        std0.openStd(FileStdInput);
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_EQ(e.getStatus(), uint32_t(EBADF));
        EXPECT_EQ(str(e.getMessage()), "stdin unavailable");
    }
    ::dup2(in, 0);
    ::close(in);
    std0.openStd(FileStdInput);
    EXPECT_TRUE(std0.isOpen());
    std0.close();
    // F_GETFD fails on a closed descriptor, so this shows that closing the object left standard
    // input open.
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
}

// Mixed reads, writes, seeks and mark/reset over a small storage, checked
// against a model of the file's bytes.
TEST_F(BufferedFileTest, MixedOperationsMatchModel)
{
    for (int size : {7, 16, 64}) {
        BufferedFile f;
        f.initializeBuffer(size);
        f.open(cs(path), 7, nullptr);
        // The sizes share one path, and opening keeps the content, so the file left by the
        // previous size has to be emptied first.
        f.seek(0);
        f.truncate();
        std::string model;
        int64_t pos = 0;
        int64_t marked = -1;
        unsigned seed = 12345u + static_cast<unsigned>(size);
        // Yields 0 to n - 1, so n must not be 0. The fixed seed makes a failing step repeatable,
        // and the shift skips the low bits, which repeat quickly in such a generator.
        auto next = [&](unsigned n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % n;
        };
        for (int step = 0; step < 2000; step++) {
            switch (next(6)) {
            case 0:
            case 1: {
                // From 0 to 3 * size - 1 bytes, so empty blocks, blocks that fit and blocks longer
                // than the storage all occur.
                std::string data(next(3 * static_cast<unsigned>(size)), 'a');
                for (char& c : data)
                    c = static_cast<char>('a' + next(26));
                f.write(StringDsc(data.data(), static_cast<int>(data.size())));
                // Writing may overwrite, extend or do both. pos is never beyond the model's end,
                // so no gap can arise.
                if (static_cast<size_t>(pos) + data.size() > model.size())
                    model.resize(static_cast<size_t>(pos) + data.size());
                model.replace(static_cast<size_t>(pos), data.size(), data);
                pos += static_cast<int64_t>(data.size());
                break;
            }
            case 2: {
                char buf[200];
                // At most 2 * 64 = 128, within buf.
                int want = 1 + static_cast<int>(next(2 * static_cast<unsigned>(size)));
                int n = f.read(buf, want);
                if (static_cast<size_t>(pos) >= model.size()) {
                    ASSERT_EQ(n, -1) << "step " << step;
                } else {
                    // A read may return fewer bytes than wanted, so the model moves on by n and
                    // not by want.
                    ASSERT_GE(n, 1);
                    ASSERT_LE(n, want);
                    ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), model.substr(static_cast<size_t>(pos), static_cast<size_t>(n)))
                        << "size " << size << " step " << step;
                    pos += n;
                }
                break;
            }
            case 3:
                // The + 1 includes the end of the file as a target and also keeps next from
                // getting 0 for an empty model.
                pos = static_cast<int64_t>(next(static_cast<unsigned>(model.size()) + 1));
                f.seek(pos);
                break;
            case 4:
                if (marked >= 0 && next(2)) {
                    f.reset();
                    pos = marked;
                } else {
                    // A limit of 0 is passed, yet a later reset is expected to work after any mix
                    // of reads and writes. The file never shrinks in this loop, so the marked
                    // place stays valid.
                    f.mark(0);
                    marked = pos;
                }
                break;
            case 5:
                if (next(4) == 0) {
                    f.flush();
                    // Read by path, the file lacks bytes that are still buffered, so the sizes can
                    // be compared only right after a flush.
                    ASSERT_EQ(TempDir::readFile(path).size(), model.size());
                }
                break;
            }
            ASSERT_EQ(f.getPosition(), pos) << "size " << size << " step " << step;
        }
        f.close();
        EXPECT_EQ(TempDir::readFile(path), model) << size;
    }
}
