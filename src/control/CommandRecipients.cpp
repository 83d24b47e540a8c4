// The recipient commands: listQueue and delete.
#include "acct/ReportData.h"
#include "config/OvConfig.h"
#include "control/CommandThread.h"
#include "control/XmlRecipientLister.h"
#include "delivery/ConcreteQueueReader.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/RecipientFilter.h"

namespace {

// 5.0.0, the status of a recipient deleted by the operator.
constexpr unsigned kDeleted = 0x05000000u;

// Lists one queue; a spool read error fails the listing, after the
// recipients listed before it.
bool listOne(XmlRecipientLister& lister, const Ptr<ConcreteEmailQueue>& queue)
{
    // Shared by both ways of listing, so a queue is listed alike whether or not it was paused
    // first.
    lister.setQueueName(queue->getQueueName());
    lister.listQueue(*queue);
    // False tells the caller to stop walking the queues, as the visitor's contract has it.
    return lister.listMore();
}

}  // namespace

// With "pause" the queues go through the common pausing walk. Without it they are read as they
// stand, and those the lister counted as busy are reported in the message. The result stays null
// with "pause" and when no queue was busy.
Ptr<StringObject> CommandThread::doListQueue(OutputStream& out, const ArgList& args)
{
    class ListingVisitor : public QueueVisitor {
    public:
        explicit ListingVisitor(XmlRecipientLister& lister) : _lister(lister) {}
        bool visit(Ptr<ConcreteEmailQueue> queue) override { return listOne(_lister, queue); }

    private:
        XmlRecipientLister& _lister;
    };

    XmlRecipientLister lister(out, args);
    ListingVisitor visitor(lister);
    Ptr<StringObject> result;
    // Only the presence of the argument counts here; its value is not looked at.
    if (args.find(SSTR("pause"))) {
        pauseAndVisitMatchingQueues(args, visitor);
    } else {
        Ptr<LinkedList> queues = listExistingQueues(args);
        // The loop condition asks listMore() before each queue, so the result of visit() need not
        // be checked.
        for (Ptr<ListIterator> it = queues->iterator(); it->hasNext() && lister.listMore();)
            visitor.visit(Ptr<ConcreteEmailQueue>(it->next()));
        // Two busy queues give "2 queues busy while listing; ..." and message() adds the full
        // stop.
        if (lister.getBusyQueueCount() > 0) {
            String text = pl(lister.getBusyQueueCount(), SSTR("queue"));
            text.append(" busy while listing; consider using the --pause option");
            result = message(text);
        }
    }
    return result;
}

Ptr<StringObject> CommandThread::cmdListQueue(const ArgList& args)
{
    return doListQueue(output(), args);
}

Ptr<StringObject> CommandThread::cmdDelete(const ArgList& args)
{
    // One visitor serves the whole walk, so its counts add up over the queues and its reader is
    // opened and closed anew for each.
    class DeletingVisitor : public QueueVisitor {
    public:
        explicit DeletingVisitor(const ArgList& args)
            : _filter(args), _accounting(args.find(SSTR("accounting")) != nullptr),
              _dsn(args.find(SSTR("dsn")) != nullptr)
        {
        }

        bool visit(Ptr<ConcreteEmailQueue> queue) override
        {
            // Counted before anything is matched, so a queue without a matching recipient is part
            // of the total too.
            ++visited;
            Ptr<OvConfig const> config = OvConfig::getCurrent();
            _reader.quietOpen(Ptr<EmailQueue>(queue.get()), config);
            ReportData status = ReportData::orvnDiag(kDeleted, SSTR("deleted by administrator"));
            try {
                deleted += _reader.bounceMatching(_filter, status, _accounting, _dsn);
            } catch (...) {
                // The reader outlives this visit, so it is closed on failure as well before the
                // exception goes on to the walk.
                _reader.close();
                throw;
            }
            _reader.close();
            return true;
        }

        int visited = 0;
        int deleted = 0;

    private:
        RecipientFilter _filter;
        bool _accounting;
        bool _dsn;
        ConcreteQueueReader _reader;
    };

    queueArgument(args);  // checked before anything is logged
    String description = describeMatchingMsgs(args);
    DeletingVisitor visitor(args);
    String line("Deleting ");
    line.append(description);
    logLine(line);
    // An exception from the walk skips the "Done deleting" line and the totals; the reply is then
    // the failure text.
    pauseAndVisitMatchingQueues(args, visitor);
    String deleted = pl(visitor.deleted, SSTR("recipient"));
    line = "Done deleting ";
    line.append(description).append(": ").append(deleted);
    logLine(line);
    // Three recipients in one queue give "3 recipients in 1 queue deleted."
    String text(deleted);
    text.append(" in ").append(pl(visitor.visited, SSTR("queue"))).append(" deleted");
    return message(text);
}
