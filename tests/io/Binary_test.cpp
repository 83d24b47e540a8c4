/*
 * Checks byte for byte the field format that BinaryWriter produces and BinaryReader parses. The
 * writer's output goes to a stream in memory that also counts calls, and the reader's input comes
 * from one that can hand out a single byte per read, so short reads are exercised too. The main
 * table holds both directions against the same expected bytes, so matching mistakes in writer and
 * reader can't cancel out. The other tests cover refused headers, computed lengths, cut or invalid
 * input, mark and reset, and a source that returns 0.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "io/BinaryReader.h"
#include "io/BinaryWriter.h"
#include "lang/Exception.h"
#include "lib/status.h"

namespace {

// Counts calls as well as keeping the bytes, so a test can tell one write of four bytes from four
// writes of one.
class CaptureStream : public OutputStream {
public:
    void write(const StringDsc& data) override
    {
        // Appends by length and not up to a NUL, since headers, numbers and some of the strings
        // contain zero bytes.
        bytes.append(data.pointer, static_cast<size_t>(data.length));
        ++writes;
    }
    void flush() override { ++flushes; }
    std::string bytes;
    int writes = 0;
    int flushes = 0;
};

// Hands out at most `piece` bytes per read, so readers must loop.
class BytesStream : public ResettableInputStream {
public:
    // The default piece is larger than any input used here, so a read then gets all it asks for,
    // up to the end of the data.
    explicit BytesStream(std::string data, int piece = 1 << 30) : _data(std::move(data)), _piece(piece) {}
    int read(char* buffer, int size) override
    {
        // The end is reported before size is looked at, so even a read of 0 bytes gives -1 once
        // the data is used up.
        if (_pos >= _data.size())
            return -1;
        // The smallest of the three limits wins: a read of 4 bytes with 3 left and the default
        // piece gives 3, and with a piece of 1 it gives 1.
        size_t n = std::min({static_cast<size_t>(size), static_cast<size_t>(_piece), _data.size() - _pos});
        memcpy(buffer, _data.data() + _pos, n);
        _pos += n;
        return static_cast<int>(n);
    }
    // The read limit can be ignored because the whole input stays in memory, so reset works
    // however far the reader has gone. Without an earlier mark, reset goes back to the start.
    void mark(int) override { _mark = _pos; }
    void reset() override { _pos = _mark; }
    // Counts the bytes handed out so far, which lets the tests see both input left unread and
    // input taken beyond the value.
    int64_t getPosition() const override { return static_cast<int64_t>(_pos); }

private:
    std::string _data;
    int _piece;
    size_t _pos = 0;
    size_t _mark = 0;
};

// Takes values from 0 to 255 as plain ints, so that expected bytes such as 0xFF need no cast at
// each use. The cast here keeps the low 8 bits.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

// Both sides of a comparison are turned into text such as "51 0A", so a mismatch prints readably
// even for control characters and NUL.
std::string hex(const std::string& s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: with a signed char, 0x91 would be negative and the shift below
    // would give a negative index into digits.
    for (unsigned char c : s) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

uint32_t ipv4(int a, int b, int c, int d)
{
    unsigned char raw[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                            static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    uint32_t value;
    memcpy(&value, raw, 4);
    return value;
}

// Each case writes with the writer, compares the bytes with the golden
// string, then reads the golden string back (in one piece and byte by byte)
// and checks the value and that the input is used up.
struct Golden {
    const char* name;
    std::function<void(BinaryWriter&)> write;
    std::string expected;
    // Has to read exactly the bytes in expected, because the position of the input is checked
    // afterwards.
    std::function<void(BinaryReader&)> readAndCheck;
};

// The rows fix three header forms, told apart by the top two bits of the first byte. For types up
// to 63, 01 means one length byte follows and 10 means three, high byte first: type 17 is 0x11, so
// length 10 gives 51 0A and length 300 gives 91 00 01 2C. Types 64 to 127 take one byte with top
// bits 00 and the type less 64, so 98 becomes 0x22 and the length is dropped. Tenths are cut
// toward zero, so -1.25 is stored as -12.
TEST(BinaryTest, GoldenTable) {
    // The lengths sit at the edges of the string prefix: up to 63 the length is the single prefix
    // byte, from 64 to 255 it takes 0x40 and a length byte, and from 256 on it takes 0x80 and
    // three length bytes.
    const std::string s64(64, 'x'), s255(255, 'y'), s256(256, 'z'), s300(300, 'w');
    std::vector<Golden> cases = {
        {"header 17/10", [](BinaryWriter& w) { w.writeHeader(17, 10); }, bytes({0x51, 0x0A}),
         [](BinaryReader& r) { unsigned char t; unsigned int l; r.readHeader(t, l); EXPECT_EQ(t, 17); EXPECT_EQ(l, 10u); }},
        {"header 17/300", [](BinaryWriter& w) { w.writeHeader(17, 300); }, bytes({0x91, 0x00, 0x01, 0x2C}),
         [](BinaryReader& r) { unsigned char t; unsigned int l; r.readHeader(t, l); EXPECT_EQ(t, 17); EXPECT_EQ(l, 300u); }},
        {"header 98", [](BinaryWriter& w) { w.writeHeader(98, 4); }, bytes({0x22}),
         [](BinaryReader& r) { unsigned char t; unsigned int l = 9; r.readHeader(t, l); EXPECT_EQ(t, 98); EXPECT_EQ(l, 0u); }},
        {"header 63/255", [](BinaryWriter& w) { w.writeHeader(63, 255); }, bytes({0x7F, 0xFF}),
         [](BinaryReader& r) { unsigned char t; unsigned int l; r.readHeader(t, l); EXPECT_EQ(t, 63); EXPECT_EQ(l, 255u); }},
        {"header 0/256", [](BinaryWriter& w) { w.writeHeader(0, 256); }, bytes({0x80, 0x00, 0x01, 0x00}),
         [](BinaryReader& r) { unsigned char t; unsigned int l; r.readHeader(t, l); EXPECT_EQ(t, 0); EXPECT_EQ(l, 256u); }},
        {"header max", [](BinaryWriter& w) { w.writeHeader(5, 16777215); }, bytes({0x85, 0xFF, 0xFF, 0xFF}),
         [](BinaryReader& r) { unsigned char t; unsigned int l; r.readHeader(t, l); EXPECT_EQ(t, 5); EXPECT_EQ(l, 16777215u); }},
        {"header 64", [](BinaryWriter& w) { w.writeHeader(64, 1000); }, bytes({0x00}),
         [](BinaryReader& r) { unsigned char t; unsigned int l; r.readHeader(t, l); EXPECT_EQ(t, 64); EXPECT_EQ(l, 0u); }},
        {"header 127", [](BinaryWriter& w) { w.writeHeader(127, 0); }, bytes({0x3F}),
         [](BinaryReader& r) { unsigned char t; unsigned int l; r.readHeader(t, l); EXPECT_EQ(t, 127); EXPECT_EQ(l, 0u); }},
        {"string abc", [](BinaryWriter& w) { w.writeString(SSTR("abc")); }, "\x03" "abc",
         [](BinaryReader& r) { EXPECT_STREQ(r.readString().c_str(), "abc"); }},
        {"string empty", [](BinaryWriter& w) { w.writeString(SSTR("")); }, bytes({0x00}),
         [](BinaryReader& r) { EXPECT_EQ(r.readString().length, 0); }},
        {"string 63", [](BinaryWriter& w) { w.writeString(StringDsc(std::string(63, 'q').c_str())); },
         "\x3F" + std::string(63, 'q'), [](BinaryReader& r) { EXPECT_EQ(r.readString().length, 63); }},
        {"string 64", [&](BinaryWriter& w) { w.writeString(StringDsc(s64.c_str())); }, bytes({0x40, 0x40}) + s64,
         [&](BinaryReader& r) { EXPECT_EQ(std::string(r.readString().c_str()), s64); }},
        {"string 255", [&](BinaryWriter& w) { w.writeString(StringDsc(s255.c_str())); }, bytes({0x40, 0xFF}) + s255,
         [&](BinaryReader& r) { EXPECT_EQ(std::string(r.readString().c_str()), s255); }},
        {"string 256", [&](BinaryWriter& w) { w.writeString(StringDsc(s256.c_str())); },
         bytes({0x80, 0x00, 0x01, 0x00}) + s256, [&](BinaryReader& r) { EXPECT_EQ(std::string(r.readString().c_str()), s256); }},
        {"string 300", [&](BinaryWriter& w) { w.writeString(StringDsc(s300.c_str())); },
         bytes({0x80, 0x00, 0x01, 0x2C}) + s300, [&](BinaryReader& r) { EXPECT_EQ(std::string(r.readString().c_str()), s300); }},
        {"string with NUL", [](BinaryWriter& w) { w.writeString(StringDsc("a\0b", 3)); }, std::string("\x03" "a\0b", 4),
         [](BinaryReader& r) { String s = r.readString(); EXPECT_TRUE(s.equals(StringDsc("a\0b", 3))); }},
        {"bytes", [](BinaryWriter& w) { w.writeBytes(SSTR("raw")); }, "raw",
         [](BinaryReader& r) { EXPECT_STREQ(r.readBytes(3).c_str(), "raw"); }},
        {"bool true", [](BinaryWriter& w) { w.writeBoolean(true); }, bytes({0x01}),
         [](BinaryReader& r) { EXPECT_TRUE(r.readBoolean()); }},
        {"bool false", [](BinaryWriter& w) { w.writeBoolean(false); }, bytes({0x00}),
         [](BinaryReader& r) { EXPECT_FALSE(r.readBoolean()); }},
        {"byte", [](BinaryWriter& w) { w.writeByte(0x1FE); }, bytes({0xFE}),
         [](BinaryReader& r) { EXPECT_EQ(r.readUnsignedByte(), 0xFEu); }},
        {"uint32", [](BinaryWriter& w) { w.writeUint32(0x01020304); }, bytes({1, 2, 3, 4}),
         [](BinaryReader& r) { EXPECT_EQ(r.readUint32(), 0x01020304u); }},
        {"uint32 max", [](BinaryWriter& w) { w.writeUint32(0xFFFFFFFF); }, bytes({0xFF, 0xFF, 0xFF, 0xFF}),
         [](BinaryReader& r) { EXPECT_EQ(r.readUint32(), 0xFFFFFFFFu); }},
        {"uint64", [](BinaryWriter& w) { w.writeUint64(0x0102030405060708ULL); }, bytes({1, 2, 3, 4, 5, 6, 7, 8}),
         [](BinaryReader& r) { EXPECT_EQ(r.readUint64(), 0x0102030405060708ULL); }},
        {"uint64 high", [](BinaryWriter& w) { w.writeUint64(0xF000000000000001ULL); }, bytes({0xF0, 0, 0, 0, 0, 0, 0, 1}),
         [](BinaryReader& r) { EXPECT_EQ(r.readUint64(), 0xF000000000000001ULL); }},
        {"ipv4", [](BinaryWriter& w) { w.writeIpv4Addr(IpAddress(ipv4(10, 1, 2, 3))); }, bytes({10, 1, 2, 3}),
         [](BinaryReader& r) { EXPECT_EQ(r.readIpv4Addr(), IpAddress(ipv4(10, 1, 2, 3))); }},
        {"ipv4 high", [](BinaryWriter& w) { w.writeIpv4Addr(IpAddress(ipv4(255, 0, 128, 1))); }, bytes({255, 0, 128, 1}),
         [](BinaryReader& r) { EXPECT_EQ(r.readIpv4Addr(), IpAddress(ipv4(255, 0, 128, 1))); }},
        {"tenths 12.34", [](BinaryWriter& w) { w.writeDouble1(12.34); }, bytes({0, 0, 0, 0x7B}),
         [](BinaryReader& r) { EXPECT_DOUBLE_EQ(r.readDouble1(), 12.3); }},
        {"tenths -1.25", [](BinaryWriter& w) { w.writeDouble1(-1.25); }, bytes({0xFF, 0xFF, 0xFF, 0xF4}),
         [](BinaryReader& r) { EXPECT_DOUBLE_EQ(r.readDouble1(), -1.2); }},
        {"tenths -0.05", [](BinaryWriter& w) { w.writeDouble1(-0.05); }, bytes({0, 0, 0, 0}),
         [](BinaryReader& r) { EXPECT_DOUBLE_EQ(r.readDouble1(), 0.0); }},
        {"tenths saturate high", [](BinaryWriter& w) { w.writeDouble1(1e12); }, bytes({0x7F, 0xFF, 0xFF, 0xFF}),
         [](BinaryReader& r) { EXPECT_DOUBLE_EQ(r.readDouble1(), 214748364.7); }},
        {"tenths saturate low", [](BinaryWriter& w) { w.writeDouble1(-1e12); }, bytes({0x80, 0, 0, 0}),
         [](BinaryReader& r) { EXPECT_DOUBLE_EQ(r.readDouble1(), -214748364.8); }},
        {"time", [](BinaryWriter& w) { w.writeTimet(BinaryTime(0x5F5E1000)); }, bytes({0x5F, 0x5E, 0x10, 0x00}),
         [](BinaryReader& r) { EXPECT_EQ(r.readTimet(), BinaryTime(0x5F5E1000)); }},
        {"time field 98",
         [](BinaryWriter& w) { w.writeHeader(98, 4); w.writeTimet(BinaryTime(1)); }, bytes({0x22, 0, 0, 0, 1}),
         [](BinaryReader& r) {
             // The 4 given to writeHeader isn't in the bytes, as a type above 63 has no room for a
             // length. A reader has to know from the type itself that a time of four bytes
             // follows.
             unsigned char t; unsigned int l; r.readHeader(t, l); EXPECT_EQ(t, 98);
             EXPECT_EQ(r.readTimet(), BinaryTime(1));
         }},
        {"field of two strings",
         [](BinaryWriter& w) {
             // The length of a field must include the prefix of each string inside it: "ab" takes
             // 1 + 2 and the empty string 1 + 0, which makes the 4 in the second byte.
             w.writeHeader(3, BinaryWriter::stringLength(SSTR("ab")) + BinaryWriter::stringLength(SSTR("")));
             w.writeString(SSTR("ab"));
             w.writeString(SSTR(""));
         },
         bytes({0x43, 0x04, 0x02, 'a', 'b', 0x00}),
         [](BinaryReader& r) {
             unsigned char t; unsigned int l; r.readHeader(t, l); EXPECT_EQ(t, 3); EXPECT_EQ(l, 4u);
             EXPECT_STREQ(r.readString().c_str(), "ab");
             EXPECT_STREQ(r.readString().c_str(), "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStream out;
        BinaryWriter writer(out);
        c.write(writer);
        EXPECT_EQ(hex(out.bytes), hex(c.expected));
        // Reading starts from the expected bytes and not from the writer's output, so a wrong
        // writer doesn't hide or cause a failure of the reader. Pieces of 1 make every value
        // longer than a byte arrive in several reads.
        for (int piece : {1 << 30, 1}) {
            BytesStream in(c.expected, piece);
            BinaryReader reader(in);
            c.readAndCheck(reader);
            // A reader that fetched ahead for its own use would also fail here whenever bytes
            // follow the value in real input, so the position must match exactly.
            EXPECT_EQ(in.getPosition(), static_cast<int64_t>(c.expected.size()));
        }
    }
}

// A refused header must leave the output as it was, since a partial header would make everything
// written after it unreadable.
TEST(BinaryTest, WriterRefusesAndWritesNothing) {
    CaptureStream out;
    BinaryWriter writer(out);
    // 16777216 is one more than three length bytes can hold, and 128 and 255 lie above the largest
    // type, 127. The last pair shows that the length is checked even for type 64, whose header
    // wouldn't store it.
    for (auto [type, length] : {std::pair<int, unsigned>{0, 16777216u}, {128, 1u}, {255, 0u}, {64, 0xFFFFFFFFu}}) {
        try {
            writer.writeHeader(static_cast<unsigned char>(type), length);
            // ADD_FAILURE goes on with the remaining pairs, where FAIL would leave the test at the
            // first one.
            ADD_FAILURE() << type;
        } catch (const IllegalArgumentException& e) {
            EXPECT_STREQ(e.getMessage().c_str(), "invalid field type or field too long");
        }
    }
    EXPECT_EQ(out.bytes, "");
    // An empty write would leave no trace in bytes, so the number of calls is checked as well.
    EXPECT_EQ(out.writes, 0);
    writer.flush();
    EXPECT_EQ(out.flushes, 1);
}

// The counts add up over the test: 1 for the number, 2 more for the prefix and the text of the
// string, and 1 more for a header, although that header is four bytes long.
TEST(BinaryTest, OneWritePerValueTwoPerString) {
    CaptureStream out;
    BinaryWriter writer(out);
    writer.writeUint64(1);
    EXPECT_EQ(out.writes, 1);
    writer.writeString(SSTR("abc"));
    EXPECT_EQ(out.writes, 3);
    writer.writeHeader(1, 300);
    EXPECT_EQ(out.writes, 4);
}

TEST(BinaryTest, Lengths) {
    struct {
        int type;
        unsigned length;
        unsigned header;
        unsigned field;
    } cases[] = {
        {0x40, 1000, 1, 1001}, {5, 255, 2, 257}, {5, 256, 4, 260}, {0, 0, 2, 2}, {127, 0, 1, 1}, {63, 16777215, 4, 16777219},
    };
    for (const auto& c : cases) {
        // The field length is the header plus the length given, even where the header doesn't
        // store it: type 0x40 with 1000 gives 1 + 1000, and type 5 with 256 gives 4 + 256.
        EXPECT_EQ(BinaryWriter::headerLength(static_cast<unsigned char>(c.type), c.length), c.header);
        EXPECT_EQ(BinaryWriter::fieldLength(static_cast<unsigned char>(c.type), c.length), c.field);
    }
    // Compares the computed length with what is really written, on both sides of each change of
    // prefix size: 63 gives 1 + 63, 64 gives 2 + 64 and 256 gives 4 + 256.
    for (int n : {0, 5, 63, 64, 255, 256, 300, 70000}) {
        std::string s(static_cast<size_t>(n), 'a');
        CaptureStream out;
        BinaryWriter(out).writeString(StringDsc(s.c_str()));
        EXPECT_EQ(BinaryWriter::stringLength(StringDsc(s.c_str())), out.bytes.size()) << n;
    }
}

// Runs f, which must throw, and checks the status along with the kind of exception. Here eof says
// which of the two handlers is the right one; an exception of another type passes through and
// fails the test.
template <class F>
void expectIOStatus(F f, uint32_t status, bool eof)
{
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const EOFException& e) {
        // Handlers are tried in order, and one for IOException placed first would also take types
        // derived from it, so end of file is caught ahead of it.
        EXPECT_TRUE(eof);
        EXPECT_EQ(e.getStatus(), status);
        EXPECT_STREQ(e.getMessage().c_str(), "IOException");
    } catch (const IOException& e) {
        EXPECT_FALSE(eof);
        EXPECT_EQ(e.getStatus(), status);
        EXPECT_STREQ(e.getMessage().c_str(), "IOException");
    }
}

TEST(BinaryTest, ReaderFailures) {
    // First bytes from 0xC0 up have both top bits set, which is none of the header forms, and so
    // count as invalid format. Input that merely stops too early is end of file, including the
    // string that claims 16777215 bytes and has one.
    struct {
        const char* name;
        std::string input;
        std::function<void(BinaryReader&)> read;
        uint32_t status;
        bool eof;
    } cases[] = {
        {"invalid header C0", bytes({0xC0}), [](BinaryReader& r) { unsigned char t; unsigned l; r.readHeader(t, l); },
         StatusBinFormatInvalid, false},
        {"invalid header FF", bytes({0xFF, 0x01}), [](BinaryReader& r) { unsigned char t; unsigned l; r.readHeader(t, l); },
         StatusBinFormatInvalid, false},
        {"invalid string header", bytes({0xD5, 'a'}), [](BinaryReader& r) { r.readString(); }, StatusBinFormatInvalid, false},
        {"empty header", "", [](BinaryReader& r) { unsigned char t; unsigned l; r.readHeader(t, l); }, StatusEndOfFile, true},
        {"cut 2-byte header", bytes({0x51}), [](BinaryReader& r) { unsigned char t; unsigned l; r.readHeader(t, l); },
         StatusEndOfFile, true},
        {"cut 4-byte header", bytes({0x91, 0}), [](BinaryReader& r) { unsigned char t; unsigned l; r.readHeader(t, l); },
         StatusEndOfFile, true},
        {"short string", "\x05" "ab", [](BinaryReader& r) { r.readString(); }, StatusEndOfFile, true},
        {"huge claimed string", bytes({0x80, 0xFF, 0xFF, 0xFF, 'a'}), [](BinaryReader& r) { r.readString(); },
         StatusEndOfFile, true},
        {"short uint32", bytes({1, 2, 3}), [](BinaryReader& r) { r.readUint32(); }, StatusEndOfFile, true},
        {"short uint64", bytes({1, 2, 3, 4, 5, 6, 7}), [](BinaryReader& r) { r.readUint64(); }, StatusEndOfFile, true},
        {"empty bool", "", [](BinaryReader& r) { r.readBoolean(); }, StatusEndOfFile, true},
        {"short bytes", "ab", [](BinaryReader& r) { r.readBytes(3); }, StatusEndOfFile, true},
        {"short ip", bytes({1, 2}), [](BinaryReader& r) { r.readIpv4Addr(); }, StatusEndOfFile, true},
        {"short time", bytes({1, 2}), [](BinaryReader& r) { r.readTimet(); }, StatusEndOfFile, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int piece : {1 << 30, 1}) {
            // A failed read may already have used up part of the input, so each piece size gets a
            // new stream and reader.
            BytesStream in(c.input, piece);
            BinaryReader reader(in);
            expectIOStatus([&] { c.read(reader); }, c.status, c.eof);
        }
    }
}

TEST(BinaryTest, ReaderOddValues) {
    // 0x07 is read as true although the writer puts 0x01. Next, 0x50 0x03 is a header of type 16
    // with length 3, and the final 0x3F claims 63 bytes where none are left.
    BytesStream in(bytes({0x07, 0x50, 0x03, 'a', 'b', 'c', 0x3F}));
    BinaryReader reader(in);
    EXPECT_TRUE(reader.readBoolean());
    // A length-carrying header of any type reads as a string.
    EXPECT_STREQ(reader.readString().c_str(), "abc");
    // A one-byte header of a type above 64 gives its low 6 bits as length.
    EXPECT_THROW(reader.readString(), EOFException);
    // The input is used up at this point, where the source itself would return -1, yet asking for
    // no bytes gives an empty string and not end of file.
    EXPECT_EQ(reader.readBytes(0).length, 0);
    BytesStream big(bytes({0, 0, 0, 0}) + bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    BinaryReader bigReader(big);
    EXPECT_EQ(bigReader.readTimet(), BinaryTime(0));
    // The four bytes are taken as unsigned, so the largest time is 4294967295 and not -1.
    EXPECT_EQ(bigReader.readTimet().getValue(), 0xFFFFFFFFLL);
}

// Reading the first header again after reset works only if the reader holds back no bytes of its
// own. The last read then shows that the position is right after the replay as well, since it
// finds the 0x22 of type 98.
TEST(BinaryTest, MarkAndResetPassToTheSource) {
    BytesStream in(bytes({0x51, 0x0A, 0x22}));
    BinaryReader reader(in);
    unsigned char type;
    unsigned int length;
    reader.mark(16);
    reader.readHeader(type, length);
    EXPECT_EQ(type, 17);
    reader.reset();
    reader.readHeader(type, length);
    EXPECT_EQ(length, 10u);
    reader.readHeader(type, length);
    EXPECT_EQ(type, 98);
}

// A source that breaks the read contract by returning 0.
class ZeroStream : public ResettableInputStream {
public:
    // 0 is neither data nor the -1 that marks the end, so a loop that simply tried again would
    // never finish.
    int read(char*, int) override { return 0; }
    void mark(int) override {}
    void reset() override {}
    int64_t getPosition() const override { return 0; }
};

TEST(BinaryTest, DataInputStream) {
    BytesStream in("abc");
    DataInputStream data(in);
    char buffer[4];
    // A read of no bytes must return 0 and leave the source where it is.
    EXPECT_EQ(data.read(buffer, 0), 0);
    EXPECT_EQ(in.getPosition(), 0);
    try {
        data.read(buffer, -1);
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.getMessage().c_str(), "Negative read");
    }
    // Fewer bytes than asked for is no error at this level: the 3 that are left come back as a
    // count, and -1 follows only on the next call. BinaryReader is what turns missing bytes into
    // an exception.
    EXPECT_EQ(data.read(buffer, 4), 3);
    EXPECT_EQ(data.read(buffer, 4), -1);

    ZeroStream zero;
    BinaryReader reader(zero);
    try {
        reader.readBoolean();
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.getFile(), "src/io/DataInputStream");
        // The file name and line carried by the assertion are checked as fixed values, so changing
        // them where it is raised means changing them here too.
        EXPECT_EQ(e.getLine(), 133);
    }
}

}  // namespace

namespace {

// A string of 327697 bytes delivered at most 1000 at a time takes hundreds of reads, so this
// covers putting a long value together from many parts, which the short strings above don't.
TEST(BinaryTest, LargeStringInPieces) {
    std::string big(5 * 65536 + 17, '\0');
    // As 7 is odd, any 256 bytes in a row hold every byte value once, NUL included. That is why
    // the string is passed with an explicit length below.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    CaptureStream out;
    BinaryWriter(out).writeString(StringDsc(big.data(), static_cast<int32_t>(big.size())));
    // The 4 is the prefix for lengths from 256 on: one header byte and three length bytes.
    ASSERT_EQ(out.bytes.size(), big.size() + 4);
    BytesStream in(out.bytes, 1000);
    String back = BinaryReader(in).readString();
    EXPECT_TRUE(back.equals(StringDsc(big.data(), static_cast<int32_t>(big.size()))));
}

}  // namespace
