/*
 * Holds a message's envelope and reference count and renders the message as identifiers, source
 * accounting, a debug dump and a stored record. The constructor and reset share resetEnvelope for
 * the default values. When the last reference goes, the message is handed to the process-wide
 * release handler, or deletes itself if none is set. _lock guards the count alone.
 */
#include "spool/Message.h"

#include <atomic>
#include <memory>

#include "acct/AccountingProcessor.h"
#include "config/JobId.h"
#include "io/BinaryWriter.h"
#include "spool/MessageRecords.h"
#include "spool/SpoolFormat.h"

namespace {
// Shared by all messages. The release store and acquire load let a thread that sees the handler
// also see what was written to it before it was set.
std::atomic<MessageReleaseHandler*> gReleaseHandler{nullptr};
}

Message::Message()
    : spoolDirNo(-1), _refCount(0)
{
    resetEnvelope();
}

Message::~Message() {}

void Message::resetEnvelope()
{
    originator = StringDsc();
    verp = false;
    merge = false;
    oldMerge = false;
    bodyType = 1;
    returnType = 1;
    sourceType = 1;
    envelopeId = StringDsc();
    mtaName = StringDsc();
    // This value stands for no known source address; writeSourceNewAcct leaves out "rcvSourceIp"
    // when it finds it.
    sourceIp = IpAddress(0xFFFFFFFFu);
    arrivalDate = StringDsc();
    entryTime = BinaryTime(0);
    jobId = StringDsc();
    hideMessageSource = false;
    addMessageId = false;
    addReceivedHeader = true;
    dateHeaderAction = static_cast<SourceSettings::DateHeaderAction>(0);
    dateHeaderTime = static_cast<SourceSettings::DateHeaderTime>(0);
    prependDataBegin = -1;
    prependDataLength = 0;
    receiptTimestamp = 0;
    maxSpoolRecipients = -1;
    sizeLimit = SpoolFormat::maxMessageSize;
}

void Message::reset()
{
    // The reference count and spoolDirNo are not touched, so holders of the message keep their
    // references across a reset.
    resetEnvelope();
    spoolFile.reset();
}

void Message::setReleaseHandler(MessageReleaseHandler* handler)
{
    gReleaseHandler.store(handler, std::memory_order_release);
}

MessageReleaseHandler* Message::getReleaseHandler()
{
    return gReleaseHandler.load(std::memory_order_acquire);
}

void Message::incReference()
{
    std::lock_guard<std::mutex> sync(_lock);
    ++_refCount;
}

void Message::decReference()
{
    {
        // The inner block ends the guard early, since delete this would otherwise destroy a mutex
        // that is still locked.
        std::lock_guard<std::mutex> sync(_lock);
        // The count starts at 0, so a reference must be taken before one is given up. After giving
        // up its own, a caller may no longer use the message.
        if (--_refCount != 0)
            return;
    }
    // The lock is released before the store is entered.
    if (MessageReleaseHandler* handler = getReleaseHandler())
        handler->DelMessage(this);
    else
        delete this;
}

int32_t Message::getRefCount() const
{
    // The result is a snapshot; another thread may change the count as soon as the lock is
    // released.
    std::lock_guard<std::mutex> sync(_lock);
    return _refCount;
}

String Message::getJobId() const
{
    // An explicit job id wins; the envelope id is searched only when there is none.
    if (!jobId.isEmpty())
        return jobId;
    // The prefix has five characters, so a longer id has something after it to examine.
    if (envelopeId.length > 5 && envelopeId.startsWithIgnoreCase(StringDsc("orvn-"))) {
        int dash = envelopeId.indexOf('-', 5);
        // "orvn-42-x" has its next dash at 7 and yields "42"; "orvn-42" has none and yields the
        // rest, also "42". A dash right at 5 would give an empty id, so the rest is taken and left
        // to the check below.
        StringDsc id = dash > 5 ? envelopeId.substring(5, dash) : envelopeId.substring(5);
        // Only a job id that any other way in would take.
        if (JobId::isValid(id))
            return String(id);
    }
    return String();
}

String Message::getSpoolId(unsigned hostId) const
{
    String id;
    // The host id is decimal; the four numbers after it are hexadecimal.
    id.append(hostId);
    id.append('.');
    id.appendHex(static_cast<unsigned long long>(static_cast<int64_t>(spoolFile.receiptSpoolNumber)));
    id.append('.');
    // Widening through int64_t keeps the sign, so the initial -1 appears as sixteen F digits.
    id.appendHex(static_cast<unsigned long long>(static_cast<int64_t>(spoolDirNo)));
    id.append('.');
    id.appendHex(static_cast<unsigned long long>(spoolFile.spoolFileNo));
    id.append('.');
    id.appendHex(static_cast<unsigned long long>(receiptTimestamp));
    return id;
}

int Message::getSourceAcctLength() const
{
    // Must match writeSourceAcct field for field: one byte of source type, then the MTA name if
    // there is one.
    int n = static_cast<int>(BinaryWriter::fieldLength(0, 1));
    if (!mtaName.isEmpty())
        n += static_cast<int>(BinaryWriter::fieldLength(1, static_cast<unsigned>(mtaName.length)));
    return n;
}

void Message::writeSourceAcct(BinaryWriter& w) const
{
    w.writeHeader(0, 1);
    w.writeByte(sourceType);
    if (!mtaName.isEmpty()) {
        w.writeHeader(1, static_cast<unsigned>(mtaName.length));
        w.writeBytes(mtaName);
    }
}

void Message::writeSourceNewAcct(AccountingProcessor& p) const
{
    p.beginStruct(StringDsc("source"));
    // Another source type gets no "type" entry here, while writeSourceAcct writes its byte
    // unchanged.
    if (sourceType == 0)
        p.procString(StringDsc("type"), StringDsc("smtp"));
    else if (sourceType == 1)
        p.procString(StringDsc("type"), StringDsc("api"));
    if (!mtaName.isEmpty())
        p.procString(StringDsc("mta"), mtaName);
    // The address appears in this named form only; the binary form does not carry it.
    if (sourceIp.address != 0xFFFFFFFFu)
        p.procString(StringDsc("rcvSourceIp"), sourceIp.toString());
    p.endStruct(StringDsc("source"));
}

String Message::dbgToString() const
{
    auto yn = [](bool b) { return b ? "yes" : "no"; };
    String s;
    s.append("fileName        = \"").append(spoolFile.fileName).append("\"\n");
    s.append("contentBegin    = ").append(spoolFile.contentBegin).append(", contentEnd = ")
        .append(spoolFile.contentEnd).append(", fileEnd = ").append(spoolFile.fileEnd).append("\n");
    s.append("originator      = <").append(originator).append(">\n");
    s.append("verp            = ").append(yn(verp)).append("\n");
    s.append("merge           = ").append(yn(merge)).append("\n");
    s.append("oldMerge        = ").append(yn(oldMerge)).append("\n");
    static const char* const bodyTypes[] = {"7bit", "8bit", "binary"};
    s.append("bodyType        = ");
    if (bodyType < 3)
        s.append(bodyTypes[bodyType]).append("\n");
    // The low seven bits hold the type and the top bit says it was specified: 0x80 prints "full
    // (specified)", and the default 1 prints "headers".
    s.append("returnType      = ").append((returnType & 0x7F) == 0 ? "full" : "headers");
    if (returnType & 0x80)
        s.append(" (specified)");
    s.append("\n");
    s.append("sourceType      = ");
    if (sourceType == 0)
        s.append("smtp\n");
    else if (sourceType == 1)
        s.append("api\n");
    s.append("envelopeId      = \"").append(envelopeId).append("\"\n");
    s.append("mtaName         = \"").append(mtaName).append("\"\n");
    s.append("sourceIp        = ").append(sourceIp.toString()).append("\n");
    s.append("hideMessageSource= ").append(yn(hideMessageSource)).append("\n");
    s.append("addMessageId    = ").append(yn(addMessageId)).append("\n");
    s.append("addReceivedHeader = ").append(yn(addReceivedHeader)).append("\n");
    s.append("arrivalDate     = \"").append(arrivalDate).append("\"\n");
    s.append("entryTime       = ").append(entryTime.formatUtc()).append("\n");
    s.append("jobId           = ").append(jobId).append("\n");
    s.append("mergeParts      = ").append(spoolFile.dbgGetParts()).append("\n");
    s.append("fileRecipients  = ").append(spoolFile.fileRecipients).append("\n");
    s.append("prependDataBegin  = ").append(prependDataBegin).append("\n");
    s.append("prependDataLength = ").append(prependDataLength).append("\n");
    s.append("receiptTimestamp   = ").appendHex(receiptTimestamp).append("\n");
    s.append("receiptSpoolNumber = ").append(spoolFile.receiptSpoolNumber).append("\n");
    static const char* const actions[] = {"no", "yes", "override"};
    int a = static_cast<int>(dateHeaderAction);
    // The range test comes before the lookup, so a value outside the table prints "?" and does not
    // index past it.
    s.append("dateHeaderAction= ").append(a >= 0 && a < 3 ? actions[a] : "?").append("\n");
    int t = static_cast<int>(dateHeaderTime);
    s.append("dateHeaderTime  = ").append(t == 0 ? "reception" : t == 1 ? "delivery" : "?").append("\n");
    return s;
}

void Message::writeObject(OutputStream& out, const List<OffsetItem>& dotOffsets) const
{
    int count = 0;
    // Gathers the list into one array for MessageRecords::write, in list order. The additional
    // element means even an empty list gets an array of one, while count stays 0. The array is
    // freed on return, also when write throws.
    std::unique_ptr<uint32_t[]> offsets(new uint32_t[dotOffsets.Count() + 1]);
    for (const OffsetItem* o = dotOffsets.First(); o; o = dotOffsets.Next(o))
        offsets[count++] = o->offset;
    MessageRecords::write(*this, out, offsets.get(), count);
}
