/*
 * Encodes fields as big-endian bytes and passes them straight to the wrapped stream. A header
 * takes one, two or four bytes depending on type and length, and the length functions repeat that
 * choice so that a caller can work out a field's size before writing it. A change to the layout
 * must therefore be made in both places, and in BinaryReader, which undoes it.
 */
#include "io/BinaryWriter.h"

#include <cmath>
#include <cstring>

#include "lang/Exception.h"

namespace {

void putBigEndian(char* out, uint64_t value, int bytes)
{
    // Filled from the last byte backwards, lowest bits first: 300 in three bytes becomes 00 01 2C.
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

// value * 10 truncated toward zero, saturated to the signed 32-bit range
// (NaN gives 0).
int32_t tenths(double value)
{
    // NaN and out-of-range values are settled before the cast, since converting them to int32_t is
    // undefined behaviour. For example, 1.29 gives 12 and -1.29 gives -12.
    double scaled = std::trunc(value * 10);
    if (std::isnan(scaled))
        return 0;
    if (scaled >= 2147483647.0)
        return INT32_MAX;
    if (scaled <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(scaled);
}

}  // namespace

void BinaryWriter::writeHeader(unsigned char type, unsigned int length)
{
    if ((type & 0x80) != 0 || length >= maxFieldLength)
        throw IllegalArgumentException(SSTR("invalid field type or field too long"));
    char header[4];
    int size;
    // The length argument is not written for these types: 69 goes out as 0x05, and the reader adds
    // the 64 back.
    if ((type & 0x40) != 0) {
        header[0] = static_cast<char>(type & 0x3F);
        size = 1;
    } else if (length < 256) {
        // Type 1 with length 16 becomes 0x41 0x10; with length 300 it becomes 0x81 0x00 0x01 0x2C.
        header[0] = static_cast<char>(0x40 | type);
        header[1] = static_cast<char>(length);
        size = 2;
    } else {
        header[0] = static_cast<char>(0x80 | type);
        putBigEndian(header + 1, length, 3);
        size = 4;
    }
    _out.write(StringDsc(header, size));
}

unsigned int BinaryWriter::headerLength(unsigned char type, unsigned int length)
{
    if ((type & 0x40) != 0)
        return 1;
    return length < 256 ? 2 : 4;
}

void BinaryWriter::writeBoolean(bool value)
{
    char c = value ? 1 : 0;
    _out.write(StringDsc(&c, 1));
}

void BinaryWriter::writeByte(unsigned int value)
{
    char c = static_cast<char>(value & 0xFF);
    _out.write(StringDsc(&c, 1));
}

void BinaryWriter::writeUint32(unsigned int value)
{
    char bytes[4];
    putBigEndian(bytes, value, 4);
    _out.write(StringDsc(bytes, 4));
}

void BinaryWriter::writeUint64(uint64_t value)
{
    char bytes[8];
    putBigEndian(bytes, value, 8);
    _out.write(StringDsc(bytes, 8));
}

void BinaryWriter::writeIpv4Addr(IpAddress address)
{
    // The address is kept in network order: its bytes in memory are the wire form.
    char bytes[4];
    static_assert(sizeof(address.address) == sizeof(bytes));
    memcpy(bytes, &address.address, 4);
    _out.write(StringDsc(bytes, 4));
}

void BinaryWriter::writeDouble1(double value)
{
    writeUint32(static_cast<uint32_t>(tenths(value)));
}

void BinaryWriter::writeTimet(const BinaryTime& time)
{
    writeUint32(static_cast<uint32_t>(time.getTimet()));
}

void BinaryWriter::writeBytes(const StringDsc& bytes)
{
    _out.write(bytes);
}

void BinaryWriter::writeString(const StringDsc& s)
{
    unsigned int length = static_cast<unsigned int>(s.length);
    // A 5-byte string gets type 69 and so a one-byte header. A string of 2^24 bytes or more makes
    // writeHeader throw before anything is written.
    writeHeader(length < 64 ? static_cast<unsigned char>(64 + length) : 0, length);
    _out.write(s);
}

unsigned int BinaryWriter::stringLength(const StringDsc& s)
{
    unsigned int length = static_cast<unsigned int>(s.length);
    if (length < 64)
        return length + 1;
    // 64 bytes take 66 in all, and 256 bytes take 260.
    return length + (length < 256 ? 2 : 4);
}
