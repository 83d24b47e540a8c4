/*
 * Builds the console's start page in two stages. serializeHomeData writes the run status, the
 * busiest domains and the spool's totals as one XML document, and writePage turns a tree of that
 * shape into HTML tables. serviceHtml hands both functions to pagedata::sendHtml, so the two
 * stages share nothing but element names, and a name changed in one has to change in the other.
 * The support link stands apart: it is put together from version, build date and platform while
 * the page is being written.
 */
#include "console/HomeServlet.h"

#include "config/OvConfig.h"
#include "console/PageData.h"
#include "control/CommandThread.h"
#include "control/SortedQueueStatsList.h"
#include "lang/Monitor.h"
#include "lib/SystemInfo.h"
#include "queue/AbstractDomain.h"
#include "queue/Queues.h"
#include "spool/ov_spool.h"
#include "xml/Xml.h"
#include "xml/XmlNode.h"

const char HomeServlet::supportAddress[] = "support@oravane.example";

namespace {

// The paths start below the document's root element and have to match what
// CommandThread::serializeRunStatus writes. A path that finds nothing does not fail;
// WebuiServlet::cell shows a non-breaking space for it.
const struct {
    const char* heading;
    const char* in;
    const char* out;
} trafficRows[] = {
    {"total", "data.status.traffic.total.in.rcp", "data.status.traffic.total.out.rcp"},
    {"last hour", "data.status.traffic.lastHr.in.rcp", "data.status.traffic.lastHr.out.rcp"},
    {"top/hour", "data.status.traffic.topPerHr.in.rcp", "data.status.traffic.topPerHr.out.rcp"},
    {"last minute", "data.status.traffic.lastMin.in.rcp", "data.status.traffic.lastMin.out.rcp"},
    {"top/minute", "data.status.traffic.topPerMin.in.rcp", "data.status.traffic.topPerMin.out.rcp"},
};

void writeTopDomains(ServletOutputStream& out, XmlNode* root)
{
    pagedata::startDataTable(out, "Top Domains in the Queue", 4);
    out.println(SSTR("<tr><th class=\"l\">name</th><th>recipients</th><th>% total</th><th>conns.</th></tr>"));
    // A missing data element makes the loop start at null, so the table is then written with its
    // headings alone.
    XmlNode* data = root->findChild(SSTR("data"), nullptr);
    for (XmlNode* d = data ? data->findChild(SSTR("domain"), nullptr) : nullptr; d; d = d->nextSame()) {
        String line("<tr><td class=\"l\">");
        XmlNode* name = d->findChild(SSTR("name"), nullptr);
        if (name) {
            String encoded = Xml::encode(name->getData());
            line.append("<a href=\"domainDetail?domain=").append(encoded).append("\">").append(encoded).append("</a>");
        } else {
            line.append("&nbsp;");
        }
        line.append("</td><td>").append(pagedata::childText(d, SSTR("rcp"), true));
        // The share is worked out from the same tree as the count beside it, so both figures in a
        // row belong to one document.
        line.append("</td><td>").append(Xml::encode(HomeServlet::getPctOfQueue(d, root))).append("%");
        line.append("</td><td>").append(pagedata::childText(d, SSTR("conn"), true));
        line.append("</td></tr>");
        out.println(line);
    }
    out.println(SSTR("</table>"));
}

// Lays out three rows of two boxes: traffic beside top domains, connections beside queue totals,
// administration beside resources. Each box is opened by startDataTable and closed here by a
// literal end tag, so the two have to stay paired.
void writePage(ServletOutputStream& out, XmlNode* root)
{
    WebuiServlet::writeFrameStart(out, SSTR("monitoring"), MenuEntry::Home);
    out.println(SSTR("<table width=\"700\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">"));
    out.print(SSTR("<tr><td align=\"right\">"));
    out.print(WebuiServlet::helpLink(SSTR("homeHelp")));
    out.println(SSTR("</td></tr>\n</table>"));

    out.println(SSTR("<table width=\"700\" border=\"0\" cellspacing=\"10\" cellpadding=\"0\">"));

    // Traffic and the top domains.
    out.println(SSTR("<tr><td width=\"40%\">"));
    pagedata::startDataTable(out, "Traffic Totals", 3);
    out.println(SSTR("<tr><th>&nbsp;</th><th>in</th><th>out</th></tr>"));
    for (const auto& row : trafficRows) {
        String line("<tr><th>");
        line.append(row.heading).append("</th><td>");
        line.append(WebuiServlet::cell(root, CString(row.in))).append("</td><td>");
        line.append(WebuiServlet::cell(root, CString(row.out))).append("</td></tr>");
        out.println(line);
    }
    out.println(SSTR("</table>\n</td><td width=\"60%\">"));
    writeTopDomains(out, root);
    out.println(SSTR("</td></tr>"));

    // Connections and the spool's fill.
    out.println(SSTR("<tr><td>"));
    pagedata::startDataTable(out, "Active Connections", 3);
    out.println(SSTR("<tr><th>&nbsp;</th><th>in</th><th>out</th></tr>"));
    String line("<tr><th>SMTP</th><td>");
    line.append(WebuiServlet::cell(root, SSTR("data.status.conn.smtpIn.cur"))).append("</td><td>");
    line.append(WebuiServlet::cell(root, SSTR("data.status.conn.smtpOut.cur"))).append("</td></tr>");
    out.println(line);
    out.println(SSTR("</table>\n</td><td>"));
    pagedata::startDataTable(out, "Queue Totals", 3);
    out.println(SSTR("<tr><th>recipients</th><th>max</th><th>% max</th></tr>"));
    line = "<tr><td>";
    line.append(WebuiServlet::cell(root, SSTR("data.spool.totalRcp"))).append("</td><td>");
    line.append(WebuiServlet::cell(root, SSTR("data.spool.maxRcp"))).append("</td><td>");
    // Raw leaves out the thousands separators, which formatNumber would put into a percentage of
    // 1000 or more.
    line.append(WebuiServlet::cell(root, SSTR("data.spool.pctOfMaxRcp"), true)).append("%</td></tr>");
    out.println(line);
    out.println(SSTR("</table>\n</td></tr>"));

    // Administration and resources.
    out.println(SSTR("<tr><td>"));
    pagedata::startDataTable(out, "Administration", 1);
    out.println(SSTR("<tr><td class=\"l\"><a href=\"editConfig\">Edit configuration</a></td></tr>"));
    out.println(SSTR("</table>\n</td><td>"));
    pagedata::startDataTable(out, "Resources", 1);
    out.println(SSTR("<tr><td class=\"l\"><a href=\"getFile?file=UsersGuide.pdf\" target=\"_blank\">"
                     "User's Guide</a></td></tr>"));
    line = "<tr><td class=\"l\"><a href=\"";
    // The address is percent-encoded already; Xml::encode is for the attribute it stands in.
    line.append(Xml::encode(HomeServlet::getSupportHref())).append("\">Haldrane Support</a></td></tr>");
    out.println(line);
    out.println(SSTR("</table>\n</td></tr>"));

    out.println(SSTR("</table>"));
    WebuiServlet::writeFrameEnd(out);
}

// Every byte but the unreserved URL characters as "%HH".
void appendPercentEncoded(String& out, const StringDsc& text)
{
    // A blank becomes %20, and each byte of a multibyte character gets an escape of its own.
    for (int i = 0; i < text.length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.append(static_cast<char>(c));
        } else {
            out.append('%').appendHexByte(c);
        }
    }
}

}  // namespace

void HomeServlet::serializeHomeData(XmlProcessor& out)
{
    pagedata::beginReply(out);
    CommandThread::serializeRunStatus(out);

    SortedQueueStatsList list;
    // Sort key and limit are set before the first add. Together they keep the domains table to at
    // most five rows.
    list.setSortBy(SSTR("rcpt"));
    list.setMaxItems(5);
    Queues::DomainList domains = gQueues.getDomains(nullptr, true);
    for (AbstractDomain* d : domains) {
        // A domain that has no statistics under "*" is left out of the list.
        if (QueueStats* stats = d->getStats(SSTR("*")))
            list.add(stats);
    }
    list.serialize(out);

    // Each figure is read once into a local, so the percentage is worked out from the very numbers
    // written beside it.
    int64_t total = gSpool.getTotalRecipientsInQueue();
    int64_t max = gSpool.getMaxRecipients();
    XmlSerializer spool(out);
    spool.beginElement(SSTR("spool"), nullptr);
    // Negative figures are written as 0, since the cast alone would turn -1 into
    // 18446744073709551615.
    spool.handleUint64(SSTR("totalRcp"), static_cast<uint64_t>(total < 0 ? 0 : total));
    spool.handleUint64(SSTR("maxRcp"), static_cast<uint64_t>(max < 0 ? 0 : max));
    // With a maximum below 1 the result is 0 and percentOf is not called, so here it sees only
    // positive maxima.
    spool.handleUint64(SSTR("pctOfMaxRcp"), static_cast<uint64_t>(max < 1 ? 0 : pagedata::percentOf(total, max)));
    spool.endElement(SSTR("spool"));

    pagedata::endReply(out, SSTR(""));
}

void HomeServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    pagedata::sendHtml(&serializeHomeData, &writePage, request, response, 5);
}

String HomeServlet::getPctOfQueue(XmlNode* domain, XmlNode* root)
{
    // A null domain or root counts as 0, and a total of 0 is passed on for percentOf to deal with.
    // For 50 of 200 recipients the text is "25", without the percent sign, which the caller adds.
    int64_t rcpts = domain ? pagedata::readDecimal(domain->findChild(SSTR("rcp"), nullptr)) : 0;
    int64_t total = root ? pagedata::readDecimal(root->findPath(SSTR("data.spool.totalRcp"))) : 0;
    String text;
    text.append(static_cast<long long>(pagedata::percentOf(rcpts, total)));
    return text;
}

String HomeServlet::getBuildDate()
{
    return String(gOvBuildDate);
}

String HomeServlet::getPlatform()
{
    SystemInfo info = SystemInfo::obtain();
    String text(info.sysname);
    text.append(' ').append(info.release).append(' ').append(info.version).append(' ').append(info.machine);
    return text;
}

String HomeServlet::getSupportHref()
{
    // The body starts with a placeholder and an empty line, followed by one line each for version,
    // build date and platform.
    String href("mailto:");
    href.append(supportAddress).append("?body=");
    appendPercentEncoded(href, SSTR("<your message here>"));
    // Line breaks are appended in their encoded form. Sent through appendPercentEncoded, their "%"
    // would become "%25" and the mail would show the escape as text.
    href.append("%0a%0a");
    const struct {
        const char* label;
        String value;
    } lines[] = {
        {"Version: ", getVersion()},
        {"Built: ", getBuildDate()},
        {"Platform: ", getPlatform()},
    };
    bool first = true;
    for (const auto& l : lines) {
        // The break goes before each line but the first, so the body does not end in an empty
        // line.
        if (!first)
            href.append("%0a");
        first = false;
        appendPercentEncoded(href, CString(l.label));
        appendPercentEncoded(href, l.value);
    }
    return href;
}
