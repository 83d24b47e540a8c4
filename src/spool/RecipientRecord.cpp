/*
 * Turns a recipient into its spool record and back. The record is a header, a fixed front of five
 * fields, then optional subrecords that each carry a code and a length. Because lengths come
 * before contents, payloadLength works out the body's size first and write then has to produce
 * exactly that many bytes; the two must test the same conditions and change together. read builds
 * a new recipient from a record, while reloadVariables walks the same layout to refill the
 * variables and header changes of an existing one.
 */
#include "spool/RecipientRecord.h"

#include <memory>

#include "config/EmailAddress.h"
#include "io/BinaryWriter.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/StringObject.h"
#include "lib/status.h"
#include "spool/Recipient.h"
#include "util/StringMap.h"

namespace {

// The virtual MTA has no subrecord of its own: it travels as one more name and value pair among
// the variables, and comes back through doDefineVariable like the others.
const CString vmtaName = SSTR("*vmta");

// Must count the pairs just as write puts them out: a name without a value counts as one with an
// empty string, and the virtual MTA adds a last pair.
unsigned variablesLength(const Recipient& r)
{
    unsigned n = 0;
    if (r.variables.get() != nullptr) {
        for (Ptr<Iterator<String>> it = r.variables->keys(); it->hasNext();) {
            String name = it->next();
            Ptr<StringObject> value = r.variables->get(name);
            n += BinaryWriter::stringLength(name);
            n += BinaryWriter::stringLength(value.get() != nullptr ? value->getString() : CString());
        }
    }
    if (r.vmta.get() != nullptr)
        n += BinaryWriter::stringLength(vmtaName) + BinaryWriter::stringLength(r.vmta->getString());
    return n;
}

// The caller has checked that headersToRemove is not null.
unsigned headersToRemoveLength(const Recipient& r)
{
    unsigned n = 0;
    for (Ptr<Iterator<String>> it = r.headersToRemove->iterator(); it->hasNext();)
        n += BinaryWriter::stringLength(it->next());
    return n;
}

// The 9 is a four-byte time, one byte of action and a four-byte status; the two texts follow.
unsigned reportLength(const Recipient& r)
{
    return 9 + BinaryWriter::stringLength(r.reportData().remoteMta) + BinaryWriter::stringLength(r.reportData().diag);
}

// True as well for a recipient that has a virtual MTA but no variables, since the MTA needs the
// subrecord too.
bool hasVariableRecord(const Recipient& r) { return r.variables.get() != nullptr || r.vmta.get() != nullptr; }

[[noreturn]] void wrongRecordType(unsigned recordType)
{
    AssertionError::raise("`recordType == MsgRecRcpt' false", "src/Recipient.cpp", __LINE__, "recordType=%u",
                          recordType);
}

[[noreturn]] void unknownSubrecord(unsigned code, int64_t offset)
{
    String text;
    Format(text, "unknown subrecord (0x%X) in recipient at offset 0x%X", code, static_cast<unsigned>(offset));
    throw InvalidObjectException(text, StatusMessageUnsupported);
}

// A stored value that is refused makes the record unusable, so the refusal is passed on as
// InvalidObjectException, with the name, the value and the reason in its text.
[[noreturn]] void variableRefused(const String& name, const String& value, const IllegalEmailArgumentException& e)
{
    String text;
    Format(text, "error setting variable \"%z\" to \"%z\": ", &name, &value);
    text.append(e.toString());
    throw InvalidObjectException(text, StatusMessageUnsupported);
}

// Reads a record header that must be a recipient record; returns the
// position behind the body.
int64_t readRecordHeader(SpoolRecordReader& in, unsigned& length)
{
    unsigned char recordType;
    in.reader().readHeader(recordType, length);
    if (recordType != MsgRecRcpt)
        wrongRecordType(recordType);
    // The header has been read by now, so the position is the first byte of the body.
    return in.getPosition() + length;
}

// The names of subrecord 4, up to subEnd.
Ptr<StringSet> readNameSet(SpoolRecordReader& in, int64_t subEnd)
{
    Ptr<StringSet> set(new StringSet());
    // No count is stored; the names go on until the subrecord's end.
    while (in.getPosition() < subEnd)
        set->add(in.reader().readString());
    return set;
}

Ptr<StringObject> newString(const StringDsc& s) { return Ptr<StringObject>(new StringObject(s)); }

}  // namespace

// The sizes are those write gives its marks (1) and times (4). Minus one means the code has no
// fixed size known here; reloadVariables then refuses the record.
int RecipientRecord::fixedPayloadSize(unsigned code)
{
    switch (code) {
    case RcptSubAliasExpanded:
    case RcptSubGmImprinted:
    case RcptSubKvssSigned:
    case RcptSubFilterBounce:
    case RcptSubFilterFbl:
        return 1;
    case RcptSubImprintTime:
    case RcptSubTimeKvssSigned:
        return 4;
    default:
        return -1;
    }
}

// Gives the length of the body without the record's own header. write puts this number in that
// header before any content, and the budget weighs recipients by it, so each field added to write
// needs its term here under the same condition.
unsigned RecipientRecord::payloadLength(const Recipient& r)
{
    // The fixed front: two strings, one byte each for notifyWhen and isReport, and a string that
    // both readers drop.
    unsigned n = BinaryWriter::stringLength(r.address) + BinaryWriter::stringLength(r.origRecipient) + 1 + 1 +
                 BinaryWriter::stringLength(CString());
    if (r.isReport) {
        n += BinaryWriter::fieldLength(RcptSubReport, reportLength(r));
        if (r.reportRecipient().length > 0)
            n += BinaryWriter::fieldLength(RcptSubReportRecipient, BinaryWriter::stringLength(r.reportRecipient()));
    }
    if (hasVariableRecord(r))
        n += BinaryWriter::fieldLength(RcptSubVariables, variablesLength(r));
    if (r.headersToAdd.get() != nullptr)
        n += BinaryWriter::fieldLength(RcptSubHeadersToAdd, static_cast<unsigned>(r.headersToAdd->length()));
    if (r.headersToRemove.get() != nullptr)
        n += BinaryWriter::fieldLength(RcptSubHeadersToRemove, headersToRemoveLength(r));
    if (r._aliasExpanded)
        n += BinaryWriter::fieldLength(RcptSubAliasExpanded, 1);
    if (r._wasGmImprinted)
        n += BinaryWriter::fieldLength(RcptSubGmImprinted, 1);
    if (!r.imprintTime().isZero())
        n += BinaryWriter::fieldLength(RcptSubImprintTime, 4);
    if (r._wasKvssSigned)
        n += BinaryWriter::fieldLength(RcptSubKvssSigned, 1);
    if (!r.timeKvssSigned().isZero())
        n += BinaryWriter::fieldLength(RcptSubTimeKvssSigned, 4);
    if (r.wasFiltered(Recipient::FilterBounce))
        n += BinaryWriter::fieldLength(RcptSubFilterBounce, 1);
    if (r.wasFiltered(Recipient::FilterFbl))
        n += BinaryWriter::fieldLength(RcptSubFilterFbl, 1);
    return n;
}

namespace {

// reportRoom, for a recipient whose record body is payload bytes long.
int64_t reportRoomFor(const Recipient& r, unsigned payload)
{
    // Success (bit 0) and failure (bit 1) are the reports a recipient gets.
    if (r.isReport || (r.notifyWhen & 3u) == 0)
        return 0;
    // Counts the whole body again and adds a report subrecord: the 9 fixed bytes and
    // reportTextRoom for its texts.
    int64_t room = int64_t(payload) + BinaryWriter::fieldLength(RcptSubReport, 9 + RecipientRecord::reportTextRoom);
    // payloadLength counts the report recipient for reports alone, and r is not one here, so it
    // has to be added.
    if (r.reportRecipient().length > 0)
        room += BinaryWriter::fieldLength(RcptSubReportRecipient, BinaryWriter::stringLength(r.reportRecipient()));
    // With the record header, four bytes at most.
    return room + 4;
}

}  // namespace

// Zero for a report, and for a recipient whose notifyWhen has neither of the two low bits: 4 gives
// 0, while 6 has bit 1 set and gets room.
int64_t RecipientRecord::reportRoom(const Recipient& r) { return reportRoomFor(r, payloadLength(r)); }

// Room for the recipient's own record, header included, and for a report on it. payload must be
// payloadLength(r); taking it as an argument spares a second walk over the variables.
int64_t RecipientRecord::receptionRoom(const Recipient& r, unsigned payload)
{
    return int64_t(BinaryWriter::fieldLength(MsgRecRcpt, payload)) + reportRoomFor(r, payload);
}

// The front fields must keep this order, as they have no codes and are read by position. The
// subrecords are told apart by code.
void RecipientRecord::write(Recipient& r, SeekableOutputStream& out)
{
    int64_t offset = out.getPosition();
    unsigned length = payloadLength(r);
    BinaryWriter w(out);
    w.writeHeader(MsgRecRcpt, length);  // refuses an oversized record before any byte
    // Set after the header is accepted, so an oversized record leaves the recipient's former place
    // untouched. offset points at the header, while length covers the body alone.
    r.offset = static_cast<int32_t>(offset);
    r.length = static_cast<int32_t>(length);

    w.writeString(r.address);
    w.writeString(r.origRecipient);
    w.writeByte(r.notifyWhen);
    w.writeBoolean(r.isReport);
    w.writeString(CString());

    // entryTime is stored for reports alone, as the first field of this subrecord.
    if (r.isReport) {
        w.writeHeader(RcptSubReport, reportLength(r));
        w.writeTimet(r.entryTime);
        w.writeByte(static_cast<unsigned>(r.reportAction()));
        w.writeUint32(r.reportData().status);
        w.writeString(r.reportData().remoteMta);
        w.writeString(r.reportData().diag);
        if (r.reportRecipient().length > 0) {
            w.writeHeader(RcptSubReportRecipient, BinaryWriter::stringLength(r.reportRecipient()));
            w.writeString(r.reportRecipient());
        }
    }
    if (hasVariableRecord(r)) {
        w.writeHeader(RcptSubVariables, variablesLength(r));
        if (r.variables.get() != nullptr) {
            for (Ptr<Iterator<String>> it = r.variables->keys(); it->hasNext();) {
                String name = it->next();
                Ptr<StringObject> value = r.variables->get(name);
                w.writeString(name);
                w.writeString(value.get() != nullptr ? value->getString() : CString());
            }
        }
        if (r.vmta.get() != nullptr) {
            w.writeString(vmtaName);
            w.writeString(r.vmta->getString());
        }
    }
    // Written as bare bytes with no string length before them: the subrecord's length is the
    // text's length, and read takes that many bytes back.
    if (r.headersToAdd.get() != nullptr) {
        w.writeHeader(RcptSubHeadersToAdd, static_cast<unsigned>(r.headersToAdd->length()));
        w.writeBytes(r.headersToAdd->getString());
    }
    if (r.headersToRemove.get() != nullptr) {
        w.writeHeader(RcptSubHeadersToRemove, headersToRemoveLength(r));
        for (Ptr<Iterator<String>> it = r.headersToRemove->iterator(); it->hasNext();)
            w.writeString(it->next());
    }
    // A mark is written just when its flag is set. An absent subrecord therefore means false.
    auto mark = [&w](unsigned char code) {
        w.writeHeader(code, 1);
        w.writeBoolean(true);
    };
    auto time = [&w](unsigned char code, const BinaryTime& t) {
        w.writeHeader(code, 4);
        w.writeTimet(t);
    };
    if (r._aliasExpanded)
        mark(RcptSubAliasExpanded);
    if (r._wasGmImprinted)
        mark(RcptSubGmImprinted);
    // A zero time means not set and gets no subrecord; a new recipient starts with zero times, so
    // reading gives the same state.
    if (!r.imprintTime().isZero())
        time(RcptSubImprintTime, r.imprintTime());
    if (r._wasKvssSigned)
        mark(RcptSubKvssSigned);
    if (!r.timeKvssSigned().isZero())
        time(RcptSubTimeKvssSigned, r.timeKvssSigned());
    if (r.wasFiltered(Recipient::FilterBounce))
        mark(RcptSubFilterBounce);
    if (r.wasFiltered(Recipient::FilterFbl))
        mark(RcptSubFilterFbl);

    // Catches a payloadLength that has fallen out of step with the writes above. A wrong length
    // would make a reader look for the next record in the wrong place.
    if (out.getPosition() != offset + BinaryWriter::fieldLength(MsgRecRcpt, length))
        AssertionError::raise("`out.getPosition() == offset + BinaryWriter::fieldLength(MsgRecRcpt, length)' false",
                              "src/Recipient.cpp", __LINE__);
}

// The guard destroys the half-filled recipient when a read or a check throws; at the end ownership
// passes to the caller.
Recipient* RecipientRecord::read(SpoolRecordReader& in, const Ptr<Message>& message)
{
    std::unique_ptr<Recipient> guard(new Recipient(message));
    Recipient& r = *guard;
    BinaryReader& b = in.reader();

    int64_t recordOffset = in.getPosition();
    unsigned length;
    int64_t end = readRecordHeader(in, length);
    r.offset = static_cast<int32_t>(recordOffset);
    r.length = static_cast<int32_t>(length);

    r.address = b.readString();
    r.origRecipient = b.readString();
    r.notifyWhen = b.readUnsignedByte();
    r.isReport = b.readBoolean();
    (void)b.readString();

    // Subrecords may come in any order and any may be absent. Each case has to use up its whole
    // payload, since the next header is read from wherever it stops.
    while (in.getPosition() < end) {
        unsigned char code;
        unsigned l;
        b.readHeader(code, l);
        int64_t subEnd = in.getPosition() + l;
        switch (code) {
        case RcptSubReport:
            r.entryTime = b.readTimet();
            r.setReportAction(static_cast<ReportActions>(b.readUnsignedByte()));
            {
                // Separate statements keep the reads in stored order: status, remote MTA,
                // diagnostic text.
                ReportData data;
                data.status = b.readUint32();
                data.remoteMta = b.readString();
                data.diag = b.readString();
                r.setReportData(data);
            }
            break;
        case RcptSubVariables:
            while (in.getPosition() < subEnd) {
                String name = b.readString();
                String value = b.readString();
                try {
                    r.doDefineVariable(name, value);
                } catch (const IllegalEmailArgumentException& e) {
                    variableRefused(name, value, e);
                }
            }
            break;
        case RcptSubReportRecipient:
            r.setReportRecipient(b.readString());
            break;
        case RcptSubHeadersToAdd:
            r.headersToAdd = newString(b.readBytes(l));
            // This flag is not stored; it follows from the presence of either header subrecord.
            r._headersCustomized = true;
            break;
        case RcptSubHeadersToRemove:
            r.headersToRemove = readNameSet(in, subEnd);
            r._headersCustomized = true;
            break;
        case RcptSubAliasExpanded:
            r._aliasExpanded = b.readBoolean();
            break;
        case RcptSubGmImprinted:
            r._wasGmImprinted = b.readBoolean();
            break;
        case RcptSubKvssSigned:
            r._wasKvssSigned = b.readBoolean();
            break;
        case RcptSubImprintTime:
            r.setImprintTime(b.readTimet());
            break;
        case RcptSubTimeKvssSigned:
            r.setTimeKvssSigned(b.readTimet());
            break;
        case RcptSubFilterBounce:
        case RcptSubFilterFbl: {
            // Each filter has its own bit, so the other one is kept: flags 1 with a true FBL mark
            // become 3. A stored false clears the bit.
            uint8_t flag = code == RcptSubFilterBounce ? Recipient::FilterBounce : Recipient::FilterFbl;
            if (b.readBoolean())
                r._filterFlags = static_cast<uint8_t>(r._filterFlags | flag);
            else
                r._filterFlags = static_cast<uint8_t>(r._filterFlags & ~flag);
            break;
        }
        default:
            // The two bits under 0x60 decide about a code not handled above. 0x25 gives 0x20 and
            // is skipped by its length; 0x45 gives 0x40 and stops the read, as the record holds
            // something that may not be ignored.
            if ((code & 0x60) == 0x20)
                in.skip(l);
            else
                unknownSubrecord(code, recordOffset);
        }
    }
    // The loop ends at or beyond end, so a difference means that some field ran past the body's
    // length.
    if (in.getPosition() != end) {
        String text;
        Format(text, "error reading recipient subrecords at offset 0x%llX, nextOffset = 0x%llX",
               static_cast<unsigned long long>(in.getPosition()), static_cast<unsigned long long>(end));
        throw InvalidObjectException(text, StatusMessageCorrupted);
    }
    return guard.release();
}

// The reader must stand at r's own record. Report data, marks and times are passed over, because r
// still has them; the front fields are read just to get to the subrecords.
void RecipientRecord::reloadVariables(Recipient& r, SpoolRecordReader& in)
{
    BinaryReader& b = in.reader();
    unsigned length;
    int64_t end = readRecordHeader(in, length);
    (void)b.readString();
    (void)b.readString();
    (void)b.readUnsignedByte();
    (void)b.readBoolean();
    (void)b.readString();

    while (in.getPosition() < end) {
        unsigned char code;
        unsigned l;
        b.readHeader(code, l);
        int64_t subEnd = in.getPosition() + l;
        if (code == RcptSubVariables) {
            while (in.getPosition() < subEnd) {
                String name = b.readString();
                String value = b.readString();
                // Both strings have been read by now, so the position is right for the next pair;
                // the essential variables stay as r has them.
                if (Recipient::isEssentialVariable(name))
                    continue;
                // As stored: reception has checked what it took.
                try {
                    r.doDefineVariable(name, value);
                } catch (const IllegalEmailArgumentException& e) {
                    variableRefused(name, value, e);
                }
            }
        } else if (code == RcptSubHeadersToAdd) {
            r.headersToAdd = newString(b.readBytes(l));
        } else if (code == RcptSubHeadersToRemove) {
            r.headersToRemove = readNameSet(in, subEnd);
        } else if (code < 0x40) {
            // Other subrecords below 0x40 are passed over by their stored length, whether read
            // knows them or not.
            in.skip(l);
        } else {
            // From 0x40 up the code must be one with a fixed size, which then says how far to
            // skip.
            int size = fixedPayloadSize(code);
            if (size < 0)
                unknownSubrecord(code, r.offset);
            in.skip(size);
        }
    }
    // Cleared last: if anything above throws, r still counts as purged, though part of its
    // variables may be back.
    r._varsPurged = false;
}
