/*
 * Writes two system records of the accounting file as nested fields, each a type and a length
 * followed by its content. Because a length goes out ahead of what it covers, writeAcct and
 * StoreOvRunStatus first add up the sizes from the innermost fields outwards and only then write
 * the fields in the same order. The sums and the writes are two parallel descriptions of one
 * layout: a field added, dropped or resized in one has to change in the other, or a reader loses
 * its place in the record.
 */
#include "acct/StatusAcctInfo.h"

#include <initializer_list>

#include "acct/BinaryRecords.h"
#include "lang/Exception.h"

using namespace binrec;

namespace {

// A run-status field of three 32-bit values.
constexpr unsigned kTriple = 12;

// Sums the encoded sizes of the strings, as writeString will lay them out. Callers pass the same
// list here and to writeStrings, so that an enclosing length agrees with the field's own header.
unsigned stringsLength(std::initializer_list<const String*> texts)
{
    unsigned n = 0;
    for (const String* t : texts)
        n += BinaryWriter::stringLength(*t);
    return n;
}

void writeStrings(BinaryWriter& w, unsigned char type, std::initializer_list<const String*> texts)
{
    w.writeHeader(type, stringsLength(texts));
    for (const String* t : texts)
        w.writeString(*t);
}

// A period of the traffic: outbound, inbound, imprinted.
unsigned periodLength()
{
    // Must match writePeriod: two flows of kTriple bytes each (types 0 and 1) and one 32-bit count
    // (type 2).
    return 2 * BinaryWriter::fieldLength(0, kTriple) + BinaryWriter::fieldLength(2, 4);
}

// The header promises 12 bytes and the two counts take 8, so writeDouble1 has to fill exactly the
// remaining 4.
void writeFlow(BinaryWriter& w, unsigned char type, int32_t recipients, int32_t messages, double kb)
{
    w.writeHeader(type, kTriple);
    w.writeUint32(static_cast<uint32_t>(recipients));
    w.writeUint32(static_cast<uint32_t>(messages));
    w.writeDouble1(kb);
}

void writePeriod(BinaryWriter& w, unsigned char type, const OvTrafficData& d)
{
    w.writeHeader(type, periodLength());
    writeFlow(w, 0, d.outRecipients, d.outMessages, d.outKB);
    writeFlow(w, 1, d.inRecipients, d.inMessages, d.inKB);
    writeUint32Field(w, 2, static_cast<uint32_t>(d.gmImprinted));
}

void writeTriple(BinaryWriter& w, unsigned char type, uint32_t a, uint32_t b, uint32_t c)
{
    w.writeHeader(type, kTriple);
    w.writeUint32(a);
    w.writeUint32(b);
    w.writeUint32(c);
}

// Same size as a flow: two 32-bit counts and the 4 bytes of writeDouble1. That is why
// StoreOvRunStatus can size all six queues with kTriple.
void writeQueue(BinaryWriter& w, unsigned char type, const OvQueueTotals& t)
{
    w.writeHeader(type, kTriple);
    w.writeUint32(t.rcp);
    w.writeUint32(t.dom);
    w.writeDouble1(t.kb);
}

}  // namespace

int MtaAcctInfo::getAcctLength() const
{
    throw RuntimeException(SSTR("MtaAcctInfo::getAcctLength unsupported"));
}

void MtaAcctInfo::writeAcct(BinaryWriter& w) const
{
    const MtaInfo& i = _info;
    // The lengths of fields 16 to 20 and 80 are added in the order they are written below. The
    // string lists have to name the same members in both places.
    unsigned length = BinaryWriter::fieldLength(16, stringsLength({&i.productName, &i.version, &i.buildDate}));
    length += bytesFieldLength(17, i.hostName);
    length += bytesFieldLength(18, i.userString);
    length += BinaryWriter::fieldLength(19, stringsLength({&i.osName, &i.osVersion, &i.osBuild}));
    // Field 20 holds two values under one header, the CPU type as a string and the count as 4 bare
    // bytes, hence the + 4 here and again at its header.
    length += BinaryWriter::fieldLength(20, BinaryWriter::stringLength(i.cpuType) + 4);
    length += BinaryWriter::fieldLength(80, 4);

    w.writeHeader(RecMtaInfo, length);
    writeStrings(w, 16, {&i.productName, &i.version, &i.buildDate});
    writeBytesField(w, 17, i.hostName);
    writeBytesField(w, 18, i.userString);
    writeStrings(w, 19, {&i.osName, &i.osVersion, &i.osBuild});
    w.writeHeader(20, BinaryWriter::stringLength(i.cpuType) + 4);
    w.writeString(i.cpuType);
    w.writeUint32(static_cast<uint32_t>(i.cpuCount));
    writeUint32Field(w, 80, static_cast<uint32_t>(i.memoryKB));
}

int RunStatusAcctInfo::getAcctLength() const
{
    throw RuntimeException(SSTR("RunStatusAcctInfo::getAcctLength unsupported"));
}

void RunStatusAcctInfo::writeAcct(BinaryWriter& w) const
{
    StoreOvRunStatus(w, _status);
}

void StoreOvRunStatus(BinaryWriter& w, const OvRunStatus& s)
{
    // One type stands in for several: 5 is used for the periods of types 5 to 9, and 0 for all
    // connections, queues and file counts. The products are right only while fieldLength gives the
    // same size for each type they cover.
    unsigned traffic = 5 * BinaryWriter::fieldLength(5, periodLength());
    unsigned connections = 2 * BinaryWriter::fieldLength(0, kTriple);
    unsigned queues = 6 * BinaryWriter::fieldLength(0, kTriple);
    unsigned files = 3 * BinaryWriter::fieldLength(0, 4);
    // The files group is nested a level deeper, as field 2 of the spool group, so its own total
    // has to be known before the spool total can be formed.
    unsigned spool =
        BinaryWriter::fieldLength(0, 1) + BinaryWriter::fieldLength(1, 4) + BinaryWriter::fieldLength(2, files);
    // Only whole top-level fields are added here, types 0 to 7. Each group's inner total goes
    // through fieldLength once more to account for the group's own header.
    unsigned length = 2 * BinaryWriter::fieldLength(0, 4) + BinaryWriter::fieldLength(2, 1);
    length += BinaryWriter::fieldLength(3, traffic) + BinaryWriter::fieldLength(4, connections);
    length += BinaryWriter::fieldLength(5, 8) + BinaryWriter::fieldLength(6, queues);
    length += BinaryWriter::fieldLength(7, spool);

    w.writeHeader(RecRunStatus, length);
    w.writeHeader(0, 4);
    w.writeTimet(s.timeNow);
    w.writeHeader(1, 4);
    w.writeTimet(s.startupTime);
    w.writeHeader(2, 1);
    w.writeByte(s.shuttingDown ? 1 : 0);

    // Types are numbered afresh inside each group: the periods 5 to 9 here are unrelated to the
    // top-level fields 5 to 7 written further down.
    w.writeHeader(3, traffic);
    writePeriod(w, 5, s.total);
    writePeriod(w, 6, s.lastHr);
    writePeriod(w, 7, s.lastMin);
    writePeriod(w, 8, s.topPerHr);
    writePeriod(w, 9, s.topPerMin);

    w.writeHeader(4, connections);
    writeTriple(w, 0, s.smtpInCur, s.smtpInMax, s.smtpInTop);
    writeTriple(w, 1, s.smtpOutCur, s.smtpOutMax, s.smtpOutTop);

    w.writeHeader(5, 8);
    w.writeUint32(s.namesCached);
    w.writeUint32(s.queriesPending);

    w.writeHeader(6, queues);
    writeQueue(w, 0, s.smtp);
    writeQueue(w, 1, s.pipe);
    writeQueue(w, 2, s.discard);
    writeQueue(w, 3, s.file);
    writeQueue(w, 4, s.vuRevirirer);
    writeQueue(w, 5, s.alias);

    w.writeHeader(7, spool);
    w.writeHeader(0, 1);
    w.writeByte(s.spoolInitPct);
    writeUint32Field(w, 1, s.spoolDirs);
    w.writeHeader(2, files);
    writeUint32Field(w, 0, s.spoolFilesInUse);
    writeUint32Field(w, 1, s.spoolFilesRecycled);
    writeUint32Field(w, 2, s.spoolFilesTotal);
}
