/*
 * Builds a delivery report as an email of its own and ties its fate to the attempt it reports on.
 * The constructor runs the attempt's recipients through RcptSender, which gathers the readable
 * lines and the status fields as text. sendContent later places these texts between the message
 * headers and a copy of the original, whole or cut after its headers by JustHeadersLineWriter.
 * sendRecipients offers a single envelope recipient, and ackNextRecipient turns its acceptance
 * into one acceptance per recipient collected.
 */
#include "delivery/ReportOutboundEmail.h"

#include "io/LineSplitter.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "util/NumericTime.h"

namespace {

const char* const kCrlf = "\r\n";

// The empty line that separates, "--" and the boundary.
void writeDelimiter(String& s, const String& boundary)
{
    // The leading line end belongs to the delimiter, not to the part before it, so a part that
    // ends in its own line end keeps it.
    s.append(kCrlf).append(SSTR("--")).append(boundary).append(kCrlf);
}

// One report recipient as the envelope recipient of the notification.
class ReportR : public OutboundEmail::Rcpt {
public:
    ReportR(const String& address, const String& orcpt) : _address(address), _orcpt(orcpt) {}
    const StringDsc& getAddress() const override { return _address; }
    const StringDsc& getOriginalRecipient() const override { return _orcpt; }
    int getNotifyWhen() const override { return 0; }

private:
    // Only a reference is kept, so the address must outlive this object; sendRecipients passes a
    // member string for that reason.
    const String& _address;
    String _orcpt;
};

}  // namespace

// ---- collecting

void ReportOutboundEmail::RcptSender::sendRecipient(const OutboundEmail::Rcpt& rcpt)
{
    // ackNextRecipient repeats its call this many times, so the count must match the recipients
    // reported here.
    ++_count;
    const OriginalOutboundEmail::Rcpt* r = dynamic_cast<const OriginalOutboundEmail::Rcpt*>(&rcpt);
    OV_ASSERT_MSG(r != 0, "invalid recipient passed");
    // Overwritten on each call: the last recipient's value becomes the notification's envelope
    // address.
    _reportRecipient = r->getReportRecipient();
    ReportActions action = r->getReportAction();
    const ReportData& status = r->getReportData();
    // One failed recipient is enough for sendContent to consider returning the whole original.
    if (action == ReportActionFailed)
        _anyFailed = true;

    // Reception stores what it refused escaped; the texts of a recipient
    // are escaped here too, so that none can end or split a line.
    _humanLines.append(SSTR("  <")).appendControlsEscaped(r->getAddress()).append(SSTR(">  "));
    switch (action) {
    case ReportActionFailed:
        _humanLines.append(SSTR("delivery failed; will not continue trying"));
        break;
    case ReportActionDelayed:
        _humanLines.append(SSTR("could not yet deliver; will continue trying"));
        break;
    case ReportActionDelivered:
        _humanLines.append(SSTR("sucessfully delivered"));
        break;
    case ReportActionRelayed:
        if (!status.remoteMta.isEmpty())
            _humanLines.append(SSTR("relayed to mailer ")).appendControlsEscaped(status.remoteMta);
        else
            _humanLines.append(SSTR("relayed to another mailer"));
        break;
    case ReportActionExpanded:
        _humanLines.append(SSTR("expanded to multiple addresses"));
        break;
    default:
        _humanLines.append(SSTR("status unknown"));
        break;
    }
    _humanLines.append(kCrlf);

    String& f = _dsnFields;
    // Each recipient's group starts with an empty line, which parts it from the message fields
    // before the first group and from the previous group after that.
    f.append(kCrlf);
    if (r->getOriginalRecipient().length > 0)
        f.append(SSTR("Original-Recipient: ")).appendControlsEscaped(r->getOriginalRecipient()).append(kCrlf);
    f.append(SSTR("Final-Recipient: rfc822;")).appendControlsEscaped(r->getAddress()).append(kCrlf);
    const char* actionText = reportActionName(action);
    OV_ASSERT_MSG(actionText, "reportAction=%d", static_cast<int>(action));
    f.append(SSTR("Action: ")).append(actionText);
    f.append(kCrlf);
    String formatted = status.formatStatus();
    f.append(SSTR("Status: ")).append(formatted).append(kCrlf);
    if (!status.remoteMta.isEmpty())
        f.append(SSTR("Remote-MTA: dns;")).appendControlsEscaped(status.remoteMta).append(kCrlf);
    // A diagnostic is shown only for failed and delayed recipients; for the other actions it is
    // dropped even when present.
    if (!status.diag.isEmpty() && (action == ReportActionFailed || action == ReportActionDelayed))
        f.append(SSTR("Diagnostic-Code: ")).appendControlsEscaped(status.diag).append(kCrlf);
    // Both the pattern set and the category found may be null, and the field is then left out. The
    // lookup takes the dotted status text, such as "5.1.1", and not the status word.
    if (_patterns) {
        if (Ptr<StringObject> category = _patterns->getBounceCategory(formatted, status.diag))
            f.append(SSTR("X-Oravane-BounceCategory: ")).append(category->getString()).append(kCrlf);
    }
}

// ---- header-only copy

void ReportOutboundEmail::JustHeadersLineWriter::write(const StringDsc& text)
{
    if (!_active)
        return;
    LineWriterToOutputStream::write(text);
    // An empty text leaves the line at its beginning, so write("") followed by writeln("") still
    // counts as the empty line that ends the headers.
    if (text.length > 0)
        _bol = false;
}

void ReportOutboundEmail::JustHeadersLineWriter::writeln(const StringDsc& text)
{
    if (!_active)
        return;
    // An empty writeln ends the headers only at the beginning of a line: after write("Subject: a")
    // it merely finishes that line. The flag is cleared first, but the empty line itself is still
    // passed on.
    if (_bol && text.length == 0)
        _active = false;
    LineWriterToOutputStream::writeln(text);
    _bol = true;
}

// ---- the notification

ReportOutboundEmail::ReportOutboundEmail(Ptr<Config> config, Ptr<OriginalOutboundEmail> reportAttempt)
    : _config(config), _reportAttempt(reportAttempt), _rcptSender(config->getBounceCategoryPatterns())
{
    // The report recipients count as sent only: they are accepted with the
    // notification's own recipient, and stay queued if it never is.
    _reportAttempt->sendRecipients(_rcptSender);
    _date = NumericTime::formatCurrentRfc2822Date();
    _boundary = makeBoundary(BinaryTime::now(), _config->getHostname());
}

String ReportOutboundEmail::makeBoundary(const BinaryTime& time, const StringDsc& host)
{
    static const CharSet allowed("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'()+_,-./:=?");
    String b(SSTR("report"));
    b.appendHex(static_cast<unsigned long long>(time.getTimet()));
    b.append('.');
    // With eight hex digits of time the prefix takes 6 + 8 + 1 = 15 characters, leaving 55 for the
    // host. A longer host is cut, and a character outside the set, such as "[", becomes "-".
    for (int i = 0; i < host.length && b.length < 70; ++i)
        b.append(allowed.contains(host[i]) ? host[i] : '-');
    return b;
}

void ReportOutboundEmail::ackNextRecipient()
{
    // With three recipients collected, one acceptance of the notification acknowledges three
    // recipients of the attempt.
    for (int i = 0; i < _rcptSender._count; ++i)
        _reportAttempt->ackNextRecipient();
}

String ReportOutboundEmail::getPRA()
{
    String pra(SSTR("postmaster@"));
    pra.append(_config->getHostname());
    return pra;
}

void ReportOutboundEmail::sendRecipients(OutboundEmail::RcptSender& sender)
{
    String originator = _reportAttempt->getOriginator();
    String orcpt;
    // The original recipient is given only when the report goes to an address other than the
    // originator; otherwise it stays empty.
    if (!_rcptSender._reportRecipient.equals(originator))
        orcpt.append(SSTR("rfc822;")).append(originator);
    ReportR r(_rcptSender._reportRecipient, orcpt);
    sender.sendRecipient(r);
}

void ReportOutboundEmail::sendContent(OutputStream& out)
{
    // Only the low seven bits of the return type count. With a failure, 0 returns the whole
    // message and 1 the headers; without one, the headers are returned whatever was asked.
    bool full = _rcptSender._anyFailed && (_reportAttempt->getReturnType() & 0x7F) == 0;
    bool headersOnly = !_rcptSender._anyFailed || (_reportAttempt->getReturnType() & 0x7F) == 1;
    String host = _config->getHostname();
    bool plain = _config->plainTextDsn();

    String s;
    s.append(SSTR("Date: ")).append(_date).append(kCrlf);
    s.append(SSTR("From: postmaster@")).append(host).append(kCrlf);
    s.append(SSTR("Subject: Delivery report")).append(kCrlf);
    s.append(SSTR("To: ")).append(_reportAttempt->getOriginator()).append(kCrlf);
    s.append(SSTR("MIME-Version: 1.0")).append(kCrlf);
    if (!plain) {
        s.append(SSTR("Content-Type: multipart/report; report-type=delivery-status;")).append(kCrlf);
        // The quotes are needed because the boundary may hold characters such as ":" or "=", which
        // an unquoted parameter value must not contain.
        s.append(SSTR("    boundary=\"")).append(_boundary).append('"').append(kCrlf);
        s.append(kCrlf);
        writeDelimiter(s, _boundary);
        s.append(kCrlf);
        s.append(SSTR("Hello, this is the mail server on ")).append(host).append('.').append(kCrlf);
        s.append(kCrlf);
        s.append(SSTR("I am sending you this message to inform you on the delivery status of a")).append(kCrlf);
        s.append(SSTR("message you previously sent.  Immediately below you will find a list of")).append(kCrlf);
        s.append(SSTR("the affected recipients;  also attached is a Delivery Status Notification")).append(kCrlf);
        s.append(SSTR("(DSN) report in standard format, as well as "));
        // This wording must agree with the part appended at the end, which is chosen by the same
        // flag.
        if (full)
            s.append(SSTR("a copy of the original message.")).append(kCrlf);
        else
            s.append(SSTR("the headers of the original")).append(kCrlf).append(SSTR("message.")).append(kCrlf);
        s.append(kCrlf);
        s.append(_rcptSender._humanLines);
        writeDelimiter(s, _boundary);
        s.append(SSTR("Content-Type: message/delivery-status")).append(kCrlf);
        s.append(kCrlf);
    } else {
        // The plain form carries the status fields as its text, without the readable list, the
        // boundary or the original.
        s.append(SSTR("Content-Type: text/plain")).append(kCrlf);
        s.append(kCrlf);
    }
    String envid = _reportAttempt->getEnvelopeId();
    if (!envid.isEmpty())
        s.append(SSTR("Original-Envelope-Id: ")).append(envid).append(kCrlf);
    s.append(SSTR("Reporting-MTA: dns;")).append(host).append(kCrlf);
    if (Ptr<VirtualMta const> vmta = _config->getVirtualMta())
        s.append(SSTR("X-Oravane-VirtualMTA: ")).append(vmta->getName()->getString()).append(kCrlf);
    String mta = _reportAttempt->getReceivedFromMta();
    if (!mta.isEmpty())
        s.append(SSTR("Received-From-MTA: dns;")).append(mta).append(kCrlf);
    s.append(SSTR("Arrival-Date: ")).append(_reportAttempt->getArrivalDate()).append(kCrlf);
    // These fields begin with a line end of their own, so the empty line after the message fields
    // comes from them.
    s.append(_rcptSender._dsnFields);
    out.write(s);
    if (plain)
        return;

    s = String();
    writeDelimiter(s, _boundary);
    if (full) {
        s.append(SSTR("Content-Type: message/rfc822")).append(kCrlf).append(kCrlf);
        out.write(s);
        _reportAttempt->sendContent(out);
        // Makes the closing delimiter start on a new line even if the original does not end in a
        // line end.
        out.write(StringDsc(kCrlf));
    } else {
        OV_ASSERT(headersOnly);
        s.append(SSTR("Content-Type: text/rfc822-headers")).append(kCrlf).append(kCrlf);
        out.write(s);
        JustHeadersLineWriter headers(out, StringDsc(kCrlf));
        // The original runs through the splitter to its end; the line writer behind it drops what
        // follows the headers.
        LineSplitter split(headers);
        _reportAttempt->sendContent(split);
    }
    s = String();
    // Written without a leading line end, since the full copy had one added above and a copied
    // header section ends with its empty line.
    s.append(SSTR("--")).append(_boundary).append(SSTR("--")).append(kCrlf);
    out.write(s);
}
