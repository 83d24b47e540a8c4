// Reads typed binary fields written by BinaryWriter. The end of the input
// throws EOFException (status StatusEndOfFile); a header whose first two
// bits are 11 throws IOException (status StatusBinFormatInvalid).
#pragma once

#include <cstdint>

#include "io/DataInputStream.h"
#include "io/InputStream.h"
#include "lang/String.h"
#include "net/IpAddress.h"
#include "util/BinaryTime.h"

class BinaryReader {
public:
    explicit BinaryReader(ResettableInputStream& source) : _source(source), _in(source) {}
    BinaryReader(const BinaryReader&) = delete;
    BinaryReader& operator=(const BinaryReader&) = delete;
    virtual ~BinaryReader() = default;

    // Those of the source, for looking ahead and returning.
    virtual void mark(int readLimit) { _source.mark(readLimit); }
    virtual void reset() { _source.reset(); }

    // One-byte headers give type 64 + t and length 0.
    void readHeader(unsigned char& type, unsigned int& length);
    // A header, then its length in bytes; for a type of 64 or more the length
    // is the type's low 6 bits.
    String readString();
    // Exactly n bytes.
    String readBytes(unsigned int n);

    bool readBoolean();
    unsigned int readUnsignedByte();
    unsigned int readUint32();
    uint64_t readUint64();
    IpAddress readIpv4Addr();
    double readDouble1();
    BinaryTime readTimet();

private:
    ResettableInputStream& _source;
    DataInputStream _in;
};
