/*
 * Writes the accounting data of SMTP deliveries in two forms: tagged binary fields, and named
 * fields handed to an accounting processor. For the binary form the length is computed apart from
 * the writing, so the two methods must agree on fields and widths. The record for a whole queue's
 * transient failure is written by a free function that needs no transmission object.
 */
#include "delivery/SmtpSinkAcctInfo.h"

#include "acct/AccountingProcessor.h"
#include "delivery/MessageDataStreams.h"
#include "io/BinaryWriter.h"
#include "util/BinaryTime.h"

namespace {

constexpr unsigned char TagSize = 81;
constexpr unsigned char TagSource = 96;
constexpr unsigned char TagDestination = 89;
constexpr unsigned char TagEsmtp = 87;
constexpr unsigned char TagDeliveryKind = 97;
constexpr unsigned DeliveryKindSmtp = 0;

}  // namespace

SmtpSinkAcctInfo::SmtpSinkAcctInfo(int messageSize, IpAddress source, IpAddress destination,
                                   unsigned int esmtpOffered, unsigned int esmtpUsed)
    : _messageSize(messageSize),
      _source(source),
      _destination(destination),
      _esmtpOffered(esmtpOffered),
      _esmtpUsed(esmtpUsed)
{
}

// Four fields of 4 bytes and one of 1 byte make 17 bytes of content, plus what fieldLength() adds
// for each header. A field added to writeAcct() must be added here too.
int SmtpSinkAcctInfo::getAcctLength() const
{
    return static_cast<int>(BinaryWriter::fieldLength(TagSize, 4) + BinaryWriter::fieldLength(TagSource, 4) +
                            BinaryWriter::fieldLength(TagDestination, 4) + BinaryWriter::fieldLength(TagEsmtp, 4) +
                            BinaryWriter::fieldLength(TagDeliveryKind, 1));
}

// Each header announces a tag and a length, and the write that follows must supply exactly that
// many bytes.
void SmtpSinkAcctInfo::writeAcct(BinaryWriter& w) const
{
    // The binary form has no "unknown": a size not known is written as 0.
    w.writeHeader(TagSize, 4);
    w.writeUint32(_messageSize < 0 ? 0u : static_cast<unsigned>(_messageSize));
    w.writeHeader(TagSource, 4);
    w.writeIpv4Addr(_source);
    w.writeHeader(TagDestination, 4);
    w.writeIpv4Addr(_destination);
    w.writeHeader(TagEsmtp, 4);
    w.writeUint32(_esmtpOffered);
    w.writeHeader(TagDeliveryKind, 1);
    w.writeByte(DeliveryKindSmtp);
}

void SmtpSinkAcctInfo::writeNewAcct(AccountingProcessor& p) const
{
    // A known size of 0 is written here, while -1 leaves the field out; in the binary form both
    // come out as 0.
    if (_messageSize >= 0)
        p.procUint32(SSTR("size"), static_cast<uint32_t>(_messageSize));
    p.procString(SSTR("dlvFrom"), _source.toString());
    p.procString(SSTR("dlvTo"), _destination.toString());
    p.procString(SSTR("esmtp"), esmtp2String(_esmtpOffered));
    p.procString(SSTR("esmtpUsed"), esmtp2String(_esmtpUsed));
    p.procString(SSTR("dlvThrough"), SSTR("smtp"));
}

void writeTransientQueueAcct(AccountingProcessor& p, const StringDsc& queueName, const StringDsc& vmta,
                             const ReportData& status, const SMTPHost* source, const SMTPHost* remote)
{
    p.beginStruct(SSTR("acct"));
    p.beginStruct(SSTR("tq"));
    p.procTimet(SSTR("timeLogged"), BinaryTime::now());
    p.procString(SSTR("queue"), queueName);
    p.procString(SSTR("vmta"), vmta);
    status.writeNewAcct(p);
    p.procString(SSTR("dlvType"), SSTR("smtp"));
    // One host alone is treated like none, so the two addresses appear together or not at all.
    if (source && remote) {
        p.procString(SSTR("dlvSourceIp"), source->address.toString());
        p.procString(SSTR("dlvDestinationIp"), remote->address.toString());
    }
    // Structures are closed in the reverse of the order in which they were opened.
    p.endStruct(SSTR("tq"));
    p.endStruct(SSTR("acct"));
}
