// The on-disk layout of a spool file: the 16-byte file header (magic and the
// two content offsets), the record types of the record stream behind the
// content, record framing and the rules for unknown record types.
#pragma once

#include <cstdint>

#include "io/BinaryReader.h"
#include "io/BinaryWriter.h"
#include "io/InputStream.h"
#include "io/OutputStream.h"
#include "lang/String.h"

// Record types of the record stream. Types 0 to 31 must be understood by a
// reader; types 32 to 63 may be skipped.
enum MsgRecType : unsigned char {
    MsgRecOriginator = 0,
    MsgRecRcpt = 1,
    MsgRecFree = 2,
    MsgRecMessage = 3,
    MsgRecVirtualMta = 4,
    MsgRecJobId = 5,
    MsgRecParts = 6,
    MsgRecMergeVersion = 7,
    MsgRecPrependData = 8,
    MsgRecAddMessageId = 9,
    MsgRecAddReceived = 10,
    // A replacement step: uint32 length of the recipient records that follow
    // it, then the uint32 offsets of the records they replace. The step is
    // done once all those records are in the file; the loader then takes the
    // replaced records as free, and cuts an unfinished step off whole.
    MsgRecReplace = 11,
    MsgRecHideSource = 32,
    MsgRecDateAction = 33,
    MsgRecDateTime = 34,
    MsgRecSourceType = 35,
    MsgRecReceiptTimestamp = 36,
    MsgRecSpoolNumber = 37,
    MsgRecSourceIp = 38,
};

class SpoolFormat {
public:
    // "OVmsg001", without terminator.
    static const CString magic;
    static constexpr int magicLength = 8;
    // Magic plus the two uint32 offsets contentBegin and contentEnd.
    static constexpr int fileHeaderLength = 16;
    static constexpr int64_t contentBeginOffset = 8;
    static constexpr int64_t contentEndOffset = 12;

    // No offset in a spool file, the end of its last record included, passes
    // this: offsets are held and read back as signed 32-bit numbers.
    static constexpr int64_t maxFileOffset = INT32_MAX;
    // The most content a message may have, whatever a source allows: the
    // rest of the range up to maxFileOffset holds its records, those written
    // at reception and those written for it later.
    static constexpr uint32_t maxMessageSize = uint32_t(1) << 30;
    // The size limit in force for a configured limit (0: none).
    static constexpr uint32_t messageSizeLimit(uint32_t configured)
    {
        return configured != 0 && configured < maxMessageSize ? configured : maxMessageSize;
    }

    // What a reader does with a record type it meets.
    enum RecordDisposition {
        RecordKnown,        // defined: read its body
        RecordUnsupported,  // 12 to 31, or a one-byte header (type 64 and up)
        RecordSkip,         // 39 to 63: optional, skip the body
    };
    // type as BinaryReader::readHeader gives it (one-byte forms as 64 + t).
    static RecordDisposition classifyRecord(unsigned type);

    // The magic and both offsets.
    static void writeFileHeader(OutputStream& out, uint32_t contentBegin, uint32_t contentEnd);
    // Seeks to offset 8, writes both offsets, and returns to the position the
    // stream had.
    static void writeContentOffsets(SeekableOutputStream& out, uint32_t contentBegin,
                                    uint32_t contentEnd);
    // Rewrites the header of the record at recordOffset whose body is length
    // bytes as the given type; the header has the same size, so the length
    // bytes and the body stay as they were. Returns to the stream's position.
    static void rewriteRecordType(SeekableOutputStream& out, int64_t recordOffset, unsigned length,
                                  unsigned char type);

    // Spool directory names: the number in upper-case hexadecimal without
    // leading zeros; file names: "%08X".
    static String dirName(unsigned dirNumber);
    static String fileName(unsigned fileNumber);
};

// Reads the record stream of a spool file: record headers with their offsets,
// record bodies through the BinaryReader, and skipping of bodies.
class SpoolRecordReader {
public:
    explicit SpoolRecordReader(ResettableInputStream& source) : _source(source), _reader(source) {}
    SpoolRecordReader(const SpoolRecordReader&) = delete;
    SpoolRecordReader& operator=(const SpoolRecordReader&) = delete;

    BinaryReader& reader() { return _reader; }
    ResettableInputStream& source() { return _source; }
    int64_t getPosition() const { return _source.getPosition(); }

    // Reads the magic and the two offsets. Returns false when the input ends
    // before 16 bytes; the magic is returned as read, unchecked.
    bool readFileHeader(String& magicRead, uint32_t& contentBegin, uint32_t& contentEnd);

    // Reads the next record header. Returns false when the input ends exactly
    // here (a clean end of the stream); an end inside the header throws
    // EOFException. offset is the position of the header.
    bool nextRecord(unsigned& type, unsigned& length, int64_t& offset);

    // Skips n bytes; when the stream skips nothing, one byte is read instead.
    // EOFException (StatusEndOfFile) at the end of the input.
    void skip(int64_t n);

private:
    ResettableInputStream& _source;
    BinaryReader _reader;
};
