/*
 * Renders a status as dotted text and passes a report's fields to an accounting processor, leaving
 * out empty ones.
 */
#include "ReportData.h"

#include "AccountingProcessor.h"

// Takes the upper three bytes: 0x05010100 gives "5.1.1".
String ReportData::formatStatus(unsigned status)
{
    String s;
    s.append((status >> 24) & 0xFF).append('.').append((status >> 16) & 0xFF).append('.')
        .append((status >> 8) & 0xFF);
    return s;
}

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
