/*
 * Lists queues as a console table that can be sorted and filtered, and gives the same listing as
 * XML. Both service methods turn the request into an ArgList, fill in the missing arguments and
 * pass it to the statslisting helpers with serializeQueues as the producer of the document; the
 * HTML path adds writePage to render it. The argument names tie the parts together, since the
 * defaults, the title, the form and the listing command work on the same ArgList. The defaults
 * must be in place before serializeQueues runs, because it adds none itself.
 */
#include "console/QueuesServlet.h"

#include "console/StatsListingPage.h"
#include "control/CommandThread.h"
#include "xml/XmlNode.h"

using statslisting::argValue;
using statslisting::Choice;

namespace {

// For sort, connected, paused and mode the default must equal one of the choice values in
// writeForm, or the form opens with no button checked: "rcpt" checks "# of recipients".
const statslisting::Default defaults[] = {
    {"queue", "*/*"}, {"sort", "rcpt"},     {"connected", "both"}, {"paused", "both"},
    {"mode", "any"},  {"maxItems", "10"}, {"refresh", "120"},
};

String makeTitle(ArgList& args)
{
    String domain;
    String vmta;
    // The title splits the queue argument itself, and statslisting::makeTitle then leaves out
    // whichever part is "*".
    CommandThread::parseQueueName(domain, vmta, argValue(args, "queue"));
    return statslisting::makeTitle(args, "queues", domain, vmta);
}

// One row of the listing; a paused name without a queue has no counts and
// no detail page.
String queueRow(XmlNode* q)
{
    String name = WebuiServlet::cell(q, SSTR("name"), true);
    String line("<tr><td class=\"l\">");
    // The rcp element is the sign of an existing queue. Without that test the link would lead to a
    // page that answers "does not exist".
    if (q->findChild(SSTR("rcp"), nullptr))
        line.append("<a href=\"queueDetail?queue=").append(name).append("\">").append(name).append("</a>");
    else
        line.append(name);
    // The cells must keep the order of the column heads in writePage. There are seven of them,
    // with the time and text of the last error sharing the seventh.
    line.append("</td><td>").append(WebuiServlet::cell(q, SSTR("rcp")));
    line.append("</td><td>").append(WebuiServlet::cell(q, SSTR("kb")));
    line.append("</td><td>").append(WebuiServlet::cell(q, SSTR("conn")));
    line.append("</td><td class=\"l\">").append(WebuiServlet::cell(q, SSTR("paused"), true));
    line.append("</td><td class=\"l\">").append(WebuiServlet::cell(q, SSTR("mode"), true));
    line.append("</td><td class=\"l\">").append(WebuiServlet::cell(q, SSTR("event.time"), true)).append("&nbsp;");
    line.append(WebuiServlet::cell(q, SSTR("event.text"), true)).append("</td></tr>");
    return line;
}

void writeForm(ServletOutputStream& out, const ArgList& args)
{
    static const Choice sortChoices[] = {{"name", "name"}, {"rcpt", "# of recipients"}, {"size", "queue size"}};
    static const Choice connectedChoices[] = {
        {"yes", "connected queues only"}, {"no", "unconnected queues only"}, {"both", "both"}};
    static const Choice pausedChoices[] = {{"yes", "paused only"}, {"no", "running only"}, {"both", "both"}};
    static const Choice modeChoices[] = {{"normal", "normal only"}, {"backoff", "backoff only"}, {"any", "any"}};
    using namespace statslisting;
    // The five options here and the two that writeFormEnd adds, maxItems and refresh, cover the
    // seven names in defaults, so a submitted form can describe the whole view.
    writeFormStart(out, "queues");
    writeOption(out, "Queue name", textField(args, "queue", 30));
    writeOption(out, "Sort by", radioButtons(args, "sort", sortChoices));
    writeOption(out, "Connections", radioButtons(args, "connected", connectedChoices));
    writeOption(out, "Paused", radioButtons(args, "paused", pausedChoices));
    writeOption(out, "Mode", radioButtons(args, "mode", modeChoices));
    writeFormEnd(out, args, "queues");
}

void writePage(ServletOutputStream& out, XmlNode* root, const ArgList& args)
{
    using namespace statslisting;
    writePageStart(out, root, SSTR("queues"), MenuEntry::Queues, SSTR("queuesHelp"));
    writeTableStart(out, "<tr><th class=\"l\">Name</th><th>#Rcpt</th><th>KBytes</th><th>#Conn</th>"
                         "<th class=\"l\">Paused</th><th class=\"l\">Mode</th><th class=\"l\">Last Error</th></tr>");
    for (XmlNode* q = root->findPath(SSTR("data.queue")); q; q = q->nextSame())
        out.println(queueRow(q));
    writeSummary(out, root);
    writeForm(out, args);
    writePageEnd(out);
}

void makeArgs(HttpServletRequest& request, ArgList& args)
{
    // The request's parameters go in first because setDefaults fills only the gaps it finds.
    WebuiServlet::pars2args(request, args);
    QueuesServlet::setDefaults(args);
}

}  // namespace

void QueuesServlet::setDefaults(ArgList& args)
{
    statslisting::appendDefaults(args, defaults);
}

void QueuesServlet::serializeQueues(ArgList& args, XmlProcessor& out)
{
    statslisting::serialize(args, out, CommandThread::doShowQueues, makeTitle);
}

void QueuesServlet::serviceXml(HttpServletRequest& request, HttpServletResponse& response)
{
    ArgList args;
    makeArgs(request, args);
    statslisting::sendXml(args, serializeQueues, response);
}

void QueuesServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    ArgList args;
    makeArgs(request, args);
    // The 120 equals the "refresh" default that fills the form field, so for a request without
    // that parameter the field and the page's reload interval agree. Change both together.
    statslisting::sendHtml(args, serializeQueues, writePage, request, response, 120);
}
