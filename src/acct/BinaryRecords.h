// The record types of the binary accounting file and the fields of plain
// bytes and of one 32-bit value its records share.
#pragma once

#include "io/BinaryWriter.h"
#include "lang/String.h"

namespace binrec {

constexpr unsigned char RecMsgDlv = 1;
constexpr unsigned char RecRepDlv = 2;
constexpr unsigned char RecMtaInfo = 3;
constexpr unsigned char RecRunStatus = 4;

// The length of a field holding the text's bytes.
inline unsigned bytesFieldLength(unsigned char type, const StringDsc& text)
{
    return BinaryWriter::fieldLength(type, static_cast<unsigned>(text.length));
}

// The header, then the text's bytes.
inline void writeBytesField(BinaryWriter& w, unsigned char type, const StringDsc& text)
{
    w.writeHeader(type, static_cast<unsigned>(text.length));
    w.writeBytes(text);
}

// A field of 4 bytes holding the value.
inline void writeUint32Field(BinaryWriter& w, unsigned char type, uint32_t value)
{
    w.writeHeader(type, 4);
    w.writeUint32(value);
}

}  // namespace binrec
