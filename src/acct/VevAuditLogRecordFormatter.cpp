/*
 * Walks an accounting tree and renders an audit line for each recipient outcome that counts.
 * getRecords picks the records that carry the unique-id header and hands each of their recipients
 * to formatRecipient, which chooses the line's kind from the action and fills the other fields
 * from the recipient, the record and the header. Missing values mostly become "-" so that the
 * columns stay in place, while a malformed status or time raises an exception and getRecords then
 * returns no lines at all.
 */
#include "acct/VevAuditLogRecordFormatter.h"

#include "acct/ReportData.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/StringParser.h"
#include "util/BinaryTime.h"
#include "util/NumericTime.h"

namespace {

// The text of the named child, when it exists and is not empty.
const String* childText(const XmlNode* node, const char* name)
{
    XmlNode* child = node->findChild(StringDsc(name), nullptr);
    if (!child || child->getData().isEmpty())
        return nullptr;
    // The pointer leads into the node itself, so it is good only as long as the tree is.
    return &child->getData();
}

// A field's text with TAB, CR, LF and the other control bytes as blanks, so
// that a line always keeps its nine fields.
void appendClean(String& out, const StringDsc& text)
{
    for (int i = 0; i < text.length; ++i) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed,
        // fall below 0x20 and turn into blanks, which would destroy UTF-8 text.
        unsigned char c = static_cast<unsigned char>(text.pointer[i]);
        out.append(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
    }
}

// The child's value: its text, or "-" when missing or empty.
void appendValue(String& out, const XmlNode* node, const char* name)
{
    const String* text = childText(node, name);
    if (text)
        appendClean(out, *text);
    else
        out.append('-');
}

// "AUTH" as one whole item of a comma list.
bool hasItem(const StringDsc& list, const StringDsc& item)
{
    // For "STARTTLS,AUTH" the first comma is at 8, so the items are 0 to 8 and 9 to 13; start then
    // becomes 14, past the length of 13, and the loop ends. Items are compared exactly, without
    // trimming or ignoring case, so "XAUTH" does not count as "AUTH".
    int start = 0;
    while (start <= list.length) {
        int end = list.indexOf(',', start);
        if (end < 0)
            end = list.length;
        if (list.substring(start, end).equals(item))
            return true;
        start = end + 1;
    }
    return false;
}

// Reads the status as hexadecimal, four bits per digit: "1a" gives 1, then 1 * 16 + 10 = 26. An
// empty text gives 0.
uint32_t parseStatus(const StringDsc& text)
{
    try {
        uint32_t value = 0;
        for (int i = 0; i < text.length; ++i) {
            int digit = StringParser::hexNibble(text.pointer[i]);
            // Eight digits fill the 32 bits; a ninth would push the first one out, so it is
            // refused even when the leading digits are zeros.
            if (i >= 8)
                throw ParseException(SSTR("number too large"));
            value = (value << 4) | static_cast<uint32_t>(digit);
        }
        return value;
    } catch (const ParseException& e) {
        String message(SSTR("Unable to parse DSN status \""));
        message.append(text).append("\" in VevAuditLogRecordFormatter :").append(e.getMessage());
        throw RuntimeException(message);
    }
}

}  // namespace

String VevAuditLogRecordFormatter::getRecords() const
{
    String out;
    XmlNode* root = _tree ? _tree->getRoot() : nullptr;
    if (!root)
        return out;
    // Every child of the root is taken as a record, whatever its name; the header test below
    // decides whether it yields lines.
    for (XmlNode* record = root->nextChild(nullptr); record; record = root->nextChild(record)) {
        XmlNode* uniqueId = nullptr;
        for (XmlNode* header = record->findChild(SSTR("header"), nullptr); header;
             header = record->findChild(SSTR("header"), header)) {
            XmlNode* name = header->findChild(SSTR("name"), nullptr);
            // The first matching header wins, and its content becomes the second field of every
            // line of this record.
            if (name && name->getData().equalsIgnoreCase(SSTR("X-Vev-UniqueId"))) {
                uniqueId = header;
                break;
            }
        }
        if (!uniqueId)
            continue;
        for (XmlNode* rcpt = record->findChild(SSTR("perRcptStat"), nullptr); rcpt;
             rcpt = record->findChild(SSTR("perRcptStat"), rcpt))
            formatRecipient(out, record, rcpt, uniqueId);
    }
    return out;
}

void VevAuditLogRecordFormatter::formatRecipient(String& out, XmlNode* record, XmlNode* recipient,
                                                 XmlNode* uniqueIdHeader) const
{
    // A missing or empty action becomes "-", which matches none of the known actions and so ends
    // in the assertion below.
    const String* actionText = childText(recipient, "action");
    StringDsc action = actionText ? StringDsc(*actionText) : StringDsc("-");
    char kind;
    if (action.equals(SSTR("failed"))) {
        XmlNode* report = recipient->findChild(SSTR("report"), nullptr);
        // A failure is 'b' when a report element exists with any text but "0", even an empty one;
        // with "0" or no element it is 'x'.
        kind = report && !report->getData().equals(SSTR("0")) ? 'b' : 'x';
    } else if (action.equals(SSTR("delayed"))) {
        return;
    } else {
        String shown(action);
        OV_ASSERT_MSG(action.equals(SSTR("relayed")) || action.equals(SSTR("delivered")) ||
                          action.equals(SSTR("expanded")),
                      "action=%s", shown.c_str());
        kind = 'd';
    }

    String line;
    line.append(kind).append('\t');
    appendValue(line, uniqueIdHeader, "content");
    line.append('\t');
    appendValue(line, record, "orig");
    line.append('\t');
    appendValue(line, recipient, "r");
    line.append('\t');
    appendValue(line, record, "dlvTo");
    line.append('\t');
    // Unlike the other fields, a missing or empty time leaves the column empty instead of writing
    // "-".
    XmlNode* logged = record->findChild(SSTR("timeLogged"), nullptr);
    if (logged)
        line.append(formatTime(logged->getData()));
    line.append('\t');
    // Two flag positions share one field: "STARTTLS,AUTH" gives "ta", and a record without
    // esmtpUsed gives "--".
    const String* esmtp = childText(record, "esmtpUsed");
    line.append(esmtp && esmtp->indexOf(SSTR("STARTTLS")) >= 0 ? 't' : '-');
    line.append(esmtp && hasItem(*esmtp, SSTR("AUTH")) ? 'a' : '-');
    line.append('\t');
    // Successful outcomes carry no status or diagnostic, but both columns are still written to
    // keep the field count.
    if (kind == 'd') {
        line.append("-\t-");
    } else {
        XmlNode* status = recipient->findChild(SSTR("status"), nullptr);
        // A missing status element is read as an empty text, so it is formatted as status 0 rather
        // than refused.
        line.append(ReportData::formatStatus(parseStatus(status ? StringDsc(status->getData()) : StringDsc())));
        line.append('\t');
        appendValue(line, recipient, "diag");
    }
    line.append("\t\n");
    out.append(line);
}

String VevAuditLogRecordFormatter::formatTime(const CString& text)
{
    String out;
    if (text.isEmpty())
        return out;
    uint32_t seconds;
    try {
        StringParser parser(text);
        seconds = parser.scanUnsigned();
        parser.expectEnd();
    } catch (const ParseException& e) {
        String message(SSTR("Unable to parse time \""));
        message.append(text).append("\" in VevAuditLogRecordFormatter :").append(e.getMessage());
        throw RuntimeException(message);
    }
    NumericTime t = NumericTime::toUtc(BinaryTime(static_cast<int64_t>(seconds)));
    // The month counts from 0, hence the + 1: 86400 seconds gives "19700102000000".
    Format(out, "%04d%02d%02d%02d%02d%02d", t.year, t.month + 1, t.dayOfMonth, t.hours, t.minutes, t.seconds);
    return out;
}
