/*
 * Turns the delivery report tree into binary records, one for each recipient entry marked for
 * reporting. writeAcct selects the entries and handleRecipient converts one of them in three
 * steps: read and check the values, add up the lengths, write the fields. The length stands in
 * front of the content, so the second and third steps must agree field by field, with the same
 * conditions. Conversion errors are thrown before the record's first byte, but records of earlier
 * recipients have been written by then.
 */
#include "acct/RepDlvRecordFormatter.h"

#include <vector>

#include "acct/BinaryRecords.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"
#include "net/IpAddress.h"

using namespace binrec;

namespace {

// Field numbers of the repDlv record.
constexpr unsigned char FieldSourceType = 0;
// Like the source type, this is written inside the FieldSource field and not directly in the
// record.
constexpr unsigned char FieldSourceMta = 1;
constexpr unsigned char FieldOriginator = 16;
constexpr unsigned char FieldRecipient = 17;
constexpr unsigned char FieldReport = 18;
constexpr unsigned char FieldEnvId = 19;
constexpr unsigned char FieldSource = 20;
constexpr unsigned char FieldVmta = 21;
constexpr unsigned char FieldHeader = 22;
constexpr unsigned char FieldJobId = 23;
constexpr unsigned char FieldTimeLogged = 80;
constexpr unsigned char FieldEntryTime = 82;
constexpr unsigned char FieldRcptCount = 85;
constexpr unsigned char FieldQueuedTime = 86;
constexpr unsigned char FieldDlvFrom = 96;
constexpr unsigned char FieldImprinted = 98;

uint32_t parseTime(const StringDsc& text)
{
    StringParser parser(text);
    uint32_t value = parser.scanUnsigned();
    // The number has to fill the whole text; digits followed by something else are refused.
    parser.expectEnd();
    return value;
}

constexpr CharSet kHexDigits("0123456789abcdefABCDEF");

// Up to eight hexadecimal digits.
uint32_t parseHex32(const StringDsc& text)
{
    int32_t digits = 0;
    uint32_t value = 0;
    // The loop stops at the first character that is no hexadecimal digit, so hexNibble gets
    // nothing else. For 2a the value goes from 2 to 2 * 16 + 10 = 42.
    for (; digits < text.length && kHexDigits.contains(text[digits]); ++digits) {
        // The limit is on digits, not on the value: nine digits are refused even with leading
        // zeros.
        if (digits == 8)
            throw ParseException(SSTR("number too large"));
        value = (value << 4) | static_cast<uint32_t>(StringParser::hexNibble(text[digits]));
    }
    // Text without a leading digit, the empty one included, ends here; 5z gets past this and fails
    // as trailing characters.
    if (digits == 0)
        throw ParseException(SSTR("number missing"));
    if (digits < text.length)
        throw ParseException(SSTR("trailing characters after value"));
    return value;
}

String quoted(const char* before, const StringDsc& text, const char* after)
{
    String s(before);
    s.append('"').append(text).append('"').append(after);
    return s;
}

}  // namespace

int RepDlvRecordFormatter::getAcctLength() const
{
    // There is no length to give ahead: writeAcct puts a separate header with its own length
    // before each recipient's record.
    throw UnsupportedOperationException(SSTR("RepDlvRecordFormatter::getAcctLength invoked"));
}

void RepDlvRecordFormatter::writeAcct(BinaryWriter& w) const
{
    // Without a tree or a root nothing is written, and that is no error.
    if (!_tree || !_tree->getRoot())
        return;
    XmlNode* root = _tree->getRoot();
    for (XmlNode* element = root->nextChild(nullptr); element; element = root->nextChild(element)) {
        // Elements that come from a report are passed over with all their recipients;
        // handleRecipient would throw for this source type.
        if (element->findPathData(SSTR("source.type")).equals(SSTR("report")))
            continue;
        for (XmlNode* rcpt = element->findChild(SSTR("perRcptStat"), nullptr); rcpt;
             rcpt = element->findChild(SSTR("perRcptStat"), rcpt)) {
            if (rcpt->findPathData(SSTR("report")).equals(SSTR("1")))
                handleRecipient(w, element, rcpt);
        }
    }
}

int RepDlvRecordFormatter::parseDsnAction(const StringDsc& text)
{
    // The position is the value written to the record, so the order is part of the format:
    // delivered gives 2. New actions can only go at the end, with the loop's bound raised.
    static const char* const actions[] = {"failed", "delayed", "delivered", "relayed", "expanded"};
    for (int i = 0; i < 5; ++i) {
        if (text.equals(CString(actions[i])))
            return i;
    }
    throw RuntimeException(quoted("Unable to parse DSN action ", text, " in RepDlvRecordFormatter"));
}

void RepDlvRecordFormatter::handleRecipient(BinaryWriter& w, XmlNode* element, XmlNode* rcpt) const
{
    XmlNode* logged = element->findPath(SSTR("timeLogged"));
    XmlNode* queued = rcpt->findPath(SSTR("timeQueued"));
    // Both times are required, and their nodes are read without a further test below.
    OV_ASSERT(logged != 0);
    OV_ASSERT(queued != 0);
    uint32_t timeLogged = parseTime(logged->getData());
    uint32_t timeQueued = parseTime(queued->getData());
    String envId = element->findPathData(SSTR("envId"));
    String orig = element->findPathData(SSTR("orig"));
    String address = rcpt->findPathData(SSTR("r"));
    String origRcpt = rcpt->findPathData(SSTR("or"));
    // The node is kept because its presence, not its value, decides whether the field is written:
    // a time of 0 is still written, a missing one is not.
    XmlNode* imprintedNode = rcpt->findPath(SSTR("timeImprinted"));
    uint32_t imprinted = imprintedNode ? parseTime(imprintedNode->getData()) : 0;
    int action = parseDsnAction(rcpt->findPathData(SSTR("action")));
    uint32_t status = parseHex32(rcpt->findPathData(SSTR("status")));
    String remoteMta = rcpt->findPathData(SSTR("remMTA"));
    String diag = rcpt->findPathData(SSTR("diag"));

    String sourceTypeText = element->findPathData(SSTR("source.type"));
    // Written as one byte, 0 for smtp and 1 for api. Other text ends the conversion, since it has
    // no number.
    unsigned sourceType;
    if (sourceTypeText.equals(SSTR("smtp")))
        sourceType = 0;
    else if (sourceTypeText.equals(SSTR("api")))
        sourceType = 1;
    else
        throw RuntimeException(quoted("Unable to parse source type ", sourceTypeText, " in RepDlvRecordFormatter"));
    XmlNode* sourceMta = element->findPath(SSTR("source.mta"));
    XmlNode* dlvFromNode = element->findPath(SSTR("dlvFrom"));
    // The default address merely fills the variable when the node is missing; it is not written
    // then.
    IpAddress dlvFrom = dlvFromNode ? IpAddress(dlvFromNode->getData()) : IpAddress();
    XmlNode* vmta = element->findPath(SSTR("vmta"));
    XmlNode* jobId = element->findPath(SSTR("jobId"));

    struct Header {
        String name;
        String content;
    };
    // Collected once, so that the length and the writing work on the same headers in the same
    // order.
    std::vector<Header> headers;
    for (XmlNode* h = element->findChild(SSTR("header"), nullptr); h; h = element->findChild(SSTR("header"), h)) {
        String name = h->findPathData(SSTR("name"));
        // Without a configured set every header is taken. A name that occurs more than once gives
        // one field per occurrence.
        if (!_headers || _headers->contains(name))
            headers.push_back(Header{name, h->findPathData(SSTR("content"))});
    }

    // Lengths first, then the fields in the same order.
    unsigned sourceLength = BinaryWriter::fieldLength(FieldSourceType, 1);
    if (sourceMta)
        sourceLength += bytesFieldLength(FieldSourceMta, sourceMta->getData());
    // The 5 is one byte for the action and four for the status, written below in front of the two
    // strings.
    unsigned reportLength = 5 + BinaryWriter::stringLength(remoteMta) + BinaryWriter::stringLength(diag);
    unsigned length = BinaryWriter::fieldLength(FieldTimeLogged, 4) + BinaryWriter::fieldLength(FieldEntryTime, 4);
    length += bytesFieldLength(FieldEnvId, envId) + bytesFieldLength(FieldOriginator, orig);
    length += BinaryWriter::fieldLength(FieldRcptCount, 4);
    length += BinaryWriter::fieldLength(FieldRecipient,
                                        BinaryWriter::stringLength(address) + BinaryWriter::stringLength(origRcpt));
    // Optional fields add to the length under the very test that guards their writing; a
    // difference would make the record's stated length wrong.
    if (imprintedNode)
        length += BinaryWriter::fieldLength(FieldImprinted, 4);
    length += BinaryWriter::fieldLength(FieldQueuedTime, 4);
    length += BinaryWriter::fieldLength(FieldReport, reportLength);
    length += BinaryWriter::fieldLength(FieldSource, sourceLength);
    if (dlvFromNode)
        length += BinaryWriter::fieldLength(FieldDlvFrom, 4);
    if (vmta)
        length += bytesFieldLength(FieldVmta, vmta->getData());
    if (jobId)
        length += bytesFieldLength(FieldJobId, jobId->getData());
    for (const Header& h : headers)
        length += BinaryWriter::fieldLength(
            FieldHeader, BinaryWriter::stringLength(h.name) + BinaryWriter::stringLength(h.content));

    // The length covers the fields with their own headers, but not this record header.
    w.writeHeader(RecRepDlv, length);
    writeUint32Field(w, FieldTimeLogged, timeLogged);
    writeUint32Field(w, FieldEntryTime, timeQueued);
    writeBytesField(w, FieldEnvId, envId);
    writeBytesField(w, FieldOriginator, orig);
    // Each record stands for a single recipient, so the count is fixed.
    writeUint32Field(w, FieldRcptCount, 1);
    // One field holds both strings, so its header carries the sum of their encoded lengths.
    w.writeHeader(FieldRecipient, BinaryWriter::stringLength(address) + BinaryWriter::stringLength(origRcpt));
    w.writeString(address);
    w.writeString(origRcpt);
    if (imprintedNode)
        writeUint32Field(w, FieldImprinted, imprinted);
    writeUint32Field(w, FieldQueuedTime, timeLogged);
    w.writeHeader(FieldReport, reportLength);
    w.writeByte(static_cast<unsigned>(action));
    w.writeUint32(status);
    w.writeString(remoteMta);
    w.writeString(diag);
    // A field made of fields: its length includes the headers of the inner ones, which follow with
    // their own number and length.
    w.writeHeader(FieldSource, sourceLength);
    w.writeHeader(FieldSourceType, 1);
    w.writeByte(sourceType);
    if (sourceMta)
        writeBytesField(w, FieldSourceMta, sourceMta->getData());
    if (dlvFromNode) {
        // The content is an IPv4 address with a fixed four bytes, matching the 4 added to the
        // length above.
        w.writeHeader(FieldDlvFrom, 4);
        w.writeIpv4Addr(dlvFrom);
    }
    if (vmta)
        writeBytesField(w, FieldVmta, vmta->getData());
    if (jobId)
        writeBytesField(w, FieldJobId, jobId->getData());
    for (const Header& h : headers) {
        w.writeHeader(FieldHeader, BinaryWriter::stringLength(h.name) + BinaryWriter::stringLength(h.content));
        w.writeString(h.name);
        w.writeString(h.content);
    }
}
