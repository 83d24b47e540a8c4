/*
 * Answers a request for one queue's detail page: it checks the queue name, collects the queue's
 * statistics and settings into an XML document and renders that document as HTML tables.
 * serviceHtml hands serializeData and writePage to pagedata::sendRequestPage, so the collecting
 * half and the rendering half meet only in the document. The element paths are the contract
 * between them: serializeData writes rsp, data and settings, and the write functions look up paths
 * such as data.settings below the root. The request is checked before the first element is
 * written, and a request for XML is refused.
 */
#include "console/QueueDetailServlet.h"

#include <memory>
#include <vector>

#include "config/EmailAddress.h"
#include "config/OvConfig.h"
#include "config/QueueSettings.h"
#include "console/PageData.h"
#include "control/CommandThread.h"
#include "queue/ConcreteEmailQueue.h"
#include "queue/QueueStats.h"
#include "queue/Queues.h"
#include "xml/Xml.h"
#include "xml/XmlNode.h"

namespace {

// Throws "Invalid queue name: <reason>" unless domain is a valid domain or
// a special queue "{name}" (whose name needs no dot).
void checkDomain(const String& domain)
{
    try {
        // The length test comes first, so an empty domain has neither pointer[0] read nor length -
        // 1 taken. For "{bounce}", 8 characters long, the check gets the 6 characters from offset
        // 1, which is "bounce".
        if (domain.length >= 2 && domain.pointer[0] == '{' && domain.pointer[domain.length - 1] == '}') {
            // The inner catch forgives the missing dot alone. Another EmailDomainException thrown
            // for the name between the braces leaves this block and is turned into a
            // ServletException by the outer catch.
            try {
                EmailAddress::checkValidDomain(StringDsc(domain.pointer + 1, domain.length - 2));
            } catch (const UnqualifiedDomainException&) {
                // "{bounce}" and the like have no dot.
            }
        } else {
            EmailAddress::checkValidDomain(domain);
        }
    } catch (const EmailDomainException& e) {
        String text("Invalid queue name: ");
        text.append(e.getMessage());
        throw ServletException(text);
    }
}

// True when vmta names either a virtual MTA or a pool of them; a configuration without a pool map
// counts as having no pools.
bool vmtaConfigured(const OvConfig& config, const String& vmta)
{
    if (config.getVirtualMta(vmta))
        return true;
    Ptr<StringMap> pools = config.getVirtualMtaPools();
    return pools && pools->get(vmta);
}

void writeSummary(ServletOutputStream& out, XmlNode* root)
{
    static const pagedata::Field fields[] = {
        {"name", "data.queue.name", true},
        {"recipients", "data.queue.rcp", false},
        {"kbytes", "data.queue.kb", false},
        {"active connections", "data.queue.conn", false},
        {"paused", "data.queue.paused", true},
        {"mode", "data.queue.mode", true},
    };
    pagedata::writeFieldTable(out, "Queue Detail", fields, root);
}

void writeErrors(ServletOutputStream& out, XmlNode* root)
{
    out.println(SSTR("<a name=\"events\" id=\"events\"></a>"));
    pagedata::startDataTable(out, "Last Errors", 2);
    out.println(SSTR("<tr><th class=\"l\" width=\"25%\">time</th><th class=\"l\">error</th></tr>"));
    // One row for each event element; a queue without events gets the heading row alone.
    for (XmlNode* e = root->findPath(SSTR("data.queue.event")); e; e = e->nextSame()) {
        String line("<tr><td class=\"l\">");
        line.append(WebuiServlet::cell(e, SSTR("time"), true)).append("</td><td class=\"l\">");
        line.append(WebuiServlet::cell(e, SSTR("text"), true)).append("</td></tr>");
        out.println(line);
    }
    out.println(SSTR("</table>"));
}

// A heading cell with the setting's name and a value cell with its text;
// two empty cells without a setting.
String settingCells(XmlNode* setting)
{
    if (!setting)
        return String("<th>&nbsp;</th><td class=\"l\">&nbsp;</td>");
    String cells("<th>");
    cells.append(Xml::encode(setting->getName())).append("</th><td class=\"l\">");
    cells.append(Xml::encode(setting->getData()));
    return cells.append("</td>");
}

// The settings in two halves side by side: the first ceil(n / 2) on the
// left, the rest on the right.
void writeSettings(ServletOutputStream& out, XmlNode* root)
{
    // The vector borrows nodes that belong to the document, so it must not be kept beyond the
    // writing of this page.
    std::vector<XmlNode*> settings;
    if (XmlNode* all = root->findPath(SSTR("data.settings"))) {
        for (XmlNode* s = all->nextChild(nullptr); s; s = all->nextChild(s)) {
            // Never shown, whatever wrote the settings.
            if (!s->getName().equalsIgnoreCase("auth-password"))
                settings.push_back(s);
        }
    }
    // Rounding up puts the odd setting on the left. With 5 settings half is 3: the rows pair 0
    // with 3 and 1 with 4, and row 2 asks for index 5, which is out of range and becomes two empty
    // cells. With no settings half is 0 and no row is written.
    size_t half = (settings.size() + 1) / 2;
    pagedata::startDataTable(out, "Queue Settings", 4);
    for (size_t i = 0; i < half; ++i) {
        String line("<tr>");
        line.append(settingCells(settings[i]));
        line.append(settingCells(i + half < settings.size() ? settings[i + half] : nullptr));
        out.println(line.append("</tr>"));
    }
    out.println(SSTR("</table>"));
}

void writePage(ServletOutputStream& out, XmlNode* root)
{
    static const pagedata::Section sections[] = {writeSummary, writeErrors, writeSettings};
    pagedata::writeDetailPage(out, root, SSTR("queue detail"), MenuEntry::Queues, SSTR("queueDetailHelp"), sections);
}

}  // namespace

void QueueDetailServlet::serializeData(HttpServletRequest& request, XmlProcessor& out)
{
    Ptr<StringObject> name = request.getParameter(SSTR("queue"));
    if (!name)
        throw ServletException(SSTR("Required parameter 'queue' missing"));
    String domain;
    String vmta;
    CommandThread::parseQueueName(domain, vmta, name->getString());
    checkDomain(domain);
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    // An empty vmta skips this check. The config pointer is tested before it is dereferenced, so
    // without a current configuration a name with a virtual MTA is refused like an unknown one.
    if (!vmta.isEmpty() && !(config && vmtaConfigured(*config, vmta)))
        throw ServletException(SSTR("Invalid queue name: virtual mta does not exist"));

    // A page only looks: it makes no queue.
    Ptr<ConcreteEmailQueue> queue = gQueues.findQueue(domain, vmta);
    if (!queue) {
        String text("Queue ");
        text.append(name->getString()).append(" does not exist");
        throw ServletException(text);
    }
    // The unique_ptr takes over the object that getStats returns. Statistics and settings are both
    // fetched before the first element is begun, so an exception from either leaves no element
    // open in out.
    std::unique_ptr<QueueStats> stats(queue->getStats());
    QueueSettings settings = queue->getQueueSettings();

    out.beginElement(SSTR("rsp"), nullptr);
    out.beginElement(SSTR("data"), nullptr);
    // Without statistics the document still carries the settings.
    if (stats)
        stats->serialize(out);
    out.beginElement(SSTR("settings"), nullptr);
    settings.serialize(out);
    out.endElement(SSTR("settings"));
    out.endElement(SSTR("data"));
    out.endElement(SSTR("rsp"));
}

void QueueDetailServlet::serviceXml(HttpServletRequest&, HttpServletResponse& response)
{
    response.sendError(400, SSTR("XML format not supported"));
}

void QueueDetailServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    pagedata::sendRequestPage(serializeData, writePage, request, response);
}
