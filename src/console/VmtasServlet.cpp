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
    WebuiServlet::writeFrameStart(out, SSTR("virtual MTAs"), MenuEntry::Vmtas);
    out.println(SSTR("<table width=\"700\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">"));
    out.print(SSTR("<tr><td><h1>Virtual MTAs with messages in the queue</h1></td><td align=\"right\">"));
    out.print(WebuiServlet::helpLink(SSTR("vmtasHelp")));
    out.println(SSTR("</td></tr>\n<tr><td colspan=\"2\">"));
    out.println(SSTR("<table class=\"data\" cellspacing=\"0\" cellpadding=\"3\">"));
    out.println(SSTR("<tr><th class=\"l\">name</th><th>rcpts</th><th>% total</th><th>kbytes</th></tr>"));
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
    out.println(SSTR("</table>\n</td></tr>\n<tr><td colspan=\"2\">"));
    String summary("<p>");
    summary.append(pagedata::childText(root, SSTR("succ"), false)).append("</p>");
    out.println(summary);
    out.println(SSTR("</td></tr>\n</table>"));
    WebuiServlet::writeFrameEnd(out);
}

}  // namespace

void VmtasServlet::serializeVmtas(XmlProcessor& out)
{
    VirtualMtaStats stats;
    {
        Monitor::Synchronizer sync(gQueues);
        for (AbstractDomain* d = gQueues.nextDomainL(nullptr); d; d = gQueues.nextDomainL(d))
            d->updateVmtaStats(stats);
    }
    out.beginElement(SSTR("rsp"), nullptr);
    out.beginElement(SSTR("data"), nullptr);
    String summary = stats.serialize(out);
    out.endElement(SSTR("data"));
    out.beginElement(SSTR("succ"), nullptr);
    out.handleData(summary);
    out.endElement(SSTR("succ"));
    out.endElement(SSTR("rsp"));
}

void VmtasServlet::serviceXml(HttpServletRequest&, HttpServletResponse& response)
{
    pagedata::sendXml(&serializeVmtas, response);
}

void VmtasServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    Ptr<XmlTree> tree = pagedata::buildTree(&serializeVmtas);
    response.setContentType(SSTR("text/html"));
    setRefresh(request, response, 120);
    writePage(response.getOutputStream(), tree->getRoot());
}
