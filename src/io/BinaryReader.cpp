/*
 * Decodes big-endian fields from a stream. The top two bits of a header's first byte choose its
 * layout: 00 stands alone, 01 is followed by a one-byte length and 10 by a three-byte length. A
 * string is such a header plus its bytes, while the other values have no header, so the caller
 * must read fields in the order they were written.
 */
#include "io/BinaryReader.h"

#include <cstring>

#include "lang/Exception.h"
#include "lib/status.h"

namespace {

uint64_t getBigEndian(const unsigned char* bytes, int count)
{
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

void BinaryReader::readHeader(unsigned char& type, unsigned int& length)
{
    unsigned char first = _in.readUnsignedByte();
    unsigned char t = first & 0x3F;
    switch (first >> 6) {
    case 0:
        // The byte 0x05 gives type 69 with length 0, while 0x41 0x10 takes the next case and gives
        // type 1 with length 16.
        type = static_cast<unsigned char>(64 + t);
        length = 0;
        return;
    case 1:
        length = _in.readUnsignedByte();
        type = t;
        return;
    case 2: {
        unsigned char bytes[3];
        _in.readFully(reinterpret_cast<char*>(bytes), 3);
        length = static_cast<unsigned int>(getBigEndian(bytes, 3));
        type = t;
        return;
    }
    default:
        throw IOException(StatusBinFormatInvalid);
    }
}

String BinaryReader::readString()
{
    unsigned char type;
    unsigned int length;
    readHeader(type, length);
    // Short strings carry their length in the type: 69 & 0x3F is 5 bytes. For types below 64 the
    // number itself is ignored.
    if (type >= 64)
        length = type & 0x3F;
    return readBytes(length);
}

String BinaryReader::readBytes(unsigned int n)
{
    // Grown as bytes arrive, so that a length read from damaged input costs
    // no more memory than the input holds.
    constexpr unsigned int piece = 65536;
    String result;
    while (n > 0) {
        int chunk = static_cast<int>(n < piece ? n : piece);
        int32_t have = result.length;
        result.NeedMore(chunk);
        _in.readFully(result.wpointer() + have, chunk);
        result.SetLength(have + chunk);
        n -= static_cast<unsigned int>(chunk);
    }
    return result;
}

bool BinaryReader::readBoolean()
{
    return _in.readUnsignedByte() != 0;
}

unsigned int BinaryReader::readUnsignedByte()
{
    return _in.readUnsignedByte();
}

unsigned int BinaryReader::readUint32()
{
    unsigned char bytes[4];
    _in.readFully(reinterpret_cast<char*>(bytes), 4);
    return static_cast<unsigned int>(getBigEndian(bytes, 4));
}

uint64_t BinaryReader::readUint64()
{
    unsigned char bytes[8];
    _in.readFully(reinterpret_cast<char*>(bytes), 8);
    return getBigEndian(bytes, 8);
}

IpAddress BinaryReader::readIpv4Addr()
{
    unsigned char bytes[4];
    _in.readFully(reinterpret_cast<char*>(bytes), 4);
    uint32_t address;
    static_assert(sizeof(address) == sizeof(bytes));
    // Copied without a byte swap, because an address is kept in network order in memory too.
    memcpy(&address, bytes, 4);
    return IpAddress(address);
}

double BinaryReader::readDouble1()
{
    // The cast to signed must come before the division so that negative values survive: 0xFFFFFFF1
    // is -15 and gives -1.5.
    return static_cast<int32_t>(readUint32()) / 10.0;
}

BinaryTime BinaryReader::readTimet()
{
    return BinaryTime::fromTimet(static_cast<time_t>(readUint32()));
}
