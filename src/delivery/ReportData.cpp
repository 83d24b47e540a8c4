/*
 * Packs a delivery status into one word, class in the top byte, then subject, detail and a variant
 * byte, and converts it to and from text; localError runs scanStatus over an SMTP reply to build a
 * whole report.
 */
#include "delivery/ReportData.h"

#include "acct/AccountingProcessor.h"
#include "smtp/SMTPCommandException.h"
#include "lang/Exception.h"

String ReportData::formatStatus(unsigned status)
{
    String s;
    s.append((status >> 24) & 0xFF).append('.').append((status >> 16) & 0xFF).append('.')
        .append((status >> 8) & 0xFF);
    return s;
}

void ReportData::writeNewAcct(AccountingProcessor& p) const
{
    // The whole word goes out, including the variant byte that formatStatus leaves out.
    String word;
    word.appendZeroPaddedHex32(status);
    p.procString(StringDsc("status"), word);
    if (!remoteMta.isEmpty())
        p.procString(StringDsc("remMTA"), remoteMta);
    if (!diag.isEmpty())
        p.procString(StringDsc("diag"), diag);
}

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
        // Stopping once value passes 255 keeps it from overflowing: it can reach 2559 at most, and
        // anything above 255 is refused below.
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
    // "5.1.1" gives 0x05010100, with variant 0.
    status = parts[0] << 24 | parts[1] << 16 | parts[2] << 8;
    return true;
}

ReportData ReportData::localError(const SMTPCommandException& error)
{
    String reply(error.getCode());
    reply.append(' ').append(error.getMessage());
    unsigned status = 0;
    // Skips a three-digit code and its blank, so "550 5.1.1 No" is scanned from "5.1.1".
    if (reply.length <= 4 || !scanStatus(status, StringDsc(reply.pointer + 4, reply.length - 4))) {
        String message(SSTR("Unable to parse enhanced status code from \""));
        message.append(reply).append('"');
        throw RuntimeException(message);
    }
    String diag(SSTR("smtp;"));
    diag.append(reply);
    return ReportData(status, StringDsc(), diag);
}
