/*
 * Turns delivery outcomes into status text and accounting fields, and reads status codes back out
 * of replies. A status word holds class, subject, detail and variant, one byte each from the top:
 * 0x04040401 is 4.4.4 with variant 1. formatStatus prints the first three, while writeNewAcct
 * writes the whole word, so the variant shows only there and in the choice of text. Diagnostics
 * start with a prefix, "smtp;" or "x-orvn;", and what a remote host or orvnDiag's caller supplies
 * is appended in printable form.
 */
#include "acct/ReportData.h"

#include "acct/AccountingProcessor.h"
#include "config/SMTPHost.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "net/SMTPCommandException.h"

namespace {

struct OwnText {
    unsigned word;
    const char* text;
};

// Whole words (variant included) with a text of the system's own.
const OwnText kOwnTexts[] = {
    {0x02000000u, "success"},
    {0x04000001u, "transient failure: error reading message file"},
    {0x04010201u, "bad destination system: no such domain"},
    {0x05010201u, "bad destination system: no such domain"},
    {0x05010301u, "unable to parse destination address"},
    {0x04030001u, "Goodmail imprinting error"},
    {0x05030001u, "Goodmail imprinting error"},
    {0x04030002u, "KVSS signing error"},
    {0x05030002u, "KVSS signing error"},
    {0x05030501u, "no command specified for local delivery"},
    {0x05030502u, "specified virtual MTA does not exist"},
    {0x04040401u, "unable to route: dns lookup failure"},
    {0x04040402u, "unable to route: no mail hosts for domain"},
    {0x05040401u, "unable to route: no mail hosts for domain"},
    {0x05040201u, "connection failed while transferring message content"},
    {0x04070101u, "temporary error during outbound Sender-ID check"},
    {0x05070101u, "failed outbound Sender-ID check"},
};

// RFC 3463 texts by subject, indexed by detail.
const char* const kSubject0[] = {"undefined status"};
// The position in each of these arrays is the detail number, so an entry put in the middle would
// shift the meaning of those after it.
const char* const kSubject1[] = {"unknown address-related status",
                                 "bad destination mailbox address",
                                 "bad destination system address",
                                 "bad destination mailbox address syntax",
                                 "destination mailbox address ambiguous",
                                 "destination mailbox address valid",
                                 "mailbox has moved",
                                 "bad sender's mailbox address syntax",
                                 "bad sender's system address"};
const char* const kSubject2[] = {"unknown mailbox-related status", "mailbox disabled, not accepting messages",
                                 "mailbox full", "message length exceeds administrative limit",
                                 "mailing list expansion problem"};
const char* const kSubject3[] = {"unknown mail system-related status", "mail system full",
                                 "system not accepting network messages", "system not capable of selected features",
                                 "message too big for system", "system incorrectly configured"};
const char* const kSubject4[] = {"unknown network- or routing-related status",
                                 "no answer from host",
                                 "bad connection",
                                 "routing server failure",
                                 "unable to route",
                                 "mail system congestion",
                                 "routing loop detected",
                                 "delivery time expired"};
const char* const kSubject5[] = {"unknown protocol-related status", "invalid command", "syntax error",
                                 "too many recipients", "invalid command arguments", "wrong protocol version"};
const char* const kSubject6[] = {"unknown media error",
                                 "media not supported",
                                 "conversion required and prohibited",
                                 "conversion required but not supported",
                                 "conversion with loss performed",
                                 "conversion failed"};
const char* const kSubject7[] = {"other or undefined security status",
                                 "delivery not authorized",
                                 "mailing list expansion prohibited",
                                 "security conversion required but not possible",
                                 "security features not supported",
                                 "cryptographic failure",
                                 "cryptographic algorithm not supported",
                                 "message integrity failure"};

struct SubjectTexts {
    const char* const* texts;
    unsigned count;
};

// N is deduced from the array, so a text added to a table widens the accepted range of details
// without a count to update.
template <unsigned N>
constexpr SubjectTexts subject(const char* const (&texts)[N])
{
    return SubjectTexts{texts, N};
}

const SubjectTexts kSubjects[] = {subject(kSubject0), subject(kSubject1), subject(kSubject2), subject(kSubject3),
                                  subject(kSubject4), subject(kSubject5), subject(kSubject6), subject(kSubject7)};

// The whole word is compared first, then subject and detail alone. So 0x04040401 gives "unable to
// route: dns lookup failure", while 0x04040400 matches no whole word and gets kSubject4[4],
// "unable to route". The class plays no part in the second step. Null for a subject or detail
// without a text, such as 0x05090000 with subject 9.
const char* statusText(unsigned status)
{
    for (const OwnText& own : kOwnTexts)
        if (own.word == status)
            return own.text;
    unsigned subj = (status >> 16) & 0xFF;
    unsigned detail = (status >> 8) & 0xFF;
    if (subj < sizeof kSubjects / sizeof kSubjects[0] && detail < kSubjects[subj].count)
        return kSubjects[subj].texts[detail];
    return nullptr;
}

bool isDiagSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters, digits and the 32 punctuation characters.
const CharSet& printableSet()
{
    // Built once, on the first call. The blank is not in the set, but appendPrintableDiag handles
    // white space before it looks here.
    static const CharSet set(
        "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~");
    return set;
}

}  // namespace

ReportData::ReportData(unsigned statusWord, const SMTPHost& host, const StringDsc& reply)
    : status(statusWord), remoteMta(host.toString()), diag(SSTR("smtp;"))
{
    appendPrintableDiag(reply);
}

ReportData ReportData::orvnDiag(unsigned status, const StringDsc& text)
{
    ReportData r(status, StringDsc(), SSTR("x-orvn;"));
    r.appendPrintableDiag(text);
    return r;
}

// Differs from the form without host only in remoteMta, which that one leaves empty and
// writeNewAcct would then omit.
ReportData ReportData::orvnDiag(unsigned status, const StringDsc& text, const SMTPHost& host)
{
    ReportData r = orvnDiag(status, text);
    r.remoteMta = host.toString();
    return r;
}

// White space is only noted when seen and written as one blank before the next other character,
// which is why a trailing run leaves nothing. Appended to "smtp;", the text " 550 a\r\n b\x01 "
// gives "smtp;550 a b.".
void ReportData::appendPrintableDiag(const StringDsc& text)
{
    const CharSet& printable = printableSet();
    int i = 0;
    while (i < text.length && isDiagSpace(text[i]))
        ++i;
    bool pendingBlank = false;
    for (; i < text.length; ++i) {
        char c = text[i];
        if (isDiagSpace(c)) {
            pendingBlank = true;
            continue;
        }
        if (pendingBlank) {
            diag.append(' ');
            pendingBlank = false;
        }
        diag.append(printable.contains(c) ? c : '.');
    }
}

// The variant byte is not shown but can still select the text: 0x05010301 gives "5.1.3 (unable to
// parse destination address)", 0x05010300 gives "5.1.3 (bad destination mailbox address syntax)".
String ReportData::formatStatus(unsigned status)
{
    String s;
    s.append((status >> 24) & 0xFF).append('.').append((status >> 16) & 0xFF).append('.')
        .append((status >> 8) & 0xFF);
    if (const char* text = statusText(status))
        s.append(SSTR(" (")).append(text).append(')');
    return s;
}

// The word goes out in hex with its variant, so 4.4.4 variant 1 becomes "04040401"; it is written
// even when it is 0.
void ReportData::writeNewAcct(AccountingProcessor& p) const
{
    String word;
    word.appendZeroPaddedHex32(status);
    p.procString(StringDsc("status"), word);
    if (!remoteMta.isEmpty())
        p.procString(StringDsc("remMTA"), remoteMta);
    if (!diag.isEmpty())
        p.procString(StringDsc("diag"), diag);
}

// The result is assigned only after all three numbers and the end check have passed. "5.1.1 no
// user" gives 0x05010100; the variant byte of a scanned status is 0.
bool ReportData::scanStatus(unsigned& status, const StringDsc& text)
{
    unsigned parts[3];
    int i = 0;
    for (int n = 0; n < 3; ++n) {
        if (n > 0) {
            if (i >= text.length || text[i] != '.')
                return false;
            ++i;
        }
        int start = i;
        unsigned value = 0;
        // Stopping once value passes 255 keeps long digit runs from overflowing: it can reach 2559
        // at most before the check below refuses it.
        while (i < text.length && text[i] >= '0' && text[i] <= '9' && value <= 255) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        if (i == start || value > 255)
            return false;
        parts[n] = value;
    }
    if (i < text.length && text[i] != ' ')
        return false;
    status = parts[0] << 24 | parts[1] << 16 | parts[2] << 8;
    return true;
}

ReportData ReportData::localError(const SMTPCommandException& error)
{
    String reply(error.getCode());
    reply.append(' ').append(error.getMessage());
    unsigned status = 0;
    // Offset 4 skips a three-digit reply code and the blank added above: "550 5.1.1 no user" is
    // scanned from "5.1.1". The length test keeps the remaining part from being empty or negative.
    if (reply.length <= 4 || !scanStatus(status, StringDsc(reply.pointer + 4, reply.length - 4))) {
        String message(SSTR("Unable to parse enhanced status code from \""));
        message.append(reply).append('"');
        throw RuntimeException(message);
    }
    String diag(SSTR("smtp;"));
    diag.append(reply);
    return ReportData(status, StringDsc(), diag);
}

const char* reportActionName(ReportActions action)
{
    static const char* const names[] = {"failed", "delayed", "delivered", "relayed", "expanded"};
    // The enum can carry any int32_t value, so the range is tested before it indexes names, whose
    // order must follow the enum values.
    return action >= ReportActionFailed && action <= ReportActionExpanded ? names[action] : nullptr;
}
