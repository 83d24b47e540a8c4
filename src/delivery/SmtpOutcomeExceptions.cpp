/*
 * Builds the exceptions that end an SMTP connection or a whole queue's delivery, each pairing a
 * readable message with a report that carries the status. Where the cause is a server's reply, the
 * message quotes it and names the host, while the report is built separately from the same reply.
 * Both are fixed at construction, so a handler can log the one and record the other without
 * knowing how the failure arose.
 */
#include "delivery/SmtpOutcomeExceptions.h"

#include "lib/status.h"

namespace {

constexpr unsigned StatusDenied = 0x05030200u;         // 5.3.2
constexpr unsigned StatusBounceQueue = 0x05000000u;    // 5.0.0
constexpr unsigned StatusSkipMx = 0x04000000u;         // 4.0.0

// <lead>"<reply>" received from <host>
String replyMessage(const StringDsc& lead, const StringDsc& reply, const SMTPHost& remote)
{
    String text(lead);
    text.appendQuoted(reply);
    text.append(SSTR(" received from ")).append(remote.toString());
    return text;
}

String prefixed(const StringDsc& prefix, const StringDsc& reply)
{
    String text(prefix);
    text.append(reply);
    return text;
}

}  // namespace

String escapeRemoteText(const StringDsc& text)
{
    String out;
    // The predicate names the bytes that pass unchanged. A line feed becomes "\x0A", and a
    // backslash becomes "\x5C" so that a literal one cannot be mistaken for the start of an
    // escape.
    return out.appendHexEscaped(text, [](unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '\\'; });
}

SMTPServiceDeniedException::SMTPServiceDeniedException(const StringDsc& reply, const SMTPHost& remote)
    : IOException(replyMessage(SSTR("SMTP service denied: "), reply, remote), StatusSmtpServiceDenied),
      _reply(reply),
      _remoteHost(remote),
      _report(StatusDenied, remote, reply)
{
}

String SMTPServiceDeniedException::toString() const
{
    return getMessage();
}

SMTPServiceUnavailableException::SMTPServiceUnavailableException(const CString& message, const ReportData& report)
    : IOException(message, StatusSmtpServiceUnavailable), _report(report)
{
}

SMTPServiceUnavailableException::SMTPServiceUnavailableException(const StringDsc& reply, const SMTPHost& remote,
                                                                 const ReportData& report)
    : IOException(replyMessage(SSTR("SMTP service unavailable: "), reply, remote), StatusSmtpServiceUnavailable),
      _report(report)
{
}

// Only the message gets the escaped text; the report receives the text as it was passed in.
SMTPServiceUnavailableException SMTPServiceUnavailableException::orvnDiag(const CString& text, unsigned int status,
                                                                          const SMTPHost& remote)
{
    String message(SSTR("SMTP service unavailable: "));
    message.append(escapeRemoteText(text)).append(SSTR(" at ")).append(remote.toString());
    return SMTPServiceUnavailableException(message, ReportData::orvnDiag(status, text, remote));
}

String SMTPServiceUnavailableException::toString() const
{
    return getMessage();
}

// The prefix in the report shows that a rule, not the server's own status, chose 5.0.0: the reply
// "421 busy" is reported as "bounce-queue;reply:421 busy".
BounceQueueException::BounceQueueException(const StringDsc& reply, const SMTPHost& remote)
    : IOException(replyMessage(SSTR("bounce of whole queue requested: "), reply, remote), StatusNoStatusCode),
      _report(ReportData::orvnDiag(StatusBounceQueue, prefixed(SSTR("bounce-queue;reply:"), reply), remote))
{
}

// Built like the bounce-queue case, but with a class 4 status, because giving up one mail host is
// not a permanent failure of the recipients.
SkipMxException::SkipMxException(const StringDsc& reply, const SMTPHost& remote)
    : IOException(replyMessage(SSTR("skip of MX requested: "), reply, remote), StatusNoStatusCode),
      _report(ReportData::orvnDiag(StatusSkipMx, prefixed(SSTR("skip-mx;reply:"), reply), remote))
{
}
