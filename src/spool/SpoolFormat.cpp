/*
 * Encodes and decodes the fixed parts of a spool file: its header, the record headers and the
 * names made from spool numbers. The static functions write big pieces or patch them in place,
 * putting the stream back where it was, while SpoolRecordReader walks the records, with nextRecord
 * followed by reading or skipping exactly the body length it gave.
 */
#include "spool/SpoolFormat.h"

#include "lang/Exception.h"
#include "lang/Format.h"
#include "lib/status.h"

const CString SpoolFormat::magic = SSTR("OVmsg001");

SpoolFormat::RecordDisposition SpoolFormat::classifyRecord(unsigned type)
{
    if (type <= MsgRecReplace)
        return RecordKnown;
    if (type < 32)
        return RecordUnsupported;
    // Types 12 to 31 have already been refused here, so a gap below 32 stops the load, while one
    // from 39 to 63 costs only the skipped body.
    if (type <= MsgRecSourceIp)
        return RecordKnown;
    if (type < 64)
        return RecordSkip;
    return RecordUnsupported;
}

void SpoolFormat::writeFileHeader(OutputStream& out, uint32_t contentBegin, uint32_t contentEnd)
{
    BinaryWriter w(out);
    w.writeBytes(magic);
    w.writeUint32(contentBegin);
    w.writeUint32(contentEnd);
}

void SpoolFormat::writeContentOffsets(SeekableOutputStream& out, uint32_t contentBegin,
                                      uint32_t contentEnd)
{
    int64_t position = out.getPosition();
    out.seek(contentBeginOffset);
    BinaryWriter w(out);
    w.writeUint32(contentBegin);
    w.writeUint32(contentEnd);
    out.seek(position);
}

void SpoolFormat::rewriteRecordType(SeekableOutputStream& out, int64_t recordOffset, unsigned length,
                                    unsigned char type)
{
    int64_t position = out.getPosition();
    out.seek(recordOffset);
    BinaryWriter(out).writeHeader(type, length);
    out.seek(position);
}

String SpoolFormat::dirName(unsigned dirNumber)
{
    String s;
    Format(s, "%X", dirNumber);
    return s;
}

String SpoolFormat::fileName(unsigned fileNumber)
{
    String s;
    Format(s, "%08X", fileNumber);
    return s;
}

bool SpoolRecordReader::readFileHeader(String& magicRead, uint32_t& contentBegin, uint32_t& contentEnd)
{
    try {
        magicRead = _reader.readBytes(SpoolFormat::magicLength);
        contentBegin = _reader.readUint32();
        contentEnd = _reader.readUint32();
    } catch (const EOFException&) {
        // The out arguments may be partly set by now: a 12-byte file yields the magic and
        // contentBegin but leaves contentEnd as the caller had it.
        return false;
    }
    return true;
}

bool SpoolRecordReader::nextRecord(unsigned& type, unsigned& length, int64_t& offset)
{
    offset = _source.getPosition();
    char probe;
    _source.mark(1);
    // Probing one byte separates a clean end from a header cut short: no byte here returns false,
    // but an end inside readHeader below throws.
    int n = _source.read(&probe, 1);
    if (n < 0)
        return false;
    _source.reset();
    unsigned char t;
    _reader.readHeader(t, length);
    type = t;
    return true;
}

void SpoolRecordReader::skip(int64_t n)
{
    while (n > 0) {
        int64_t done = _source.skip(n);
        if (done <= 0) {
            char c;
            if (_source.read(&c, 1) < 0)
                throw EOFException(StatusEndOfFile);
            done = 1;
        }
        n -= done;
    }
}
