/*
 * Lists the jobs in the queue with their recipient counts and sizes, as XML or as an HTML table.
 * Both formats start from serializeJobs, which has the job tracker write the jobs: serviceXml
 * sends that document as text, while serviceHtml has it built as a tree whose root writePage
 * reads.
 */
#include "console/JobsServlet.h"

#include "console/PageData.h"
#include "queue/JobTracker.h"
#include "queue/Queues.h"
#include "xml/Xml.h"
#include "xml/XmlNode.h"

namespace {

void writePage(ServletOutputStream& out, XmlNode* root)
{
    pagedata::writeListPageStart(out, SSTR("jobs"), MenuEntry::Jobs, "Jobs in the queue", SSTR("jobsHelp"));
    out.println(SSTR("<table class=\"data\" cellspacing=\"0\" cellpadding=\"3\">"));
    out.println(SSTR("<tr><th class=\"l\">Name</th><th>#Rcpt</th><th>KBytes</th></tr>"));
    // The path starts at the rsp root. Without jobs the loop body never runs and the table keeps
    // just its header row.
    for (XmlNode* job = root->findPath(SSTR("data.job")); job; job = job->nextSame()) {
        String line("<tr><td class=\"l\">");
        line.append(pagedata::childText(job, SSTR("id"), false)).append("</td><td>");
        line.append(pagedata::childText(job, SSTR("rcp"), true)).append("</td><td>");
        line.append(pagedata::childText(job, SSTR("kb"), true)).append("</td></tr>");
        out.println(line);
    }
    out.println(SSTR("</table>"));
    pagedata::writeListPageEnd(out, root);
}

}  // namespace

void JobsServlet::serializeJobs(XmlProcessor& out)
{
    Ptr<JobTracker> tracker = gQueues.getJobTracker();
    pagedata::beginReply(out);
    // The summary is returned once the jobs are written, which suits endReply: it puts succ after
    // data.
    String summary = tracker->serialize(out);
    pagedata::endReply(out, summary);
}

void JobsServlet::serviceXml(HttpServletRequest&, HttpServletResponse& response)
{
    pagedata::sendXml(&serializeJobs, response);
}

void JobsServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    pagedata::sendHtml(&serializeJobs, &writePage, request, response, 5);
}
