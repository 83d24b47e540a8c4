// The outcome of a delivery for one recipient (status word, remote MTA,
// diagnostic) and the DSN action that goes with it.
#pragma once

#include <stdint.h>

#include "lang/String.h"

class AccountingProcessor;
class SMTPCommandException;

enum ReportActions : int32_t {
    ReportActionFailed = 0,
    ReportActionDelayed = 1,
    ReportActionDelivered = 2,
    ReportActionRelayed = 3,
    ReportActionExpanded = 4
};

class ReportData {
public:
    ReportData() : status(0) {}
    ReportData(unsigned statusWord, const StringDsc& remote, const StringDsc& diagnostic)
        : status(statusWord), remoteMta(remote), diag(diagnostic) {}

    // Class, subject and detail in decimal joined by ".".
    static String formatStatus(unsigned status);
    String formatStatus() const { return formatStatus(status); }

    // "<class>.<subject>.<detail>" at the start of text (each at most 255,
    // then the end or a blank) into status; false, status unchanged, when
    // there is none.
    static bool scanStatus(unsigned& status, const StringDsc& text);
    // The report of a refusal the system's own reception gave: the status
    // of the enhanced code in the reply and "smtp;" with the reply as
    // diagnostic. RuntimeException "Unable to parse enhanced status code
    // from \"<reply>\"" when the reply has none.
    static ReportData localError(const SMTPCommandException& error);

    // "status" (8 upper-case hex digits), "remMTA" and "diag" when not empty.
    void writeNewAcct(AccountingProcessor& p) const;

    // Status word 2.0.0, variant 0.
    static constexpr unsigned StatusSuccess = 0x02000000u;

    unsigned status;
    String remoteMta;
    String diag;
};
