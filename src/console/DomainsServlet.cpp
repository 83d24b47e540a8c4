/*
 * Lists destination domains as an HTML page or as an XML document, both built from the same data.
 * A request's parameters become an ArgList, setDefaults fills the gaps, and serializeDomains hands
 * the list to statslisting together with CommandThread::doShowDomains and the title function. For
 * HTML, the resulting tree goes to writePage, which prints one table row per domain record, then
 * the summary and the form. The ArgList carries the chosen view from one step to the next.
 */
#include "console/DomainsServlet.h"

#include "console/StatsListingPage.h"
#include "control/CommandThread.h"
#include "xml/XmlNode.h"

using statslisting::argValue;
using statslisting::Choice;

namespace {

const statslisting::Default defaults[] = {
    {"domain", "*"}, {"vmta", "*"}, {"sort", "rcpt"}, {"connected", "both"}, {"maxItems", "10"}, {"refresh", "120"},
};

String makeTitle(ArgList& args)
{
    return statslisting::makeTitle(args, "domains", argValue(args, "domain"), argValue(args, "vmta"));
}

void writeForm(ServletOutputStream& out, const ArgList& args)
{
    static const Choice sortChoices[] = {{"name", "name"}, {"rcpt", "# of recipients"}, {"size", "queue size"}};
    static const Choice connectedChoices[] = {
        {"yes", "connected domains only"}, {"no", "unconnected domains only"}, {"both", "both"}};
    using namespace statslisting;
    writeFormStart(out, "domains");
    writeOption(out, "Domain name", textField(args, "domain", 30));
    writeOption(out, "Virtual MTA", textField(args, "vmta", 30));
    writeOption(out, "Sort by", radioButtons(args, "sort", sortChoices));
    writeOption(out, "Connections", radioButtons(args, "connected", connectedChoices));
    writeFormEnd(out, args, "domains");
}

void writePage(ServletOutputStream& out, XmlNode* root, const ArgList& args)
{
    using namespace statslisting;
    writePageStart(out, root, SSTR("domains"), MenuEntry::Domains, SSTR("domainsHelp"));
    writeTableStart(out, "<tr><th class=\"l\">Name</th><th>#Rcpt</th><th>KBytes</th><th>#Conn</th>"
                         "<th class=\"l\">Last Error</th></tr>");
    // Without a data.domain record, as after a failed listing, the loop body never runs; the page
    // still gets its table head, summary and form, so the view can be changed.
    for (XmlNode* d = root->findPath(SSTR("data.domain")); d; d = d->nextSame()) {
        String name = WebuiServlet::cell(d, SSTR("name"), true);
        String line("<tr><td class=\"l\"><a href=\"domainDetail?domain=");
        line.append(name).append("\">").append(name).append("</a></td><td>");
        line.append(WebuiServlet::cell(d, SSTR("rcp"))).append("</td><td>");
        line.append(WebuiServlet::cell(d, SSTR("kb"))).append("</td><td>");
        line.append(WebuiServlet::cell(d, SSTR("conn"))).append("</td><td class=\"l\">");
        line.append(WebuiServlet::cell(d, SSTR("event.time"), true)).append("&nbsp;");
        line.append(WebuiServlet::cell(d, SSTR("event.text"), true)).append("</td></tr>");
        out.println(line);
    }
    writeSummary(out, root);
    writeForm(out, args);
    writePageEnd(out);
}

void makeArgs(HttpServletRequest& request, ArgList& args)
{
    // The request goes in first because setDefaults adds just what is missing: with vmta=x given,
    // the other five defaults are appended and vmta stays x.
    WebuiServlet::pars2args(request, args);
    DomainsServlet::setDefaults(args);
}

}  // namespace

void DomainsServlet::setDefaults(ArgList& args)
{
    statslisting::appendDefaults(args, defaults);
}

void DomainsServlet::serializeDomains(ArgList& args, XmlProcessor& out)
{
    statslisting::serialize(args, out, CommandThread::doShowDomains, makeTitle);
}

void DomainsServlet::serviceXml(HttpServletRequest& request, HttpServletResponse& response)
{
    ArgList args;
    makeArgs(request, args);
    statslisting::sendXml(args, serializeDomains, response);
}

void DomainsServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    ArgList args;
    makeArgs(request, args);
    // Takes the same serializeDomains as serviceXml, so a change to the document reaches both
    // outputs; writePage must then still find its paths in it.
    statslisting::sendHtml(args, serializeDomains, writePage, request, response, 120);
}
