/*
 * Composes text notices and feeds them to the delivery queues. Construction opens a new spool
 * message, registers the recipients and writes the From and To headers; the caller then adds
 * further headers, an empty line and the body, and send() closes the file and queues the stored
 * recipients. notify() runs that whole sequence for one notice.
 */
#include "queue/NotificationEmail.h"

#include "lang/Exception.h"
#include "lang/StringObject.h"
#include "queue/Queues.h"
#include "spool/ov_spool.h"

namespace {

// The cast is unchecked, so address lists must hold StringObject entries.
const StringDsc& textOf(const Ptr<Object>& o)
{
    return static_cast<StringObject*>(o.get())->getString();
}

}  // namespace

String NotificationEmail::foldedTo(const Ptr<LinkedList>& recipients)
{
    String out("To: ");
    int column = 4;
    const int n = recipients->size();
    for (int i = 0; i < n; ++i) {
        const StringDsc& address = textOf(recipients->get(i));
        // With two addresses of 40 characters, the first moves column from 4 to 46, counting its
        // space and comma; 46 + 40 exceeds 75, so the second starts a new line. The space appended
        // next marks that line as a continuation of the header.
        if (column + address.length > 75) {
            out.append('\n');
            column = 0;
        }
        out.append(' ').append(address);
        column += address.length + 1;
        if (i + 1 < n) {
            out.append(',');
            column += 1;
        }
    }
    OV_ASSERT(column != 0);
    out.append('\n');
    return out;
}

NotificationEmail::NotificationEmail(Ptr<LinkedList> recipients, Ptr<const OvConfig> config)
    : _writer(nullptr), _config(config), _recipients(recipients)
{
    OV_ASSERT(_recipients->size() > 0);
    String from(_config->getNotifyFrom());
    if (from.isEmpty())
        from.append(SSTR("monitor@")).append(_config->getHostName());

    Ptr<Message> message = gSpool.newMessage(OvSpool::NoLimits);
    _writer.open(message);
    _writer.enableAddDate(SourceSettings::DATE_HEADER_YES, SourceSettings::DATE_HEADER_TIME_RECEPTION);
    _writer.setOriginator(from);
    const int n = _recipients->size();
    for (int i = 0; i < n; ++i) {
        Recipient* r = _writer.newRecipient();
        r->address = textOf(_recipients->get(i));
        r->notifyWhen = 0;
        r->setWasFiltered(Recipient::FilterBounce);
        r->setWasFiltered(Recipient::FilterFbl);
        // addRecipient() may throw; r is owned here and freed on both paths.
        try {
            _writer.addRecipient(r);
        } catch (...) {
            delete r;
            throw;
        }
        delete r;
    }
    String fromLine("From: ");
    fromLine.append(from);
    _writer.writeln(fromLine);
    // The folded header goes line by line through the writer.
    String to = foldedTo(_recipients);
    // Only text ended by "\n" is written, which relies on foldedTo() closing its last line.
    int start = 0;
    for (int i = 0; i < to.length; ++i) {
        if (to[i] == '\n') {
            _writer.writeln(to.substring(start, i));
            start = i + 1;
        }
    }
}

NotificationEmail::~NotificationEmail()
{
    // This runs after send() too. An exception leaving a destructor would end the process, so
    // failures are dropped.
    try {
        _writer.abort();
    } catch (...) {
    }
}

void NotificationEmail::write(const StringDsc& text)
{
    _writer.write(text);
}

void NotificationEmail::writeln(const StringDsc& text)
{
    _writer.writeln(text);
}

void NotificationEmail::send()
{
    // Must be set before close(); the recipients are queued only once close() has returned, so a
    // failed close queues nothing.
    _writer.setSyncOnClose(true);
    Ptr<SpoolFileWriter::RecipientList> stored = _writer.close(Ptr<AccountingProcessor>(), Ptr<RecipientVisitor>());
    Queues::enter(stored->list, _config, 0);
}

// ------------------------------------------------------ ConcreteEmailNotifier

Ptr<ConcreteEmailNotifier> ConcreteEmailNotifier::_instance;
Monitor ConcreteEmailNotifier::_instanceAccess;

Ptr<ConcreteEmailNotifier> ConcreteEmailNotifier::New()
{
    Monitor::Synchronizer sync(_instanceAccess);
    if (!_instance)
        _instance = new ConcreteEmailNotifier();
    return _instance;
}

void ConcreteEmailNotifier::notify(Ptr<LinkedList> addresses, const StringDsc& subject, const StringDsc& body)
{
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    if (!config)
        throw IllegalStateException(SSTR("no configuration in force"));
    Ptr<NotificationEmail> mail(new NotificationEmail(addresses, config));
    mail->write(SSTR("Subject: "));
    mail->writeln(subject);
    // The empty line ends the headers; without it the body would be read as header lines.
    mail->writeln(StringDsc());
    mail->writeln(body);
    mail->send();
}
