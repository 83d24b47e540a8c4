// The workers of the bounce and feedback-loop processors: they take the
// recipients of a processor queue one at a time, run the message through the
// processor's report filters, write what a filter recognises to the CSV
// accounting writers and forward what none recognises, or what a filter
// fails on, to the configured addresses.
#pragma once

#include <memory>
#include <string>

#include "acct/ReportMarks.h"
#include "bounce/EmailFilter.h"
#include "config/EmailFilterThreadConfig.h"
#include "config/OvConfig.h"
#include "config/QueueSettings.h"
#include "delivery/OutboundEmail.h"
#include "delivery/QueueReader.h"
#include "io/TraceSink.h"
#include "runtime/WorkerPool.h"
#include "spool/Recipient.h"
#include "util/LinkedList.h"
#include "xml/XmlNode.h"

class EmailFilterThread : public QueueWorker {
public:
    enum ForwardReason { ForwardError = 0, ForwardUnmatched = 1 };

    explicit EmailFilterThread(WorkerPool* pool);
    // The factory of both processor pools.
    static Ptr<Worker> New(WorkerPool* pool);

    // One thread and one file handle.
    Resources getMaxResources() const override;
    const Attributes* getAttributes() const override { return threadAttr(ThreadClass::EmailFilter); }
    String getState() const override;
    void work() override;
    void assignWork(Ptr<EmailQueue> queue, int flags, Ptr<Object const> extra) override;

    // One message with its one recipient.
    // The records of a recognised report are written out (and synced where
    // an output asks for it) before it returns; an IOException on the way
    // leaves the recipient queued for a later pass. Anything else thrown
    // while the report is handled makes it a failed report
    // (handleFilterError), which is then delivered normally.
    virtual void process(Ptr<OutboundEmail> email, const QueueSettings& settings);
    // Logs the failure, tells the queue and forwards the email to the
    // forward-errors-to addresses; a failure of the forwarding is logged.
    void handleFilterError(Ptr<OutboundEmail> email, const std::exception& failure);
    // IOException when the forwarded mail cannot be written.
    void forwardEmail(Ptr<Object> email, ForwardReason reason, const CString& text);

    // The log line of a recognised report.
    static String makeSummary(Ptr<XmlTree> tree);
    static void appendField(String& line, XmlNode* record, const CString& path, const CString& label);
    static void appendRecipient(String& line, XmlNode* perRcptStat);
    // A value of the summary line: as it is, or, with a blank, a double
    // quote, a backslash or a byte outside 0x21..0x7E, quoted by
    // String::appendQuoted.
    static void appendValue(String& line, const StringDsc& value);
    // The reader's next message; null also when the rate limit is reached.
    static Ptr<OutboundEmail> getEmail(QueueReader& reader, int maxRecipients);

    // Sets up the filters and settings of one processor as work() does;
    // for tests that call process() directly.
    void prepare(int type, Ptr<OvConfig const> config, Ptr<EmailQueue> queue);
    // The filter chain of the current assignment (EmailFilter objects).
    Ptr<LinkedList> getFilters() const { return _filters; }

private:
    void release();
    // The report whose records process wrote is consumed.
    void reportConsumed();

    Ptr<TraceSink> _logSink;
    Ptr<TraceSink> _processingSink;
    Ptr<EmailFilterThreadConfig> _settings;
    Recipient::FilterType _filterType;
    String _label;
    Ptr<OvConfig const> _config;
    Ptr<LinkedList> _filters;
    QueueAssignment _assignment;
    // The worker's report marks, held until its report is consumed, and
    // the report they were last begun for.
    std::unique_ptr<reportmarks::Journal> _marks;
    std::string _markedKey;
};
