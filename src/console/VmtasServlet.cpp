/*
 * Gathers the statistics of virtual MTAs from the queue domains and serves them as XML or as an
 * HTML table. serializeVmtas is the one source for both forms: serviceXml passes it to the sender
 * alone, while serviceHtml adds writePage, which gets the document as a node tree and reads its
 * data.vmta elements. A change to the element names in the serialized statistics therefore has to
 * be matched in writePage.
 */
#include "console/VmtasServlet.h"

#include "console/PageData.h"
#include "lang/Monitor.h"
#include "queue/AbstractDomain.h"
#include "queue/Queues.h"
#include "queue/VirtualMtaStats.h"
#include "xml/Xml.h"
#include "xml/XmlNode.h"

namespace {

void writePage(ServletOutputStream& out, XmlNode* root)
{
    pagedata::writeListPageStart(out, SSTR("virtual MTAs"), MenuEntry::Vmtas, "Virtual MTAs with messages in the queue",
                                 SSTR("vmtasHelp"));
    out.println(SSTR("<table class=\"data\" cellspacing=\"0\" cellpadding=\"3\">"));
    out.println(SSTR("<tr><th class=\"l\">name</th><th>rcpts</th><th>% total</th><th>kbytes</th></tr>"));
    // A null first skips the loop, so the table then has its header row alone.
    XmlNode* first = root->findPath(SSTR("data.vmta"));
    for (XmlNode* v = first; v; v = v->nextSame()) {
        String line("<tr><td class=\"l\">");
        XmlNode* name = v->findChild(SSTR("name"), nullptr);
        if (name) {
            String encoded = Xml::encode(name->getData());
            line.append("<a href=\"queues?queue=*/").append(encoded).append("\">").append(encoded).append("</a>");
        } else {
            line.append("&nbsp;");
        }
        line.append("</td><td>").append(pagedata::childText(v, SSTR("rcp"), true)).append("</td><td>");
        XmlNode* pct = v->findChild(SSTR("pctOfTotal"), nullptr);
        if (pct)
            line.append(Xml::encode(pct->getData())).append("%");
        else
            line.append("&nbsp;");
        line.append("</td><td>").append(pagedata::childText(v, SSTR("kb"), true)).append("</td></tr>");
        out.println(line);
    }
    out.println(SSTR("</table>"));
    pagedata::writeListPageEnd(out, root);
}

}  // namespace

void VmtasServlet::serializeVmtas(XmlProcessor& out)
{
    VirtualMtaStats stats;
    Queues::DomainList domains = gQueues.getDomains(nullptr, true);
    // Each domain adds to the same stats object, so it must not be serialized before the loop
    // ends.
    for (AbstractDomain* d : domains)
        d->updateVmtaStats(stats);
    pagedata::beginReply(out);
    // The summary is known only once the body is written, which is why it goes into the end of the
    // reply.
    String summary = stats.serialize(out);
    pagedata::endReply(out, summary);
}

void VmtasServlet::serviceXml(HttpServletRequest&, HttpServletResponse& response)
{
    pagedata::sendXml(&serializeVmtas, response);
}

void VmtasServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    pagedata::sendHtml(&serializeVmtas, &writePage, request, response, 120);
}
