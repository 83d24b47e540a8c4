// The outcome of a delivery for one recipient (status word, remote MTA,
// diagnostic) and the DSN action that goes with it.
#pragma once

#include <stdint.h>

#include "lang/String.h"

class AccountingProcessor;
class SMTPCommandException;
class SMTPHost;

enum ReportActions : int32_t {
    ReportActionFailed = 0,
    ReportActionDelayed = 1,
    ReportActionDelivered = 2,
    ReportActionRelayed = 3,
    ReportActionExpanded = 4
};

// "failed", "delayed", "delivered", "relayed" or "expanded"; null for any
// other value.
const char* reportActionName(ReportActions action);

// The kind of a status word, from its class byte.
enum RepStatusType : int32_t {
    RepStatusSuccess = 2,
    RepStatusTransFailure = 4,
    RepStatusPermFailure = 5
};

class ReportData {
public:
    ReportData() : status(0) {}
    ReportData(unsigned statusWord, const StringDsc& remote, const StringDsc& diagnostic)
        : status(statusWord), remoteMta(remote), diag(diagnostic) {}
    // The outcome of a remote reply: remote MTA from host, diagnostic
    // "smtp;" and the printable form of reply.
    ReportData(unsigned statusWord, const SMTPHost& host, const StringDsc& reply);

    // Diagnostic "x-orvn;" and the printable form of text; no remote MTA, or
    // the one of host.
    static ReportData orvnDiag(unsigned status, const StringDsc& text);
    static ReportData orvnDiag(unsigned status, const StringDsc& text, const SMTPHost& host);

    // Appends text to diag: leading white space dropped, inner runs of white
    // space made one blank, trailing white space dropped, bytes outside
    // 0x21-0x7E made ".".
    void appendPrintableDiag(const StringDsc& text);

    static RepStatusType statusType(unsigned status) { return static_cast<RepStatusType>(status >> 24); }
    RepStatusType statusType() const { return statusType(status); }

    // Class, subject and detail in decimal joined by ".", then the text of
    // the word in parentheses when there is one: the system's own text for
    // the whole word, else the general text of subject and detail.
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
