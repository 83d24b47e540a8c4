// Outcomes of an SMTP connection that concern a whole mail host or the whole
// queue rather than single recipients. Each carries the status the delivery
// agent records, writes or bounces with.
#pragma once

#include "acct/ReportData.h"
#include "config/SMTPHost.h"
#include "lang/Exception.h"

// Remote text made safe for a log line: bytes outside 0x20-0x7E and the
// backslash become "\xHH".
String escapeRemoteText(const StringDsc& text);

// The server refused service permanently (5xx greeting or reply to HELO).
// Report 5.3.2 from the host and the reply.
class SMTPServiceDeniedException : public IOException {
public:
    SMTPServiceDeniedException(const StringDsc& reply, const SMTPHost& remote);

    // The message alone.
    String toString() const override;

    ReportData getReportData() const { return _report; }
    String getReply() const { return _reply; }
    SMTPHost getRemoteHost() const { return _remoteHost; }

private:
    String _reply;
    SMTPHost _remoteHost;
    ReportData _report;
};

// The server or the connection is unavailable for now.
class SMTPServiceUnavailableException : public IOException {
public:
    SMTPServiceUnavailableException(const CString& message, const ReportData& report);
    // Message "SMTP service unavailable: \"<reply>\" received from <host>".
    SMTPServiceUnavailableException(const StringDsc& reply, const SMTPHost& remote, const ReportData& report);

    // Report "x-orvn;" + text from the host; message "SMTP service
    // unavailable: <text> at <host>".
    static SMTPServiceUnavailableException orvnDiag(const CString& text, unsigned int status, const SMTPHost& remote);

    // The message alone.
    String toString() const override;

    ReportData getReportData() const { return _report; }

private:
    ReportData _report;
};

// A reply matched a bounce-queue rule: every recipient of the queue bounces
// with 5.0.0.
class BounceQueueException : public IOException {
public:
    BounceQueueException(const StringDsc& reply, const SMTPHost& remote);

    ReportData getReportData() const { return _report; }

private:
    ReportData _report;
};

// A reply matched a skip-mx rule: the next mail host is tried (4.0.0).
class SkipMxException : public IOException {
public:
    SkipMxException(const StringDsc& reply, const SMTPHost& remote);

    ReportData getReportData() const { return _report; }

private:
    ReportData _report;
};
