/*
 * Runs the worker that empties a bounce or feedback-loop queue. work() takes the assignment, lets
 * prepare() choose the filters, settings and labels for the queue's type, then loops over the
 * reader: process() handles one message, the reader commits it, and reportConsumed() drops its
 * marks. process() stops at the first filter that returns a tree, writes that tree as CSV and
 * leaves the key in _markedKey, which links it to reportConsumed() and release(). The exception
 * type decides a message's fate: I/O trouble aborts the delivery, an interruption ends the
 * worker's run, and other standard exceptions count as a failed report.
 */
#include "bounce/EmailFilterThread.h"

#include "acct/AccountingOutputs.h"
#include "acct/ReportData.h"
#include "bounce/ArfEmailFilter.h"
#include "bounce/DsnEmailFilter.h"
#include "bounce/JmrpEmailFilter.h"
#include "bounce/QmailEmailFilter.h"
#include "config/MtaInfo.h"
#include "delivery/ConcreteOutboundEmail.h"
#include "delivery/ConcreteQueueReader.h"
#include "delivery/DeliveryThread.h"
#include "delivery/PipeDeliveryThread.h"
#include "io/FileHandle.h"
#include "io/LogFile.h"
#include "io/PrefixingTraceSink.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "net/Base64Encoder.h"
#include "queue/NotificationEmail.h"
#include "runtime/EmailQueue.h"
#include "runtime/ov_log.h"

namespace {

// 4.4.7, delivery time expired.
constexpr unsigned kExpired = 0x04040700u;
// Already carries the two leading hyphens of a delimiter line; the Content-Type header in
// forwardEmail() names the boundary without them, and the closing line adds two more at the end.
// The three spellings must change together.
constexpr const char* kBoundary = "--====boundary====";

}  // namespace

// Without a global log _logSink stays null, so each use tests it first. The filter type set here
// is just a start value, which prepare() replaces for each assignment.
EmailFilterThread::EmailFilterThread(WorkerPool* pool)
    : QueueWorker(String(SSTR("Email Filter")), pool),
      _logSink(gLog ? Ptr<TraceSink>(gLog->getTraceSink()) : Ptr<TraceSink>()),
      _filterType(Recipient::FilterBounce), _filters(new LinkedList())
{
}

Ptr<Worker> EmailFilterThread::New(WorkerPool* pool)
{
    return Ptr<Worker>(new EmailFilterThread(pool));
}

Resources EmailFilterThread::getMaxResources() const
{
    Resources r = Thread::getMaxResources();
    r += FileHandle::getMaxResources();
    return r;
}

void EmailFilterThread::assignWork(Ptr<EmailQueue> queue, int flags, Ptr<Object const>)
{
    // The assignment is stored before the signal, because work() reads it as soon as the thread
    // wakes.
    _assignment.set(queue, flags);
    signalWork();
}

String EmailFilterThread::getState() const
{
    return _assignment.state(SSTR("processing"));
}

Ptr<OutboundEmail> EmailFilterThread::getEmail(QueueReader& reader, int maxRecipients)
{
    return ::getEmail(reader, maxRecipients);
}

// process() relies on what is set here: _settings, _config, _filters, _filterType, _label and
// _processingSink. work() calls it inside its try block, so a failure halfway still ends in
// release().
void EmailFilterThread::prepare(int type, Ptr<OvConfig const> config, Ptr<EmailQueue> queue)
{
    _config = config;
    _assignment.setQueue(queue);
    // The list object lives as long as the worker and is refilled, so filters of an earlier
    // assignment must go first.
    _filters->clear();
    String prefix;
    if (type == QueueSettings::TYPE_BOUNCE_PROCESSOR) {
        _settings = config->getBounceProcessorConfig();
        Ptr<StringSet const> headers(_settings->getHeaderNames());
        // The order of the list is the order of the attempts: a report that the first filter
        // recognises never reaches the second.
        _filters->addLast(Ptr<Object>(new DsnEmailFilter(headers)));
        _filters->addLast(Ptr<Object>(new QmailEmailFilter(headers)));
        _filterType = Recipient::FilterBounce;
        _label = SSTR("bounce");
        prefix = SSTR("(bounce ");
    } else {
        if (type != QueueSettings::TYPE_FBL_PROCESSOR)
            AssertionError::raise("`settings.type == QueueSettings::FblProcessorQueue' false", __FILE__, __LINE__,
                                  "type=%d", type);
        _settings = config->getFblProcessorConfig();
        _filters->addLast(Ptr<Object>(new ArfEmailFilter(Ptr<StringSet const>(_settings->getHeaderNames()),
                                                         Ptr<StringSet const>(_settings->getReportFieldNames()))));
        _filters->addLast(Ptr<Object>(new JmrpEmailFilter(_settings->getHeaderNames(), _settings->getJmrpSender())));
        _filterType = Recipient::FilterFbl;
        _label = SSTR("feedback loop");
        prefix = SSTR("(fbl ");
    }
    // Worker 7 on a bounce queue gets the prefix "(bounce 7)", which tells the lines of parallel
    // workers apart.
    prefix.append(static_cast<int>(getId()));
    prefix.append(')');
    _processingSink = _logSink ? Ptr<TraceSink>(new PrefixingTraceSink(prefix, _logSink)) : Ptr<TraceSink>();
}

void EmailFilterThread::reportConsumed()
{
    // The key is empty unless process() wrote a report's records, so unmatched and failed messages
    // pass through here without effect.
    if (_markedKey.empty())
        return;
    reportmarks::gMarks.done(_markedKey);
    _markedKey.clear();
}

// Undoes prepare() and the assignment on both the normal and the failing way out of work(). The
// progress has to be saved before the journal is given back, since _marks is moved from there.
void EmailFilterThread::release()
{
    // A report written but not consumed keeps what it got written.
    if (!_markedKey.empty() && _marks)
        reportmarks::gMarks.remember(_markedKey, _marks->progress());
    _markedKey.clear();
    reportmarks::gMarks.give(std::move(_marks));
    _assignment.clear();
    _settings = nullptr;
    _config = nullptr;
    _filters->clear();
    _processingSink = nullptr;
}

void EmailFilterThread::work()
{
    int flags;
    Ptr<EmailQueue> queue = _assignment.get(flags);
    // A local copy: the flags of this assignment raise the log settings for this run and leave the
    // queue's own settings alone.
    QueueSettings settings = queue->getQueueSettings();
    if (flags & QueueFlagLogCommands) {
        settings.logConnections.set(true);
        settings.logMessages.set(true);
        settings.logCommands.set(true);
    }
    if (flags & QueueFlagLogData)
        settings.logData.set(true);
    if (flags & QueueFlagLogResolution)
        settings.logResolution.set(true);
    // Tested after the flags, so that data logging brings connection and message logging with it
    // whether the queue or a flag asked for it.
    if (settings.logData.value) {
        settings.logConnections.set(true);
        settings.logMessages.set(true);
    }
    // Declared outside the try block, so that the handler below can still close it.
    ConcreteQueueReader reader;
    try {
        prepare(settings.type.value, OvConfig::getCurrent(), queue);
        reader.open(queue, _config);
        while (Ptr<OutboundEmail> email = getEmail(reader, 1)) {
            try {
                process(email, settings);
            } catch (const InterruptedException&) {
                // An interrupted message is committed too, so that the reader settles it before
                // the exception ends the loop.
                reader.commit(email);
                reportConsumed();
                throw;
            }
            reader.commit(email);
            reportConsumed();
            // Checked after the commit, so that an interruption noticed here falls between two
            // messages.
            Thread::checkForInterruption();
        }
        // Once the reader has no more messages to give, the recipients that waited too long are
        // bounced, with a text such as "expired while waiting to be bounce processed".
        String text(SSTR("expired while waiting to be "));
        text.append(_label);
        text.append(SSTR(" processed"));
        reader.bounceExpired(ReportData::orvnDiag(kExpired, text), nullptr);
        reader.close();
    } catch (...) {
        // A second failure while closing is only logged; the throw at the end still passes on the
        // exception that brought us here.
        try {
            reader.close();
        } catch (const std::exception& e) {
            if (_logSink) {
                String line(SSTR("Error closing queue reader: "));
                line.append(exceptionText(e));
                _logSink->write(line);
            }
        }
        release();
        throw;
    }
    release();
}

void EmailFilterThread::process(Ptr<OutboundEmail> email, const QueueSettings& settings)
{
    // markFiltered() and reportMarkKey() are called on the concrete class, hence the cast.
    ConcreteOutboundEmail* concrete = dynamic_cast<ConcreteOutboundEmail*>(email.get());
    OV_ASSERT(concrete != nullptr);
    const bool logMessages = settings.logMessages.value && _processingSink;
    // Whether the recipient is already passed on for normal delivery.
    bool delivered = false;
    try {
        // Nothing is delivered here: the sender is used to get at the recipient's address for the
        // log line.
        SingleRcptSender rcpt(email);
        email->sendRecipients(rcpt);
        if (logMessages) {
            String line(SSTR("processing email to "));
            line.append(rcpt.getAddress());
            _processingSink->write(line);
        }
        Ptr<XmlTree> tree;
        bool failed = false;
        // A filter that fails does not end the search. The next one still gets its try, and if it
        // returns a tree the report is handled as recognised, although the error was already
        // reported.
        for (int i = 0; i < _filters->size() && !tree; ++i) {
            EmailFilter* filter = static_cast<EmailFilter*>(_filters->get(i).get());
            try {
                tree = filter->filter(Ptr<EmailContentSender>(email));
            } catch (const IOException&) {
                // Must stay ahead of the general handler, which would otherwise take a disk error
                // for an unreadable report and have the message delivered instead of kept for a
                // later pass.
                throw;
            } catch (const InterruptedException&) {
                throw;
            } catch (const std::exception& e) {
                // A ParseException, an Error, or anything else (memory
                // among it): the filter failed on this report.
                handleFilterError(email, e);
                failed = true;
            }
        }
        if (!tree) {
            if (logMessages)
                _processingSink->write(SSTR("not recognized"));
            // After a filter error the message has already gone to the error addresses, so it is
            // not sent to the unmatched addresses as well.
            if (!failed)
                forwardEmail(Ptr<Object>(email), ForwardUnmatched, CString());
            delivered = true;
            concrete->markFiltered(_filterType, true, Ptr<XmlTree>());
            return;
        }
        // Set from the configuration before the records are written. If writing then fails with
        // something other than an I/O error, the handler at the end sees whether normal delivery
        // still has to be arranged.
        delivered = _settings->getDeliverEmail();
        concrete->markFiltered(_filterType, delivered, tree);
        if (logMessages)
            _processingSink->write(makeSummary(tree));
        // The records are the report's only outcome: on disk before the
        // commit consumes it, or it stays. The marks let a start after a
        // crash write what is not yet there, and nothing twice.
        const std::string key = concrete->reportMarkKey();
        if (!_marks) {
            _marks = reportmarks::gMarks.take();
            if (_marks && _logSink) {
                Ptr<TraceSink> sink = _logSink;
                // The callback captures its own reference to the sink and not the worker, because
                // release() gives the journal back while the worker lives on.
                _marks->onFailure = [sink](const std::string& text) {
                    String line(SSTR("Error writing report marks: "));
                    line.append(StringDsc(text.c_str()));
                    sink->write(line);
                };
            }
        }
        // Progress remembered from an earlier failed attempt at the same report is handed in, so
        // this attempt continues from there. This has to come before the records are written.
        if (_marks)
            _marks->begin(key, reportmarks::gMarks.known(key));
        try {
            acctout::writeCsvOut(tree, _config->getBounceCategoryPatterns(), _marks.get());
        } catch (...) {
            // Saves how far the writing got before the handlers below sort out the exception; the
            // next attempt picks it up through known().
            if (_marks)
                reportmarks::gMarks.remember(key, _marks->progress());
            throw;
        }
        // Set only after all records are written. From here on reportConsumed() clears it after
        // the commit, or release() saves the progress if the commit fails.
        _markedKey = key;
    } catch (const InterruptedIOException& e) {
        // This handler comes before the one for IOException, because an interrupted read or write
        // must stop the worker. It is turned into the InterruptedException that work() treats as
        // the end of its loop.
        Ptr<EmailQueue> queue = _assignment.queue();
        if (queue)
            queue->signalError(e.toString());
        if (_logSink) {
            String line = _label.ucfirst();
            line.append(SSTR(" processing interrupted"));
            _logSink->write(line);
        }
        email->abortDelivery();
        throw InterruptedException(SSTR("InterruptedException"));
    } catch (const IOException& e) {
        // Not thrown on: the delivery is aborted, the queue and the log get the error, and work()
        // goes on with the next message.
        String text(SSTR("Error "));
        text.append(_label);
        text.append(SSTR(" processing email: "));
        text.append(e.toString());
        Ptr<EmailQueue> queue = _assignment.queue();
        if (queue)
            queue->signalError(text);
        if (_logSink)
            _logSink->write(text);
        email->abortDelivery();
    } catch (const InterruptedException&) {
        throw;
    } catch (const std::exception& e) {
        // Whatever else one report throws ends that report, not the
        // worker: a failed report, forwarded and delivered normally.
        handleFilterError(email, e);
        try {
            // A recipient already passed on is not marked a second time. If even the marking
            // fails, the delivery is aborted, as after an I/O error.
            if (!delivered)
                concrete->markFiltered(_filterType, true, Ptr<XmlTree>());
        } catch (const std::exception&) {
            email->abortDelivery();
        }
    }
}

void EmailFilterThread::handleFilterError(Ptr<OutboundEmail> email, const std::exception& failure)
{
    String text(SSTR("Error "));
    text.append(_label);
    text.append(SSTR(" processing email: "));
    // The same text goes to the queue, the log and the body of the forwarded mail.
    text.append(exceptionText(failure));
    Ptr<EmailQueue> queue = _assignment.queue();
    if (queue)
        queue->signalError(text);
    if (_logSink)
        _logSink->write(text);
    try {
        forwardEmail(Ptr<Object>(email), ForwardError, text);
    } catch (const InterruptedException&) {
        // An interruption still has to reach work(); other forwarding failures end in the log, so
        // that the report's own handling can go on.
        throw;
    } catch (const std::exception& e) {
        if (_logSink) {
            String line(SSTR("Error forwarding "));
            line.append(_label);
            line.append(SSTR(" processor error: "));
            line.append(exceptionText(e));
            _logSink->write(line);
        }
    }
}

void EmailFilterThread::forwardEmail(Ptr<Object> email, ForwardReason reason, const CString& text)
{
    Ptr<LinkedList> targets =
        reason == ForwardError ? _settings->getErrorAddresses() : _settings->getUnmatchedAddresses();
    // No configured address means that nothing is forwarded, which is not an error.
    if (!targets || targets->size() == 0)
        return;
    EmailContentSender* content = dynamic_cast<EmailContentSender*>(email.get());
    OV_ASSERT(content != nullptr);
    // The mail is built line by line and send() comes last, so an exception while the content is
    // copied leaves the method before anything is sent.
    Ptr<NotificationEmail> mail(new NotificationEmail(targets, _config));
    String subject(SSTR("Subject: Oravane "));
    subject.append(_label);
    subject.append(SSTR(" processor "));
    subject.append(reason == ForwardError ? SSTR("error") : SSTR("unmatched message"));
    subject.append(SSTR(" ("));
    subject.append(gOvVersionText);
    subject.append(SSTR(", "));
    subject.append(getSvnRevision());
    subject.append(')');
    mail->writeln(subject);
    mail->writeln(SSTR("MIME-Version: 1.0"));
    mail->writeln(SSTR("Content-Type: multipart/mixed; boundary=\"====boundary====\""));
    // The empty line ends the mail's headers; the later ones do the same for the headers of each
    // part.
    mail->writeln(StringDsc());
    mail->writeln(StringDsc(kBoundary));
    mail->writeln(SSTR("Content-Type: text/plain; charset=\"us-ascii\""));
    mail->writeln(StringDsc());
    String intro(SSTR("Oravane's "));
    intro.append(_label);
    intro.append(SSTR(" processor on "));
    intro.append(_config->getHostName());
    mail->writeln(intro);
    if (reason == ForwardError) {
        mail->writeln(SSTR("ran into the error"));
        mail->writeln(StringDsc());
        mail->writeln(text);
        mail->writeln(StringDsc());
        mail->writeln(SSTR("while parsing the attached message."));
    } else {
        mail->writeln(SSTR("could not recognize the attached message."));
    }
    mail->writeln(StringDsc());
    mail->writeln(StringDsc(kBoundary));
    mail->writeln(SSTR("Content-Type: text/plain; charset=\"us-ascii\""));
    mail->writeln(SSTR("Content-Disposition: attachment; filename=\"email.txt\""));
    mail->writeln(SSTR("Content-Transfer-Encoding: base64"));
    mail->writeln(StringDsc());
    // In base64 no line of the attached message can look like the boundary, since the alphabet has
    // no hyphen. The encoder must be flushed before the closing delimiter, or the last bytes it
    // holds would be missing from the attachment.
    Base64Encoder encoder(*mail);
    content->sendContent(encoder);
    encoder.flush();
    mail->writeln(SSTR("--====boundary====--"));
    mail->send();
}

// ---- the summary line

void EmailFilterThread::appendValue(String& line, const StringDsc& value)
{
    // Text from the report never closes a quote or starts a field of its
    // own: a value with a blank, a quote, a backslash or a byte outside
    // 0x21..0x7E goes through the log's quoting.
    for (int i = 0; i < value.length; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c <= 0x20 || c > 0x7E || c == '"' || c == '\\') {
            line.appendQuoted(value);
            return;
        }
    }
    line.append(value);
}

void EmailFilterThread::appendField(String& line, XmlNode* record, const CString& path, const CString& label)
{
    // A record without this node gets no field at all, while an empty node still shows its label
    // and colon.
    XmlNode* node = record->findPath(path);
    if (!node)
        return;
    if (!line.isEmpty())
        line.append(' ');
    line.append(label);
    line.append(':');
    appendValue(line, node->getData());
}

void EmailFilterThread::appendRecipient(String& line, XmlNode* perRcptStat)
{
    line.append(SSTR(" r:"));
    appendValue(line, perRcptStat->findPathData(SSTR("r")));
    line.append(':');
    String status = perRcptStat->findPathData(SSTR("status"));
    // Only the code itself is shown: "5.1.1 (bad mailbox)" is cut at the first blank to "5.1.1".
    int blank = status.indexOf(' ');
    appendValue(line, blank < 0 ? StringDsc(status) : status.substring(0, blank));
}

// A record with format "x", reporting MTA "mx1" and one recipient "u" with status 5.1.1 gives "x:
// mta:mx1 r:u:5.1.1". findChild() takes the previous child and returns the next one of that name,
// so the loops keep the order of the tree.
String EmailFilterThread::makeSummary(Ptr<XmlTree> tree)
{
    String line;
    XmlNode* root = tree->getRoot();
    for (XmlNode* dsn = root->findChild(SSTR("dsn"), nullptr); dsn; dsn = root->findChild(SSTR("dsn"), dsn)) {
        line.append(dsn->findPathData(SSTR("format")));
        line.append(':');
        appendField(line, dsn, SSTR("repMta"), SSTR("mta"));
        appendField(line, dsn, SSTR("envId"), SSTR("envId"));
        appendField(line, dsn, SSTR("orig"), SSTR("from"));
        for (XmlNode* r = dsn->findChild(SSTR("perRcptStat"), nullptr); r; r = dsn->findChild(SSTR("perRcptStat"), r))
            appendRecipient(line, r);
    }
    for (XmlNode* fbl = root->findChild(SSTR("fbl"), nullptr); fbl; fbl = root->findChild(SSTR("fbl"), fbl)) {
        line.append(fbl->findPathData(SSTR("format")));
        line.append(':');
        appendField(line, fbl, SSTR("reportingMta"), SSTR("mta"));
        appendField(line, fbl, SSTR("userAgent"), SSTR("userAgent"));
        appendField(line, fbl, SSTR("envId"), SSTR("envId"));
        appendField(line, fbl, SSTR("orig"), SSTR("from"));
        for (XmlNode* r = fbl->findChild(SSTR("rcpt"), nullptr); r; r = fbl->findChild(SSTR("rcpt"), r)) {
            line.append(SSTR(" r:"));
            appendValue(line, r->getData());
        }
        appendField(line, fbl, SSTR("sourceIp"), SSTR("ip"));
    }
    return line;
}
