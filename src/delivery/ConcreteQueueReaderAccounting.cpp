// The queue reader's accounting of each committed attempt, and bouncing the
// recipients that match a filter.
#include "acct/AccountingOutputs.h"
#include "acct/AccountingWriter.h"
#include "acct/BinaryAccountingWriter.h"
#include "acct/CsvRecordFormatter.h"
#include "acct/RepDlvRecordFormatter.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "delivery/ConcreteQueueReader.h"
#include "runtime/ov.h"
#include "util/HashMap.h"

namespace {

// The attempt's "delivery" record (nothing when no recipient has an
// outcome) in a new tree.
Ptr<XmlTree> deliveryTree(const ConcreteOutboundEmail& email)
{
    Ptr<XmlTreeAccountingProcessor> p(new XmlTreeAccountingProcessor());
    p->beginStruct(SSTR("acct"));
    email.writeNewAcct(*p);
    return p->getTree();
}

}  // namespace

void ConcreteQueueReader::writeAccounting()
{
    bool report = _email->isReport();
    bool failed = _email->failed();
    bool fullRepDlv = _config->getAcctWriteFullRepDlv();

    if (gBinAccWriters) {
        Monitor::Synchronizer sync(*gBinAccWriters);
        Ptr<LinkedList> writers = acctout::writersOf<BinaryAccountingWriter>(gBinAccWriters);
        bool msgDlv = !failed && (report ? fullRepDlv : _config->getAcctWriteMsgDlv());
        bool repDlv = !_email->generatesDsn() || !fullRepDlv;
        for (Ptr<ListIterator> it = writers->iterator(); it->hasNext();) {
            Ptr<BinaryAccountingWriter> writer(it->next());
            if (msgDlv)
                writer->write(*_email);
            if (repDlv) {
                RepDlvRecordFormatter records(deliveryTree(*_email), _emailConfig->getBinaryFileAcctHeaders());
                writer->write(records);
            }
        }
    }

    if (!report || _config->getAcctIncludesReports())
        acctout::writeCsv([this] { return deliveryTree(*_email); }, _config->getBounceCategoryPatterns());

    // The audit log reports and counts its own failures.
    if (Ptr<VevAuditLogWriter> audit = gVevAuditLog)
        audit->write(*_email);
}

int ConcreteQueueReader::bounceMatching(const RecipientFilter& filter, const ReportData& report,
                                        bool writeAccounting, bool generateReports)
{
    OV_ASSERT(_queue != 0);
    OV_ASSERT(_emailCommitted);
    stopReading();
    List2<Recipient> items;
    _queue->getAllMatching(items, filter);
    int count = items.ItemCount();
    try {
        bounceAll(items, report, nullptr, writeAccounting, generateReports);
    } catch (const Exception&) {
        if (_retryList.Count())
            _queue->putBackForRetry(_retryList);
        _queue->putBackForRetry(items);
        throw;
    }
    // A silent removal keeps the groups whose spool file failed for a retry:
    // they were not taken.
    return count - _retryList.ItemCount();
}
