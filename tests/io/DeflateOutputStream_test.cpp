/*
 * Tests a stream that compresses what is written to it and passes the result to another stream.
 * Targets in memory collect the output or fail on purpose, and Python's zlib module decodes the
 * collected bytes, so the check does not rest on the compressing code itself. The common thread is
 * that flush completes one compressed stream, and that a later write begins a new one behind it.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "io/DeflateOutputStream.h"
#include "lang/Exception.h"

namespace {

// Collects what it is given and counts flushes.
class Sink : public OutputStream {
public:
    void write(const StringDsc& data) override {
        // Holds the deflater to passing its output on in pieces of at most 2048 bytes, however
        // large the input was.
        EXPECT_LE(data.length, 2048);
        bytes.append(data.pointer, data.length);
        ++writes;
    }
    void flush() override { ++flushes; }
    std::string bytes;
    int writes = 0;
    int flushes = 0;
};

// Inflates data with python's zlib (window bits 15 or -15), one complete
// stream after the other. Returns "<streams>:<text>" or python's complaint.
std::string pythonInflate(const std::string& data, int wbits) {
    // A writable array, because mkstemp replaces the X's in place.
    char inName[] = "/tmp/deflate_testXXXXXX";
    int fd = mkstemp(inName);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    std::string outName = std::string(inName) + ".out";
    std::ostringstream command;
    // The shell gets the script in single quotes, so the script itself may use only double quotes.
    // sys.exit with a text prints it to stderr and gives a nonzero status; 2>&1 brings that text
    // into the pipe.
    command << "/usr/bin/python3 -c '\n"
               "import sys, zlib\n"
               "data = open(sys.argv[1], \"rb\").read()\n"
               "out, n = b\"\", 0\n"
               "while data:\n"
               "    d = zlib.decompressobj(int(sys.argv[2]))\n"
               "    out += d.decompress(data)\n"
               "    if not d.eof: sys.exit(\"incomplete stream\")\n"
               "    data, n = d.unused_data, n + 1\n"
               "open(sys.argv[3], \"wb\").write(str(n).encode() + b\":\" + out)\n"
               "' "
            << inName << " " << wbits << " " << outName << " 2>&1";
    std::string complaint;
    FILE* p = popen(command.str().c_str(), "r");
    EXPECT_NE(p, nullptr);
    char buffer[256];
    size_t got;
    // Read to the end before pclose, so the child cannot block on a full pipe.
    while ((got = fread(buffer, 1, sizeof buffer, p)) > 0)
        complaint.append(buffer, got);
    int status = pclose(p);
    // After a failure there may be no output file; result is then empty and the status below
    // selects the complaint instead.
    std::ifstream in(outName, std::ios::binary);
    std::string result((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(inName);
    unlink(outName.c_str());
    return status == 0 ? result : "python: " + complaint;
}

TEST(DeflateOutputStream, RawAndZlibFormatsInflateWithAnIndependentInflater) {
    for (int flags : {DeflateOutputStream::RAW, 0}) {
        Sink sink;
        {
            // The inner scope runs the destructor before the checks, so they would also catch
            // bytes or a flush it added.
            DeflateOutputStream deflater(sink, 1, flags);
            deflater.write(SSTR("hello"));
            deflater.flush();
        }
        EXPECT_EQ(sink.flushes, 1);
        if (flags == 0) {
            ASSERT_GE(sink.bytes.size(), 2u);
            EXPECT_EQ(static_cast<unsigned char>(sink.bytes[0]), 0x78);  // zlib header, deflate, 32K window
            // The two header bytes, taken as one big-endian number, must be a multiple of 31. For
            // example 0x78 0x01 is 30721 = 31 * 991.
            EXPECT_EQ(((static_cast<unsigned char>(sink.bytes[0]) << 8) | static_cast<unsigned char>(sink.bytes[1])) % 31, 0);
        }
        // A negative window size tells zlib to expect raw data without header and checksum.
        EXPECT_EQ(pythonInflate(sink.bytes, flags ? -15 : 15), "1:hello") << flags;
    }
}

TEST(DeflateOutputStream, LargeInputInPiecesAndSeveralStreams) {
    std::mt19937 random(7);
    std::string first, second;
    for (int i = 0; i < 200000; ++i)
        first += static_cast<char>('a' + random() % 4);  // compressible
    for (int i = 0; i < 50000; ++i)
        second += static_cast<char>(random());  // not compressible
    for (int flags : {DeflateOutputStream::RAW, 0}) {
        for (int level : {-1, 0, 1, 9}) {
            Sink sink;
            DeflateOutputStream deflater(sink, level, flags);
            // 26 pieces, the last with 5575 bytes, go into one compressed stream, since no flush
            // comes between them.
            for (size_t at = 0; at < first.size(); at += 7777) {
                std::string piece = first.substr(at, 7777);
                deflater.write(StringDsc(piece.data(), static_cast<int32_t>(piece.size())));
            }
            deflater.flush();
            // Kept now and checked after the second stream, which adds a flush of its own. The
            // "2:" below confirms that each flush ended a stream.
            int flushes = sink.flushes;
            deflater.write(StringDsc(second.data(), static_cast<int32_t>(second.size())));
            deflater.flush();
            EXPECT_EQ(flushes, 1);
            EXPECT_EQ(sink.flushes, 2);
            EXPECT_EQ(pythonInflate(sink.bytes, flags ? -15 : 15), "2:" + first + second)
                << "flags " << flags << " level " << level;
        }
    }
}

TEST(DeflateOutputStream, FlushWithoutInputDoesNothing) {
    Sink sink;
    DeflateOutputStream deflater(sink, 1, DeflateOutputStream::RAW);
    deflater.flush();
    // An empty write does not count as input, so the flush after it has no stream to finish
    // either.
    deflater.write(SSTR(""));
    deflater.flush();
    EXPECT_EQ(sink.bytes, "");
    EXPECT_EQ(sink.flushes, 0);
    deflater.write(SSTR("x"));
    deflater.flush();
    size_t size = sink.bytes.size();
    deflater.flush();  // nothing since the last flush
    EXPECT_EQ(sink.bytes.size(), size);
    EXPECT_EQ(sink.flushes, 1);

    // The destructor neither finishes the stream nor writes.
    Sink other;
    {
        DeflateOutputStream unfinished(other, 1, DeflateOutputStream::RAW);
        unfinished.write(SSTR("some text"));
    }
    EXPECT_EQ(other.flushes, 0);
    EXPECT_EQ(other.bytes, "");  // zlib still held the input
}

TEST(DeflateOutputStream, BadArgumentsAndFailingTarget) {
    Sink sink;
    // Level 10 is above zlib's highest level, 9, and is refused by the constructor already.
    try {
        DeflateOutputStream deflater(sink, 10, 0);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(std::string(e.getMessage().pointer), "Bad zlib argument");
    }

    class Failing : public OutputStream {
    public:
        void write(const StringDsc&) override { throw IOException(SSTR("disk full"), 28); }
        void flush() override {}
    } failing;
    DeflateOutputStream deflater(failing, 1, DeflateOutputStream::RAW);
    deflater.write(SSTR("abc"));  // zlib holds it; nothing is written yet
    try {
        // Finishing the stream makes zlib release its output, so the target's error first appears
        // here and not in write.
        deflater.flush();
        FAIL();
    } catch (const IOException& e) {
        EXPECT_EQ(std::string(e.getMessage().pointer), "disk full");  // passes through unchanged
    }
}

}  // namespace
