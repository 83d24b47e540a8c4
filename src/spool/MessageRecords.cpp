/*
 * Turns a message's envelope and options into typed records and back. The writer puts out the
 * originator and one untagged, fixed-order record, then small records for options, most of them
 * left out when they hold a certain value. The reader handles one record per call, its type and
 * length already taken from the header by the caller, and sets just the fields that record
 * carries, so an option without a record keeps the value the message had before.
 */
#include "spool/MessageRecords.h"

#include "io/BinaryWriter.h"
#include "lang/Exception.h"

namespace {

void writeByteRecord(BinaryWriter& w, unsigned char type, unsigned value)
{
    w.writeHeader(type, 1);
    w.writeByte(value);
}

void writeBooleanRecord(BinaryWriter& w, unsigned char type, bool value)
{
    w.writeHeader(type, 1);
    w.writeBoolean(value);
}

}  // namespace

// The 12 is four one-byte fields, the four-byte time and the four-byte offset count. With two dot
// offsets the sum is 12 + 8 = 20 plus the encoded lengths of the four strings. Any field added to
// write() must be counted here too.
unsigned MessageRecords::messageRecordLength(const Message& m, int dotCount)
{
    return 12 + 4u * static_cast<unsigned>(dotCount) + BinaryWriter::stringLength(CString()) +
           BinaryWriter::stringLength(m.envelopeId) + BinaryWriter::stringLength(m.mtaName) +
           BinaryWriter::stringLength(m.arrivalDate);
}

void MessageRecords::write(const Message& m, OutputStream& out, const uint32_t* dotOffsets, int dotCount)
{
    BinaryWriter w(out);

    w.writeHeader(MsgRecOriginator, static_cast<unsigned>(m.originator.length));
    w.writeBytes(m.originator);

    w.writeHeader(MsgRecMessage, messageRecordLength(m, dotCount));
    w.writeBoolean(m.verp);
    w.writeBoolean(m.merge);
    w.writeByte(m.bodyType);
    w.writeByte(m.returnType);
    // read() throws this string away, but the slot has to be filled: the fields carry no tags, so
    // without it the envelope id would be taken for it.
    w.writeString(CString());
    w.writeString(m.envelopeId);
    w.writeString(m.mtaName);
    w.writeString(m.arrivalDate);
    w.writeTimet(m.entryTime);
    w.writeUint32(static_cast<unsigned>(dotCount));
    for (int i = 0; i < dotCount; ++i)
        w.writeUint32(dotOffsets[i]);

    writeByteRecord(w, MsgRecSourceType, m.sourceType);
    writeBooleanRecord(w, MsgRecHideSource, m.hideMessageSource);
    if (m.addMessageId)
        writeBooleanRecord(w, MsgRecAddMessageId, true);
    if (!m.addReceivedHeader)
        writeBooleanRecord(w, MsgRecAddReceived, false);
    if (m.jobId.length > 0) {
        w.writeHeader(MsgRecJobId, BinaryWriter::stringLength(m.jobId));
        w.writeString(m.jobId);
    }
    // The part list has no count of its own in this code, so the header length is what readParts
    // gets as its bound. A version record with 1 restores oldMerge; without one the field is left
    // alone.
    if (m.merge) {
        w.writeHeader(MsgRecParts, m.spoolFile.writtenPartsLength());
        m.spoolFile.writeParts(w);
        if (m.oldMerge)
            writeByteRecord(w, MsgRecMergeVersion, 1);
    }
    if (m.dateHeaderAction != 0)
        writeByteRecord(w, MsgRecDateAction, static_cast<unsigned>(m.dateHeaderAction));
    if (m.dateHeaderTime != 0)
        writeByteRecord(w, MsgRecDateTime, static_cast<unsigned>(m.dateHeaderTime));
    if (m.receiptTimestamp != 0) {
        w.writeHeader(MsgRecReceiptTimestamp, 8);
        w.writeUint64(m.receiptTimestamp);
    }
    if (m.spoolFile.receiptSpoolNumber != -1) {
        w.writeHeader(MsgRecSpoolNumber, 4);
        w.writeUint32(static_cast<unsigned>(m.spoolFile.receiptSpoolNumber));
    }
    if (m.sourceIp.address != 0xFFFFFFFFu) {
        w.writeHeader(MsgRecSourceIp, 4);
        w.writeIpv4Addr(m.sourceIp);
    }
}

bool MessageRecords::read(Message& m, SpoolRecordReader& in, unsigned type, unsigned length, String& virtualMta,
                          unsigned* unsupportedValue)
{
    BinaryReader& b = in.reader();
    switch (type) {
    case MsgRecOriginator:
        m.originator = b.readBytes(length);
        break;
    case MsgRecMessage: {
        m.verp = b.readBoolean();
        m.merge = b.readBoolean();
        m.bodyType = static_cast<uint8_t>(b.readUnsignedByte());
        m.returnType = static_cast<uint8_t>(b.readUnsignedByte());
        (void)b.readString();
        m.envelopeId = b.readString();
        m.mtaName = b.readString();
        m.arrivalDate = b.readString();
        m.entryTime = b.readTimet();
        unsigned n = b.readUint32();
        // The offsets are passed over, not kept. The product is taken in 64 bits because a count
        // of 0x40000000 times 4 would wrap to 0 in 32 bits.
        in.skip(4 * static_cast<int64_t>(n));
        // A first value derived from the MTA name. write() puts the source type record after this
        // one, so a stored type replaces it.
        m.sourceType = m.mtaName.length > 0 ? 0 : 1;
        break;
    }
    case MsgRecVirtualMta:
        virtualMta = b.readString();
        break;
    case MsgRecJobId:
        m.jobId = b.readString();
        break;
    case MsgRecParts:
        m.spoolFile.readParts(b, static_cast<int>(length));
        break;
    case MsgRecMergeVersion: {
        unsigned v = b.readUnsignedByte();
        if (v != 1 && v != 2) {
            if (unsupportedValue != nullptr)
                *unsupportedValue = v;
            return false;
        }
        m.oldMerge = v == 1;
        break;
    }
    case MsgRecPrependData:
        // The position must be taken before the skip: it is where the data starts, and the message
        // keeps this range instead of the bytes.
        m.prependDataBegin = static_cast<int32_t>(in.getPosition());
        m.prependDataLength = static_cast<int32_t>(length);
        in.skip(length);
        break;
    case MsgRecAddMessageId:
        m.addMessageId = b.readBoolean();
        break;
    case MsgRecAddReceived:
        m.addReceivedHeader = b.readBoolean();
        break;
    case MsgRecHideSource:
        m.hideMessageSource = b.readBoolean();
        break;
    case MsgRecDateAction:
        m.dateHeaderAction = static_cast<SourceSettings::DateHeaderAction>(b.readUnsignedByte());
        break;
    case MsgRecDateTime:
        m.dateHeaderTime = static_cast<SourceSettings::DateHeaderTime>(b.readUnsignedByte());
        break;
    case MsgRecSourceType:
        m.sourceType = static_cast<uint8_t>(b.readUnsignedByte());
        break;
    case MsgRecReceiptTimestamp:
        m.receiptTimestamp = b.readUint64();
        break;
    case MsgRecSpoolNumber:
        m.spoolFile.receiptSpoolNumber = static_cast<int>(b.readUint32());
        break;
    case MsgRecSourceIp:
        m.sourceIp = b.readIpv4Addr();
        break;
    default:
        OV_ASSERT_MSG(false, "type=%u", type);
    }
    return true;
}
