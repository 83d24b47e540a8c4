// The attempt, its recipients and outcomes, its end and its accounting.
#include "delivery/ConcreteOutboundEmail.h"

#include "acct/BinaryRecords.h"
#include "acct/ReportMarks.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "io/BinaryWriter.h"
#include "lang/Exception.h"
#include "spool/AcctHeaderFilter.h"
#include "spool/SpoolFileReader.h"

namespace {

using binrec::bytesFieldLength;
using binrec::writeBytesField;

// Fields of the binary delivery record.
constexpr unsigned char FieldEnvId = 19;
constexpr unsigned char FieldOriginator = 16;
constexpr unsigned char FieldSource = 20;
constexpr unsigned char FieldVmta = 21;
constexpr unsigned char FieldJobId = 23;
constexpr unsigned char FieldTimeLogged = 80;
constexpr unsigned char FieldEntryTime = 82;

StringDsc textOf(const Ptr<StringObject>& s)
{
    // A null pointer becomes an empty text, so callers need no check of their own.
    return s ? StringDsc(s->getString()) : StringDsc();
}

// A recipient of the attempt as a deliverer sees it.
class NormalR : public OriginalOutboundEmail::Rcpt {
public:
    NormalR(Recipient* r, const Ptr<StringObject>& originator) : _r(r), _originator(originator) {}

    const StringDsc& getAddress() const override { return _r->address; }
    const StringDsc& getOriginalRecipient() const override { return _r->origRecipient; }
    int getNotifyWhen() const override { return static_cast<int>(_r->notifyWhen); }
    ReportActions getReportAction() const override
    {
        checkReport();
        return _r->reportAction();
    }
    const ReportData& getReportData() const override
    {
        checkReport();
        return _r->reportData();
    }
    String getReportRecipient() const override
    {
        checkReport();
        // A report without a recipient of its own goes to the message's originator; that is an
        // empty string when there is no originator.
        if (!_r->reportRecipient().isEmpty())
            return _r->reportRecipient();
        return String(textOf(_originator));
    }

private:
    void checkReport() const
    {
        if (!_r->isReport)
            throw IllegalStateException(SSTR("getReportAction called for non-report recipient"));
    }

    Recipient* _r;
    // A reference to the email object's own pointer, not a copy: a view must not be used after
    // that object is reset or destroyed.
    const Ptr<StringObject>& _originator;
};

// Captures the headers when the content was never written.
class DummyOutputStream : public OutputStream {
public:
    void write(const StringDsc&) override {}
    void flush() override {}
};

}  // namespace

ConcreteOutboundEmail::ConcreteOutboundEmail(SpoolFileReader* reader)
    : _rcpt(nullptr), _singleRecipient(false), _message(nullptr), _reader(reader), _acctHeaderFilter(nullptr),
      _noDeliveryRecord(false), _unsignedLogged(false)
{
}

ConcreteOutboundEmail::~ConcreteOutboundEmail()
{
    // A destructor must not let an exception escape, so a failing reset() ends in die(). The
    // reader is deleted last because reset() still closes it.
    try {
        reset();
    } catch (const std::exception& e) {
        die(e);
    }
    delete _reader;
}

void ConcreteOutboundEmail::begin(Ptr<Config const> config, const Ptr<VirtualMta const>& vmta, int n,
                                  List<Recipient>& rcpts, bool generatesDsn)
{
    // Drops whatever an earlier attempt left, so one object can serve many attempts. The settings
    // below must follow it, since it clears nearly all of them.
    reset();
    _traceSink = config->getTraceSink();
    _rcpt = _delivery.begin(rcpts, n, generatesDsn);
    // Taken once at the start: it stays true or false for the whole attempt, however many
    // recipients are handled later. reportMarkKey() and markFiltered() depend on it.
    _singleRecipient = _delivery.unsentCount() == 1;
    Message* m = _rcpt->message.get();
    // The message is kept as a raw pointer, so this object takes its own reference; reset() gives
    // it back. It is taken before _message is set, so reset() never releases a reference that was
    // not obtained.
    m->incReference();
    _message = m;
    _config = config;
    _originator = _rcpt->getOriginator();
    _envid = _rcpt->getVariable(SSTR("*envid"));
    _vmta = vmta;
    // A message with verp set must be attempted for one recipient at a time.
    OV_ASSERT_MSG(!_message->verp || _singleRecipient, "verp=%u, unsentRcptsCount=%u, isReport=%d",
                  static_cast<unsigned>(_message->verp), static_cast<unsigned>(_delivery.unsentCount()),
                  static_cast<int>(_rcpt->isReport));
}

void ConcreteOutboundEmail::reset()
{
    _rcpt = nullptr;
    if (_message) {
        Message* m = _message;
        // Cleared before the reference is dropped, so _message never points to a message this
        // object no longer holds.
        _message = nullptr;
        m->decReference();
    }
    _vmta = nullptr;
    _delivery.reset();
    // Sync is switched off before the close, so a reader still open here closes without it.
    // store() and finish() therefore set the option from the configuration each time they run.
    _reader->setSyncOnClose(false);
    _reader->close();
    _originator = nullptr;
    _envid = nullptr;
    _config = nullptr;
    delete _acctHeaderFilter;
    _acctHeaderFilter = nullptr;
    _receivedHeader = String();
    _deliveryDate = String();
    _headersToRemove = nullptr;
    _headersToAdd = nullptr;
    _sinkAcctInfo = nullptr;
    _noDeliveryRecord = false;
    _unsignedLogged = false;
}

void ConcreteOutboundEmail::store()
{
    OV_ASSERT(_message != 0);
    _reader->setSyncOnClose(_config->syncMsgUpdate());
    _delivery.store(*_reader);
}

void ConcreteOutboundEmail::finish(List<Recipient>& retry, List<Recipient>& deleted, List<Recipient>& added)
{
    OV_ASSERT(_message != 0);
    _reader->setSyncOnClose(_config->syncMsgUpdate());
    // A failure to update the spool file does not reach the caller: it goes to the trace sink, if
    // there is one, and the attempt is still closed and reset below. The three lists are then
    // whatever _delivery.finish() had made of them.
    try {
        _delivery.finish(*_reader, retry, deleted, added);
    } catch (const IOException& e) {
        String line(SSTR("Error updating spool file: "));
        line.append(e.toString());
        if (_traceSink) {
            _traceSink->write(line);
            const String& name = _message->spoolFile.fileName;
            // Writes nothing for a count of zero. With n = 2 and the first pair of texts the line
            // reads "2 recipient(s) of", the spool file's name, then "kept for a later attempt"
            // and the reason.
            auto count = [&](int n, const StringDsc& what, const StringDsc& why) {
                if (n <= 0)
                    return;
                String text;
                text.append(n).append(what).append(name).append(why);
                _traceSink->write(text);
            };
            count(_delivery.keptForLater(), SSTR(" recipient(s) of "),
                  SSTR(" kept for a later attempt: the records reporting on them could not be added"));
            count(_delivery.heldUnrecorded(), SSTR(" success report(s) for "),
                  SSTR(" held in memory only: their records could not be added"));
        }
    }
    if (_reader->isOpen()) {
        _reader->setSyncOnClose(_config->syncMsgUpdate());
        _reader->close();
    }
    reset();
}

std::string ConcreteOutboundEmail::reportMarkKey() const
{
    OV_ASSERT(_singleRecipient);
    // The key combines spool file name, recipient offset and receipt time. It names the one
    // recipient in _rcpt, which is why the attempt must have exactly one.
    return reportmarks::reportKey(_message->spoolFile.fileName, _rcpt->offset, _message->receiptTimestamp);
}

void ConcreteOutboundEmail::markFiltered(Recipient::FilterType type, bool forward, Ptr<XmlTree> result)
{
    OV_ASSERT(_singleRecipient);
    // Suppresses the delivery records: the binary one altogether, the other one unless the
    // delivery failed.
    _noDeliveryRecord = true;
    // The recipient counts as delivered in either case. When the message is forwarded no success
    // is reported, since the copy made below carries the delivery on.
    setDeliveryType(ReportActionDelivered, ReportData(ReportData::StatusSuccess, StringDsc(), StringDsc()), !forward);
    if (forward) {
        // The copy belongs to this method until addRecipient() returns; if either call throws, it
        // is deleted here and the exception passed on.
        Recipient* copy = _rcpt->clone();
        try {
            copy->setWasFiltered(type);
            _delivery.addRecipient(copy);
        } catch (...) {
            delete copy;
            throw;
        }
    }
    if (!result)
        return;
    XmlNode* root = result->getRoot();
    for (const char* kind : {"dsn", "fbl"}) {
        // True for "dsn" and false for "fbl", so the original address is added to the former
        // alone.
        bool withOrig = kind[0] == 'd';
        for (XmlNode* n = root->findChild(StringDsc(kind), nullptr); n; n = n->nextSame()) {
            // A new tree is built for each node because its children are moved out of it, not
            // copied.
            XmlTreeAccountingProcessor p;
            p.beginStruct(SSTR("acct"));
            p.procTimet(SSTR("timeLogged"), BinaryTime::now());
            if (withOrig)
                p.procString(SSTR("orig"), _rcpt->address);
            _message->writeSourceNewAcct(p);
            p.endStruct(SSTR("acct"));
            Ptr<XmlTree> extra = p.getTree();
            XmlNode* from = extra->getRoot();
            // Asks for the first child every time. The loop advances because adopt() takes that
            // child away from the temporary root, and ends when none is left.
            while (XmlNode* child = from->nextChild(nullptr))
                n->adopt(child);
        }
    }
}

// ---- envelope and recipients

String ConcreteOutboundEmail::getOriginator()
{
    return String(textOf(_originator));
}

int ConcreteOutboundEmail::getBodyType()
{
    return _message->bodyType;
}

int ConcreteOutboundEmail::getReturnType()
{
    return _message->returnType;
}

String ConcreteOutboundEmail::getEnvelopeId()
{
    return String(textOf(_envid));
}

String ConcreteOutboundEmail::getReceivedFromMta()
{
    return _message->mtaName;
}

String ConcreteOutboundEmail::getArrivalDate()
{
    return _message->arrivalDate;
}

void ConcreteOutboundEmail::sendRecipients(RcptSender& sender)
{
    // The view lives for one call of the sender, so a sender must not keep a pointer to it. The
    // loop ends when _delivery returns null.
    while (Recipient* r = _delivery.nextUnsentRecipient()) {
        NormalR view(r, _originator);
        sender.sendRecipient(view);
    }
}

void ConcreteOutboundEmail::ackNextRecipient()
{
    _delivery.ackNextRecipient();
}

void ConcreteOutboundEmail::nakNextRecipient(const ReportData& status)
{
    _delivery.failNextRecipient(status);
}

void ConcreteOutboundEmail::failDelivery(const ReportData& status)
{
    _delivery.failDelivery(status);
}

void ConcreteOutboundEmail::abortDelivery()
{
    _delivery.abortDelivery();
}

void ConcreteOutboundEmail::setDeliveryType(ReportActions action, const ReportData& status, bool reportSuccess)
{
    _delivery.setDeliveryType(action, status, reportSuccess);
}

bool ConcreteOutboundEmail::failed()
{
    return _delivery.failed();
}

void ConcreteOutboundEmail::setSinkAcctInfo(Ptr<ExtraAcctInfo> info)
{
    _sinkAcctInfo = info;
}

int ConcreteOutboundEmail::getSuccRcptsCount()
{
    return _delivery.succCount();
}

// ---- accounting

bool ConcreteOutboundEmail::hasBinaryRecord() const
{
    // A binary record needs at least one success in a delivery that did not fail. getAcctLength()
    // and writeAcct() both use this test, so a length of 0 goes with nothing written.
    return !_delivery.allUnsentOrAborted() && !_delivery.failed() && _delivery.succCount() > 0
        && !_noDeliveryRecord;
}

unsigned char ConcreteOutboundEmail::binaryRecordType() const
{
    return isReport() ? binrec::RecRepDlv : binrec::RecMsgDlv;
}

int ConcreteOutboundEmail::binaryFieldsLength() const
{
    // Adds up the size of what writeAcct() puts inside the record, under the same conditions. A
    // field added to, or dropped from, one of the two must be changed in the other too, or the
    // length in the record's header no longer matches its content.
    unsigned n = BinaryWriter::fieldLength(FieldTimeLogged, 4) + BinaryWriter::fieldLength(FieldEntryTime, 4);
    n += bytesFieldLength(FieldEnvId, textOf(_envid));
    n += bytesFieldLength(FieldOriginator, textOf(_originator));
    n += static_cast<unsigned>(_delivery.getAcctLength());
    n += BinaryWriter::fieldLength(FieldSource, static_cast<unsigned>(_message->getSourceAcctLength()));
    if (_vmta)
        n += bytesFieldLength(FieldVmta, textOf(_vmta->getName()));
    Ptr<StringObject> jobId = _rcpt->getVariable(SSTR("*jobid"));
    // An empty job id is treated like a missing one, here and in writeAcct().
    if (jobId && jobId->length() > 0)
        n += bytesFieldLength(FieldJobId, jobId->getString());
    if (_acctHeaderFilter)
        n += static_cast<unsigned>(_acctHeaderFilter->getAcctLength());
    if (_sinkAcctInfo)
        n += static_cast<unsigned>(_sinkAcctInfo->getAcctLength());
    return static_cast<int>(n);
}

int ConcreteOutboundEmail::getAcctLength() const
{
    if (!hasBinaryRecord())
        return 0;
    int fields = binaryFieldsLength();
    // Unlike binaryFieldsLength(), this includes the record's own header, so it is the full size
    // to allow for.
    return static_cast<int>(BinaryWriter::fieldLength(binaryRecordType(), static_cast<unsigned>(fields)));
}

void ConcreteOutboundEmail::writeAcct(BinaryWriter& w) const
{
    if (!hasBinaryRecord())
        return;
    // The header carries the length and comes first, so the sizes are computed before any field is
    // written. The object must not change between a call of getAcctLength() and this one, or the
    // two results may differ.
    w.writeHeader(binaryRecordType(), static_cast<unsigned>(binaryFieldsLength()));
    w.writeHeader(FieldTimeLogged, 4);
    w.writeTimet(BinaryTime::now());
    w.writeHeader(FieldEntryTime, 4);
    w.writeTimet(_message->entryTime);
    writeBytesField(w, FieldEnvId, textOf(_envid));
    writeBytesField(w, FieldOriginator, textOf(_originator));
    _delivery.writeAcct(w);
    w.writeHeader(FieldSource, static_cast<unsigned>(_message->getSourceAcctLength()));
    _message->writeSourceAcct(w);
    if (_vmta)
        writeBytesField(w, FieldVmta, textOf(_vmta->getName()));
    Ptr<StringObject> jobId = _rcpt->getVariable(SSTR("*jobid"));
    if (jobId && jobId->length() > 0)
        writeBytesField(w, FieldJobId, jobId->getString());
    if (_acctHeaderFilter)
        _acctHeaderFilter->writeAcct(w);
    if (_sinkAcctInfo)
        _sinkAcctInfo->writeAcct(w);
}

void ConcreteOutboundEmail::writeNewAcct(AccountingProcessor& p) const
{
    if (_delivery.allUnsentOrAborted())
        return;
    // A filtered message gets no delivery element unless its delivery failed; the failure is then
    // still recorded.
    if (_noDeliveryRecord && !_delivery.failed())
        return;
    if (!isReport() && !_acctHeaderFilter && _config && _config->getAcctHeaders()->size() > 0) {
        // The content was never written: run it once to capture the headers.
        // Nothing is sent, so nothing is said of its signatures.
        DummyOutputStream none;
        // The method is const, but running the content changes members, hence the cast. The flag
        // is set before the run and stays set until reset(). All this precedes beginStruct(), so
        // an exception from the run leaves no half-written element in the processor.
        ConcreteOutboundEmail* self = const_cast<ConcreteOutboundEmail*>(this);
        self->_unsignedLogged = true;
        self->sendContent(none);
    }
    p.beginStruct(SSTR("delivery"));
    p.procTimet(SSTR("timeLogged"), BinaryTime::now());
    if (_vmta)
        p.procString(SSTR("vmta"), textOf(_vmta->getName()));
    _rcpt->writePerDeliveryNewAcct(p);
    _delivery.writeNewAcct(p);
    // Tested again, since the filter is still null when no accounting headers are configured.
    if (!isReport() && _acctHeaderFilter)
        _acctHeaderFilter->writeNewAcct(p);
    if (_sinkAcctInfo)
        _sinkAcctInfo->writeNewAcct(p);
    p.endStruct(SSTR("delivery"));
}
