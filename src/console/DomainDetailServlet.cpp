/*
 * Builds the detail page for the domains matching a pattern, with XML as the step between data and
 * HTML. serializeData reads the queues and writes one data element holding the per-queue
 * statistics, the totals and the merged error events. serviceHtml hands it to
 * pagedata::sendRequestPage together with writePage, whose three section writers read the values
 * back by path. The element names are therefore a contract between the two halves: renaming one in
 * serializeData leaves the matching table cell or loop without its data.
 */
#include "console/DomainDetailServlet.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/DomainPattern.h"
#include "config/EmailAddress.h"
#include "config/XmlSerializer.h"
#include "console/PageData.h"
#include "control/CommandThread.h"
#include "io/LogFile.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/Queues.h"
#include "xml/Xml.h"
#include "xml/XmlNode.h"

namespace {

// The part of a queue name after its first "/"; "(default)" for a queue
// without virtual MTA.
String getVmta(const StringDsc& queueName)
{
    String domain;
    String vmta;
    CommandThread::parseQueueName(domain, vmta, queueName);
    return vmta.isEmpty() ? String("(default)") : vmta;
}

// The queue's share of the domain's total recipients in whole percent,
// truncated.
String getPctRcpts(XmlNode* queue, int64_t total)
{
    int64_t part = pagedata::readDecimal(queue->findChild(SSTR("rcp"), nullptr));
    String text;
    text.append(static_cast<long long>(pagedata::percentOf(part, total)));
    return text;
}

// A link to the detail page of the queue named at path below node, whose
// text is the queue's virtual MTA.
String queueLink(XmlNode* node, const CString& path, const char* anchor)
{
    // The name serves twice: whole, as the link's query value, and reduced to its virtual MTA, as
    // the visible text. The anchor is either empty or a fragment such as "#events" and has to
    // follow the query.
    String name = node->findPathData(path);
    String link("<a href=\"queueDetail?queue=");
    link.append(Xml::encode(name)).append(anchor).append("\">");
    link.append(Xml::encode(getVmta(name))).append("</a>");
    return link;
}

void writeSummary(ServletOutputStream& out, XmlNode* root)
{
    static const pagedata::Field fields[] = {
        {"name", "data.name", true},
        {"recipients", "data.rcp", false},
        {"kbytes", "data.kb", false},
        {"active connections", "data.conn", false},
    };
    pagedata::writeFieldTable(out, "Domain Detail", fields, root);
}

void writeQueues(ServletOutputStream& out, XmlNode* root)
{
    pagedata::startDataTable(out, "Queues", 7);
    out.println(SSTR("<tr><th class=\"l\">vmta</th><th>recipients</th><th>kbytes</th><th>connections</th>"
                     "<th class=\"l\">paused</th><th class=\"l\">mode</th><th>% recipients</th></tr>"));
    // The divisor for the percentage column is the domain total that serializeData sums over the
    // same queues, read once for all rows.
    int64_t total = pagedata::readDecimal(root->findPath(SSTR("data.rcp")));
    for (XmlNode* q = root->findPath(SSTR("data.queue")); q; q = q->nextSame()) {
        String line("<tr><td class=\"l\">");
        line.append(queueLink(q, SSTR("name"), "")).append("</td><td>");
        line.append(WebuiServlet::cell(q, SSTR("rcp"))).append("</td><td>");
        line.append(WebuiServlet::cell(q, SSTR("kb"))).append("</td><td>");
        line.append(WebuiServlet::cell(q, SSTR("conn"))).append("</td><td class=\"l\">");
        line.append(WebuiServlet::cell(q, SSTR("paused"), true)).append("</td><td class=\"l\">");
        line.append(WebuiServlet::cell(q, SSTR("mode"), true)).append("</td><td>");
        line.append(getPctRcpts(q, total)).append("%</td></tr>");
        out.println(line);
    }
    out.println(SSTR("</table>"));
}

void writeErrors(ServletOutputStream& out, XmlNode* root)
{
    pagedata::startDataTable(out, "Last Errors", 3);
    out.println(SSTR("<tr><th class=\"l\">vmta</th><th class=\"l\" width=\"25%\">time</th>"
                     "<th class=\"l\">error</th></tr>"));
    // The rows keep the document's order, so the sorting done in serializeData decides what
    // appears first.
    for (XmlNode* e = root->findPath(SSTR("data.event")); e; e = e->nextSame()) {
        String line("<tr><td class=\"l\">");
        line.append(queueLink(e, SSTR("queue"), "#events")).append("</td><td class=\"l\">");
        line.append(WebuiServlet::cell(e, SSTR("time"), true)).append("</td><td class=\"l\">");
        line.append(WebuiServlet::cell(e, SSTR("text"), true)).append("</td></tr>");
        out.println(line);
    }
    out.println(SSTR("</table>"));
}

void writePage(ServletOutputStream& out, XmlNode* root)
{
    // The sections appear on the page in the order of this array.
    static const pagedata::Section sections[] = {writeSummary, writeQueues, writeErrors};
    pagedata::writeDetailPage(out, root, SSTR("domain detail"), MenuEntry::Domains, SSTR("domainDetailHelp"),
                              sections);
}

// One error event with the name of the queue it was recorded on.
struct QueueEvent {
    Ptr<MemLog::Entry> entry;
    // Kept with each event because, once the queues' events are merged and sorted, their position
    // no longer tells where they came from.
    String queue;
};

// Later entries first.
struct NewestToOldest {
    bool operator()(const QueueEvent& a, const QueueEvent& b) const
    {
        // True when b is earlier than a, which puts a first. Equal times give false both ways, as
        // a sort comparison requires, and leave the order to the stable sort.
        return b.entry->_time.compareTo(a.entry->_time) < 0;
    }
};

}  // namespace

void DomainDetailServlet::serializeData(HttpServletRequest& request, XmlProcessor& out)
{
    Ptr<StringObject> domain = request.getParameter(SSTR("domain"));
    // The parameter checks throw before the first element is opened, so a bad request leaves no
    // half-written document.
    if (!domain)
        throw ServletException(SSTR("Required parameter 'domain' missing"));
    DomainPattern pattern;
    try {
        pattern = DomainPattern(domain->getString());
    } catch (const EmailDomainException& e) {
        String text("Invalid domain name pattern: ");
        text.append(e.getMessage()).append('.');
        throw ServletException(text);
    }
    // The "*" takes in every virtual MTA, and the domain may itself be a pattern, so the totals
    // can cover several domains.
    Ptr<LinkedList> queues = gQueues.getQueueList(pattern, SSTR("*"));

    out.beginElement(SSTR("rsp"), nullptr);
    out.beginElement(SSTR("data"), nullptr);
    double kbytes = 0;
    // Wider than a queue's counts, so that the sums cannot overflow.
    int64_t rcpts = 0;
    int64_t connections = 0;
    std::vector<QueueEvent> events;
    while (queues->size() > 0) {
        Ptr<ConcreteEmailQueue> queue(queues->removeFirst());
        std::unique_ptr<QueueStats> stats(queue->getStats());
        // A queue that yields no statistics is left out of the rows, the totals and the events
        // alike.
        if (!stats)
            continue;
        if (stats->events) {
            while (stats->events->size() > 0)
                events.push_back(QueueEvent{Ptr<MemLog::Entry>(stats->events->removeFirst()), stats->name});
        }
        // The loop above has emptied the queue's event list by now; the events are written later,
        // merged across queues.
        stats->serialize(out);
        // Fractions are kept until the end: two queues of 512 bytes add 0.5 each and show as 1.0,
        // where whole kilobytes would give 0.
        kbytes += static_cast<double>(stats->bytes) / 1024.0;
        rcpts += stats->rcpts;
        connections += stats->connections;
    }

    // Wraps the same processor that received the queue elements, so the totals follow them inside
    // the open data element.
    XmlSerializer xml(out);
    xml.handleString(SSTR("name"), domain->getString());
    String rcptText;
    rcptText.append(static_cast<long long>(rcpts));
    // Sent as ready text because the sum is 64 bits wide and handleUint32 would cut it.
    xml.handleString(SSTR("rcp"), rcptText);
    xml.handleDouble1(SSTR("kb"), kbytes);
    String connText;
    connText.append(static_cast<long long>(connections));
    xml.handleString(SSTR("conn"), connText);

    // Events of one second keep the order of their queues and, within a
    // queue, newest first.
    std::stable_sort(events.begin(), events.end(), NewestToOldest());
    for (const QueueEvent& e : events) {
        xml.beginElement(SSTR("event"), nullptr);
        xml.handleString(SSTR("queue"), e.queue);
        xml.handleString(SSTR("type"), SSTR("error"));
        xml.handleTime(SSTR("time"), e.entry->_time);
        xml.handleString(SSTR("text"), e.entry->_text);
        xml.endElement(SSTR("event"));
    }
    out.endElement(SSTR("data"));
    out.endElement(SSTR("rsp"));
}

void DomainDetailServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    // Both functions are passed on and not called here, so the helper decides when the data is
    // gathered and rendered.
    pagedata::sendRequestPage(serializeData, writePage, request, response);
}
