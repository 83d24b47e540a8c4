#include "console/JobsServlet.h"

#include "console/PageData.h"
#include "queue/JobTracker.h"
#include "queue/Queues.h"
#include "xml/Xml.h"
#include "xml/XmlNode.h"

namespace {

void writePage(ServletOutputStream& out, XmlNode* root)
{
    WebuiServlet::writeFrameStart(out, SSTR("jobs"), MenuEntry::Jobs);
    out.println(SSTR("<table width=\"700\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">"));
    out.print(SSTR("<tr><td><h1>Jobs in the queue</h1></td><td align=\"right\">"));
    out.print(WebuiServlet::helpLink(SSTR("jobsHelp")));
    out.println(SSTR("</td></tr>\n<tr><td colspan=\"2\">"));
    out.println(SSTR("<table class=\"data\" cellspacing=\"0\" cellpadding=\"3\">"));
    out.println(SSTR("<tr><th class=\"l\">Name</th><th>#Rcpt</th><th>KBytes</th></tr>"));
    for (XmlNode* job = root->findPath(SSTR("data.job")); job; job = job->nextSame()) {
        String line("<tr><td class=\"l\">");
        line.append(pagedata::childText(job, SSTR("id"), false)).append("</td><td>");
        line.append(pagedata::childText(job, SSTR("rcp"), true)).append("</td><td>");
        line.append(pagedata::childText(job, SSTR("kb"), true)).append("</td></tr>");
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

void JobsServlet::serializeJobs(XmlProcessor& out)
{
    Ptr<JobTracker> tracker = gQueues.getJobTracker();
    out.beginElement(SSTR("rsp"), nullptr);
    out.beginElement(SSTR("data"), nullptr);
    String summary = tracker->serialize(out);
    out.endElement(SSTR("data"));
    out.beginElement(SSTR("succ"), nullptr);
    out.handleData(summary);
    out.endElement(SSTR("succ"));
    out.endElement(SSTR("rsp"));
}

void JobsServlet::serviceXml(HttpServletRequest&, HttpServletResponse& response)
{
    pagedata::sendXml(&serializeJobs, response);
}

void JobsServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    Ptr<XmlTree> tree = pagedata::buildTree(&serializeJobs);
    response.setContentType(SSTR("text/html"));
    setRefresh(request, response, 5);
    writePage(response.getOutputStream(), tree->getRoot());
}
