// Writes typed binary fields: headers carrying a type number (and, for
// types 0 to 63, a length) and big-endian values.
#pragma once

#include <cstdint>

#include "io/DataOutputStream.h"
#include "lang/String.h"
#include "net/IpAddress.h"
#include "util/BinaryTime.h"

class BinaryWriter : public DataOutputStream {
public:
    // The largest length a header can carry is maxFieldLength - 1.
    static constexpr unsigned int maxFieldLength = 1u << 24;

    explicit BinaryWriter(OutputStream& out) : DataOutputStream(out) {}

    // Types 64 to 127: one byte. Types 0 to 63: two bytes below a length of
    // 256, else four. IllegalArgumentException "invalid field type or field
    // too long" for a type of 128 or more or a length of 2^24 or more.
    void writeHeader(unsigned char type, unsigned int length);
    static unsigned int headerLength(unsigned char type, unsigned int length);
    static unsigned int fieldLength(unsigned char type, unsigned int length)
    {
        return length + headerLength(type, length);
    }

    void writeBoolean(bool value);
    void writeByte(unsigned int value);
    void writeUint32(unsigned int value);
    void writeUint64(uint64_t value);
    void writeIpv4Addr(IpAddress address);
    // The number times 10, truncated toward zero, as a signed 32-bit value.
    void writeDouble1(double value);
    // The seconds since 1970 as 32 bits.
    void writeTimet(const BinaryTime& time);
    // The bytes alone, no header.
    void writeBytes(const StringDsc& bytes);
    // A header (one byte below 64 bytes, else type 0), then the bytes.
    void writeString(const StringDsc& s);
    // The number of bytes writeString(s) produces.
    static unsigned int stringLength(const StringDsc& s);
};
