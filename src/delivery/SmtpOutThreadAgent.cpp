// The delivery agent's hooks of the SMTP-out worker: source hosts, MX
// connection permits, the queue's connect rate, the outbound Sender-ID self
// check, error bookkeeping and logging, and "tq" accounting records.
#include "acct/AccountingOutputs.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "delivery/SmtpOutThread.h"
#include "delivery/SmtpSinkAcctInfo.h"
#include "dk/SenderIdChecker.h"
#include "dns/AsyncToSyncResolver.h"
#include "dns/Resolver.h"

namespace {

// One byte each for class, subject, detail and variant, from high to low: 0x04 07 01 01 reads 4,
// 7, 1 and variant 1.
constexpr unsigned kSenderIdTransient = 0x04070101u;  // 4.7.1 variant 1
constexpr unsigned kSenderIdPermanent = 0x05070101u;  // 5.7.1 variant 1

// "<text> while connect(ing|ed) from <from> to <to>".
String between(const StringDsc& text, const char* link, const SMTPHost& from, const SMTPHost& to)
{
    // The link text must bring its own blanks at both ends, as in " while connecting from ",
    // because nothing is put between the parts here.
    String line(text);
    line.append(link).append(from.toString()).append(SSTR(" to ")).append(to.toString());
    return line;
}

}  // namespace

// The permit registry is fetched once and kept, so a permit goes back to the same object that
// handed it out.
SmtpOutThread::DeliveryAgent::DeliveryAgent(SMTPEmailSender& smtp, SmtpOutThread* worker)
    : SMTPDeliveryAgent(smtp), _worker(worker), _permits(SmtpOutPermits::getInstance())
{
}

SMTPHost SmtpOutThread::DeliveryAgent::nextLocalHost()
{
    return _worker->_config->getNextSmtpSource();
}

Ptr<Object> SmtpOutThread::DeliveryAgent::acquirePermit(const IpAddress& source, const StringDsc& mxName)
{
    return _permits->acquirePermit(source, mxName);
}

void SmtpOutThread::DeliveryAgent::releasePermit(Ptr<Object> permit)
{
    _permits->releasePermit(permit);
}

void SmtpOutThread::DeliveryAgent::updateConnectRate()
{
    _worker->_queue->updateConnectRate();
}

// True means the message has already been failed and must not be sent; false means that no enabled
// check objects to the source. The mfrom check runs before the pra check, and the first failure
// ends the method, so a message is failed once at most. With both settings off, neither a source
// address nor a resolver is needed.
bool SmtpOutThread::DeliveryAgent::failDueToBadSource(const Ptr<OutboundEmail>& email, const SMTPHost& source)
{
    const QueueSettings& settings = _worker->_settings;
    if (!settings.checkMfromOutbound.value && !settings.checkPraOutbound.value)
        return false;
    // The check could not be made: a transient failure of the message.
    auto unableToCheck = [&](const StringDsc& text) {
        // Records the reason on the queue and fails the message with 4.7.1. It returns true so
        // that each caller can hand the result straight on as the method's own.
        _worker->_queue->signalError(text);
        email->failDelivery(ReportData::orvnDiag(kSenderIdTransient, text));
        return true;
    };
    // Address 0 means that no particular source IP is configured, so there is nothing to test
    // against the sender's published policy.
    if (source.address.address == 0) {
        String line(SSTR("Error: unable to check Sender-ID for queue "));
        line.append(_worker->queueName());
        line.append(SSTR(": no specific smtp-source-ip configured"));
        _worker->writeLog(line);
        static const CString text("Unable to check Sender-ID: no specific smtp-source-ip configured");
        return unableToCheck(text);
    }
    // This local reference is held until the method returns, since the synchronous wrapper below
    // is built on the resolver by reference.
    Ptr<Resolver> resolver = Resolver::getInstance();
    if (!resolver) {
        static const CString text("Unable to check Sender-ID: no resolver running");
        return unableToCheck(text);
    }
    dns::AsyncToSyncResolver sync(*resolver);
    if (_worker->_logResolution)
        sync.setTrace(_worker->_workerSink);
    SenderIdChecker checker(sync, source.hostName);
    if (settings.checkMfromOutbound.value) {
        String identity = email->getOriginator();
        // A bounce has an empty originator; the source's host name is then the identity to check.
        if (identity.isEmpty())
            identity = source.hostName;
        checkSourceId(SSTR("mfrom"), source.address, identity, checker, email);
        // checkSourceId() returns nothing; its verdict is read from the state of the message.
        if (email->failed())
            return true;
    }
    if (settings.checkPraOutbound.value) {
        String identity;
        try {
            identity = email->getPRA();
        } catch (const InterruptedException&) {
            // This handler must stay ahead of the general one, which would otherwise book an
            // interruption of the worker as a failed check of the message.
            throw;
        } catch (const Exception& e) {
            // The message could not be read, or not as sent.
            String text(SSTR("Unable to check Sender-ID: "));
            text.append(e.toString());
            return unableToCheck(text);
        }
        checkSourceId(SSTR("pra"), source.address, identity, checker, email);
        if (email->failed())
            return true;
    }
    return false;
}

// Pass leaves the message untouched, TempError fails it with 4.7.1 so that it can be tried again,
// and every other verdict fails it with 5.7.1. A failure is also signalled to the queue, with
// scope, address and identity.
void SmtpOutThread::DeliveryAgent::checkSourceId(const CString& scope, IpAddress address, const String& identity,
                                                 SenderIdChecker& checker, const Ptr<OutboundEmail>& email)
{
    Ptr<SenderIdAuthResult> result = checker.checkHost(scope, address, identity);
    SenderIdChecker::Result verdict = result->getSenderIdResult();
    // Logged before the verdict is acted on, so that a passed check leaves a line too.
    if (_worker->_logCommands) {
        String line(SSTR("Sender-ID "));
        line.append(scope).append(SSTR(" check (")).append(address.toString()).append(SSTR(", "));
        line.append(identity).append(SSTR("): ")).append(SenderIdChecker::resultName(verdict));
        // The qualified call bypasses any override in the derived class and gets the comment as it
        // was stored.
        String comment = result->AuthResult::getComment();
        if (!comment.isEmpty())
            line.append(SSTR("; ")).append(comment);
        _worker->writeWorkerLog(line);
    }
    if (verdict == SenderIdChecker::Pass)
        return;
    String event;
    if (verdict == SenderIdChecker::TempError) {
        // The report holds the status alone, both texts being empty; the details go into the
        // queue's event instead.
        email->failDelivery(ReportData(kSenderIdTransient, StringDsc(), StringDsc()));
        event.append(SSTR("TempError checking Sender-ID ")).append(scope).append(' ');
    } else {
        email->failDelivery(ReportData(kSenderIdPermanent, StringDsc(), StringDsc()));
        event.append(SSTR("Sender-ID ")).append(scope).append(SSTR(" check failed for "));
    }
    // Both branches end their text with a blank, so the address can follow directly.
    event.append(address.toString()).append(SSTR(", ")).append(identity);
    _worker->_queue->signalError(event);
}

void SmtpOutThread::DeliveryAgent::signalResolutionError(const StringDsc& text)
{
    // The queue gets the error in any case; the worker's log gets it only with connection logging
    // on, not with resolution logging.
    _worker->_queue->signalError(text);
    if (_worker->_logConnections)
        _worker->writeWorkerLog(text);
}

void SmtpOutThread::DeliveryAgent::signalConnectError(const IOException& failure, const SMTPHost& from,
                                                      const SMTPHost& to)
{
    _worker->_queue->signalError(between(failure.toString(), " while connecting from ", from, to));
    // No logging flag is tested here, because the called method decides by the cause of the
    // failure whether it is worth a line.
    _worker->logIfInterestingConnectError(failure, from, to);
}

void SmtpOutThread::DeliveryAgent::signalNonIOConnectError(const StringDsc& text, const SMTPHost& from,
                                                           const SMTPHost& to)
{
    String line = between(text, " while connecting from ", from, to);
    _worker->_queue->signalError(line);
    if (_worker->_logConnections)
        _worker->writeWorkerLog(line);
}

void SmtpOutThread::DeliveryAgent::signalError(const Exception& failure, const SMTPHost& from, const SMTPHost& to)
{
    // Goes to the queue only; unlike the connect errors, nothing is logged from here.
    _worker->_queue->signalError(between(failure.toString(), " while connected from ", from, to));
}

void SmtpOutThread::DeliveryAgent::signalMessageError(const StringDsc& text, const SMTPHost& from, const SMTPHost& to)
{
    _worker->_queue->signalError(between(text, " while connected from ", from, to));
    // The log line names the queue, which the event above does not need, as it is signalled on the
    // queue itself. It is written whatever the logging flags say.
    String line(SSTR("Error delivering message for "));
    line.append(_worker->queueName()).append(SSTR(" from ")).append(from.toString());
    line.append(SSTR(" to ")).append(to.toString()).append(SSTR(": ")).append(text);
    _worker->writeLog(line);
}

void SmtpOutThread::DeliveryAgent::signalRateLimitException(const RateLimitException& failure)
{
    // Uses the bare message and names no hosts, since none are passed in.
    _worker->_queue->signalError(failure.getMessage());
    if (_worker->_logConnections)
        _worker->writeWorkerLog(failure.getMessage());
}

void SmtpOutThread::DeliveryAgent::logDeliveryAttempt(const Ptr<OutboundEmail>& email)
{
    if (!_worker->_logCommands)
        return;
    String envelopeId = email->getEnvelopeId();
    // A message without an envelope ID gets no line, as there would be nothing to identify it by.
    if (envelopeId.isEmpty())
        return;
    String line(SSTR("attempting delivery of '"));
    line.append(envelopeId);
    line.append(SSTR("'"));
    _worker->writeWorkerLog(line);
}

void SmtpOutThread::DeliveryAgent::writeTransientQueueAcct(const ReportData& status)
{
    // Null hosts make the record leave out both the source and the destination address.
    writeTq(status, nullptr, nullptr);
}

void SmtpOutThread::DeliveryAgent::writeTransientQueueAcct(const ReportData& status, const SMTPHost& from,
                                                           const SMTPHost& to)
{
    writeTq(status, &from, &to);
}

// Shared by both overloads; from and to are either both null or both set, and are used only during
// this call.
void SmtpOutThread::DeliveryAgent::writeTq(const ReportData& status, const SMTPHost* from, const SMTPHost* to)
{
    // The callback builds the record as a tree and captures by reference, so it is valid only
    // while this method runs.
    acctout::writeCsv(
        [&] {
            // The leading "::" on the next call is required: the member functions of the same name
            // would otherwise hide the free function that writes the fields.
            Ptr<XmlTreeAccountingProcessor> p(new XmlTreeAccountingProcessor());
            ::writeTransientQueueAcct(*p, _worker->queueName(), _worker->_queue->getVirtualMta(), status, from, to);
            return p->getTree();
        },
        _worker->_config->getBounceCategoryPatterns());
}
