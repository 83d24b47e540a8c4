/*
 * Carries a statistics listing from its arguments to the reply, leaving to the calling page its
 * command, title and table rows. serialize runs the listing command and writes either a titled
 * list with succ or an empty data with fail; sendXml returns that document as text, while sendHtml
 * builds it as a tree and hands it to the page's writer. The HTML helpers each open or close part
 * of one nested table layout, so they work only in sequence: writePageStart, writeTableStart, the
 * rows, writeSummary, the form, writePageEnd. Within the form, writeOption belongs between
 * writeFormStart and writeFormEnd.
 */
#include "console/StatsListingPage.h"

#include "config/XmlSerializer.h"
#include "console/PageData.h"
#include "control/CommandThread.h"
#include "io/LimitedStringOutputStream.h"
#include "xml/StreamXmlProcessor.h"
#include "xml/TreeXmlProcessor.h"
#include "xml/Xml.h"

namespace statslisting {

StringDsc argValue(const ArgList& args, const char* name)
{
    ArgList::Arg* arg = args.find(StringDsc(name));
    // The cast gives both arms of the conditional the type StringDsc. A missing argument and one
    // with an empty value look the same to the caller.
    return arg ? static_cast<const StringDsc&>(arg->value) : StringDsc();
}

void appendDefaults(ArgList& args, std::span<const Default> defaults)
{
    for (const Default& d : defaults) {
        // The test is for presence, not for content, so a field the user cleared stays empty. With
        // only "sort" given, the other defaults are appended after it.
        if (!args.find(StringDsc(d.name)))
            args.append(StringDsc(d.name), StringDsc(d.value));
    }
}

String makeTitle(const ArgList& args, const char* noun, const StringDsc& domain, const StringDsc& vmta)
{
    StringDsc sort = argValue(args, "sort");
    // With maxItems "10", noun "queues", domain "example.com", vmta "*" and sort "rcpt" the result
    // is: Top 10 queues for domain "example.com" by number of recipients. A sort value other than
    // name, rcpt or size still gives "Top" but names no order.
    String title(sort.equalsIgnoreCase("name") ? "First " : "Top ");
    title.append(argValue(args, "maxItems")).append(' ').append(noun);
    if (domain != SSTR("*"))
        title.append(" for domain \"").append(domain).append('"');
    if (vmta != SSTR("*"))
        title.append(" in virtual MTA \"").append(vmta).append('"');
    if (sort.equalsIgnoreCase("rcpt"))
        title.append(" by number of recipients");
    else if (sort.equalsIgnoreCase("size"))
        title.append(" by size");
    return title;
}

void serialize(ArgList& args, XmlProcessor& out, Lister list, TitleMaker title)
{
    pagedata::beginReply(out);
    SortedQueueStatsList stats;
    Ptr<StringObject> message;
    try {
        // The listing is complete before the title is written, which is what keeps data empty on
        // failure. Only a CommandException becomes a fail element; other exceptions pass to the
        // caller with the reply still open.
        message = list(stats, args);
    } catch (const CommandException& e) {
        // data is closed first so that fail becomes its sibling directly under rsp, where sendHtml
        // looks for it.
        out.endElement(SSTR("data"));
        XmlSerializer(out).handleString(SSTR("fail"), e.getMessage());
        out.endElement(SSTR("rsp"));
        return;
    }
    XmlSerializer(out).handleString(SSTR("title"), title(args));
    stats.serialize(out);
    pagedata::endReply(out, message ? StringDsc(message->getString()) : StringDsc());
}

void sendXml(ArgList& args, Serializer serialize, HttpServletResponse& response)
{
    // The whole document first: nothing is held while the client reads.
    LimitedStringOutputStream text;
    {
        StreamXmlProcessor xml(text);
        serialize(args, xml);
    }
    response.setContentType(SSTR("text/xml"));
    response.getOutputStream().write(text.asString());
}

void sendHtml(ArgList& args, Serializer serialize, PageWriter write, HttpServletRequest& request,
              HttpServletResponse& response, int refreshDefault)
{
    TreeXmlProcessor tree;
    serialize(args, tree);
    // The Ptr holds the document while root and the nodes below it are used as plain pointers, so
    // it has to stay in scope until write returns.
    Ptr<XmlTree> document = tree.getTree();
    XmlNode* root = document->getRoot();

    response.setContentType(SSTR("text/html"));
    if (XmlNode* fail = root->findChild(SSTR("fail"), nullptr)) {
        WebuiServlet::showError(fail->getData(), response);
        return;
    }
    // A failed view is not reloaded.
    WebuiServlet::setRefresh(request, response, refreshDefault);
    write(response.getOutputStream(), root, args);
}

void writePageStart(ServletOutputStream& out, XmlNode* root, const CString& title, MenuEntry selected,
                    const CString& helpPath)
{
    WebuiServlet::writeFrameStart(out, title, selected);
    out.println(SSTR("<table width=\"700\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">"));
    String line("<tr><td><h1>");
    line.append(WebuiServlet::cell(root, SSTR("data.title"), true));
    line.append("</h1></td><td align=\"right\"><a href=\"#customize\">Customize View</a>&nbsp;&nbsp;");
    line.append(WebuiServlet::helpLink(helpPath)).append("</td></tr>");
    out.println(line);
    // This cell stays open for the listing table; writeSummary closes it. It spans two columns
    // because the heading row above has two cells.
    out.println(SSTR("<tr><td colspan=\"2\">"));
}

void writeTableStart(ServletOutputStream& out, const char* heads)
{
    out.println(SSTR("<table class=\"data\" cellspacing=\"0\" cellpadding=\"3\">"));
    out.println(StringDsc(heads));
}

void writeSummary(ServletOutputStream& out, XmlNode* root)
{
    out.println(SSTR("</table>"));
    // The listing's cell and row end here and a second spanning cell begins, which stays open for
    // the form until writePageEnd.
    out.println(SSTR("</td></tr>\n<tr><td colspan=\"2\">"));
    String line("<p>");
    line.append(WebuiServlet::cell(root, SSTR("succ"), true)).append("</p>");
    out.println(line);
}

void writePageEnd(ServletOutputStream& out)
{
    out.println(SSTR("</td></tr>\n</table>"));
    WebuiServlet::writeFrameEnd(out);
}

void writeFormStart(ServletOutputStream& out, const char* action)
{
    // The anchor is the target of the "Customize View" link in writePageStart, so the two names
    // must match.
    out.println(SSTR("<a name=\"customize\" id=\"customize\"></a>"));
    String line("<form method=\"get\" action=\"");
    line.append(action).append("\">");
    out.println(line);
    out.println(SSTR("<table class=\"pars\" cellspacing=\"0\" cellpadding=\"3\">"));
    out.println(SSTR("<tr><th class=\"c\" colspan=\"2\">View options</th></tr>"));
}

void writeFormEnd(ServletOutputStream& out, const ArgList& args, const char* noun)
{
    writeOption(out, "Display at most", textField(args, "maxItems", 6).append(' ').append(noun));
    writeOption(out, "Refresh every",
                textField(args, "refresh", 6).append(" seconds (if omitted or zero, don't refresh)"));
    out.println(SSTR("<tr><td colspan=\"2\"><input type=\"submit\" value=\"Display\" /></td></tr>"));
    out.println(SSTR("</table>\n</form>"));
}

void writeOption(ServletOutputStream& out, const char* label, const StringDsc& control)
{
    String line("<tr><th>");
    // Both label and control go in as markup without encoding, so a caller must encode request
    // text beforehand, as textField does.
    line.append(label).append("</th><td>").append(control).append("</td></tr>");
    out.println(line);
}

String textField(const ArgList& args, const char* name, int size)
{
    String field("<input type=\"text\" name=\"");
    field.append(name).append("\" size=\"").append(size).append("\" value=\"");
    // The value can come straight from the request and is therefore encoded; the field name is
    // written as given.
    field.append(Xml::encode(argValue(args, name))).append("\" />");
    return field;
}

String radioButtons(const ArgList& args, const char* name, std::span<const Choice> choices)
{
    StringDsc current = argValue(args, name);
    String buttons;
    for (const Choice& c : choices) {
        buttons.append("<input type=\"radio\" name=\"").append(name).append("\" value=\"").append(c.value).append('"');
        // If no choice matches, no button is checked. A browser then sends nothing for this name,
        // and appendDefaults supplies the default on the next request.
        if (current.equalsIgnoreCase(c.value))
            buttons.append(" checked=\"checked\"");
        buttons.append(" />").append(c.label).append(' ');
    }
    return buttons;
}

}  // namespace statslisting
