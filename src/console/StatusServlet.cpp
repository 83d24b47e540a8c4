/*
 * Shows the server's run status as an HTML page of small tables and gives the same data as XML.
 * serializeStatus produces the one document behind both forms, with the status that CommandThread
 * reports wrapped in the common reply. For HTML, writePage walks constant tables of Row entries,
 * each pairing a heading with element paths, and prints the cell found at each path. Run state and
 * uptime are not printed as they stand but derived from the document by getStatus and getUptime.
 */
#include "console/StatusServlet.h"

#include <initializer_list>

#include "console/PageData.h"
#include "control/CommandThread.h"
#include "lang/Exception.h"
#include "util/BinaryTime.h"
#include "util/DeltaTime.h"
#include "xml/Xml.h"
#include "xml/XmlNode.h"

namespace {

// A heading and up to three cell paths; a null path ends the row.
struct Row {
    // Written to the page as markup, without encoding.
    const char* heading;
    // Paths are looked up from the document's root and printed from left to right, so their order
    // must match the headings passed to writeHeadings for the same table.
    const char* paths[3];
};

void writeCells(ServletOutputStream& out, XmlNode* root, const Row& row)
{
    for (const char* path : row.paths) {
        // Stopping at the first null lets a table have fewer than three value columns: a
        // connection row has two paths and yields two cells.
        if (!path)
            break;
        out.print(SSTR("<td>"));
        out.print(WebuiServlet::cell(root, CString(path)));
        out.print(SSTR("</td>"));
    }
}

void writeHeadings(ServletOutputStream& out, std::initializer_list<const char*> headings)
{
    out.print(SSTR("<tr>"));
    // The headings are written unencoded, which lets a caller pass "&nbsp;" for the empty corner
    // above the row headings.
    for (const char* h : headings) {
        out.print(SSTR("<th>"));
        out.print(CString(h));
        out.print(SSTR("</th>"));
    }
    out.println(SSTR("</tr>"));
}

// The columns are recipients, messages and kilobytes. The order of the rows also serves the
// outbound table, which is printed beside this one without row headings.
const Row inboundRows[] = {
    {"total", {"data.status.traffic.total.in.rcp", "data.status.traffic.total.in.msg", "data.status.traffic.total.in.kb"}},
    {"last hour",
     {"data.status.traffic.lastHr.in.rcp", "data.status.traffic.lastHr.in.msg", "data.status.traffic.lastHr.in.kb"}},
    {"top/hour",
     {"data.status.traffic.topPerHr.in.rcp", "data.status.traffic.topPerHr.in.msg",
      "data.status.traffic.topPerHr.in.kb"}},
    {"last minute",
     {"data.status.traffic.lastMin.in.rcp", "data.status.traffic.lastMin.in.msg", "data.status.traffic.lastMin.in.kb"}},
    {"top/minute",
     {"data.status.traffic.topPerMin.in.rcp", "data.status.traffic.topPerMin.in.msg",
      "data.status.traffic.topPerMin.in.kb"}},
};

// The rows must stay in the same order as inboundRows. Their headings are not printed, so the
// reader takes them from the inbound table on the left; a row moved in one array alone would
// appear beside the wrong period.
const Row outboundRows[] = {
    {"total",
     {"data.status.traffic.total.out.rcp", "data.status.traffic.total.out.msg", "data.status.traffic.total.out.kb"}},
    {"last hour",
     {"data.status.traffic.lastHr.out.rcp", "data.status.traffic.lastHr.out.msg", "data.status.traffic.lastHr.out.kb"}},
    {"top/hour",
     {"data.status.traffic.topPerHr.out.rcp", "data.status.traffic.topPerHr.out.msg",
      "data.status.traffic.topPerHr.out.kb"}},
    {"last minute",
     {"data.status.traffic.lastMin.out.rcp", "data.status.traffic.lastMin.out.msg",
      "data.status.traffic.lastMin.out.kb"}},
    {"top/minute",
     {"data.status.traffic.topPerMin.out.rcp", "data.status.traffic.topPerMin.out.msg",
      "data.status.traffic.topPerMin.out.kb"}},
};

// The two paths are the inbound and outbound side; the null in third place keeps writeCells from
// printing another cell.
const Row connectionRows[] = {
    {"active", {"data.status.conn.smtpIn.cur", "data.status.conn.smtpOut.cur", nullptr}},
    {"top", {"data.status.conn.smtpIn.top", "data.status.conn.smtpOut.top", nullptr}},
    {"max", {"data.status.conn.smtpIn.max", "data.status.conn.smtpOut.max", nullptr}},
};

// The middle column counts domains here, where the traffic tables have messages.
const Row queueRows[] = {
    {"SMTP", {"data.status.queue.smtp.rcp", "data.status.queue.smtp.dom", "data.status.queue.smtp.kb"}},
    {"discard", {"data.status.queue.discard.rcp", "data.status.queue.discard.dom", "data.status.queue.discard.kb"}},
    {"file", {"data.status.queue.file.rcp", "data.status.queue.file.dom", "data.status.queue.file.kb"}},
    {"pipe", {"data.status.queue.pipe.rcp", "data.status.queue.pipe.dom", "data.status.queue.pipe.kb"}},
    {"vuRevirirer",
     {"data.status.queue.vuRevirirer.rcp", "data.status.queue.vuRevirirer.dom", "data.status.queue.vuRevirirer.kb"}},
};

// The array is taken by reference so that its length comes from its type; a row added to a table
// is printed without a count to update.
template <size_t N>
void writeRows(ServletOutputStream& out, XmlNode* root, const Row (&rows)[N], bool withHeadings)
{
    for (const Row& row : rows) {
        out.print(SSTR("<tr>"));
        // Without headings each row is one cell narrower, so the caller must pass matching column
        // counts and headings: 4 columns for inbound traffic with row headings, 3 for outbound
        // without.
        if (withHeadings) {
            out.print(SSTR("<th>"));
            out.print(CString(row.heading));
            out.print(SSTR("</th>"));
        }
        writeCells(out, root, row);
        out.println(SSTR("</tr>"));
    }
}

// One heading and a value cell.
void writeHeadedValue(ServletOutputStream& out, const char* heading, const StringDsc& value)
{
    // The value goes out as given, so the caller has to pass text that is ready for HTML.
    out.print(SSTR("<tr><th>"));
    out.print(CString(heading));
    out.print(SSTR("</th><td>"));
    out.print(value);
    out.println(SSTR("</td></tr>"));
}

void writePage(ServletOutputStream& out, XmlNode* root)
{
    WebuiServlet::writeFrameStart(out, SSTR("monitoring"), MenuEntry::Status);
    out.println(SSTR("<table width=\"700\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">"));
    out.print(SSTR("<tr><td align=\"right\">"));
    out.print(WebuiServlet::helpLink(SSTR("statusHelp")));
    out.println(SSTR("</td></tr>\n</table>"));

    // Traffic in and out, side by side.
    out.println(SSTR("<table border=\"0\" cellspacing=\"10\" cellpadding=\"0\">\n<tr><td>"));
    pagedata::startDataTable(out, "Inbound Traffic", 4);
    writeHeadings(out, {"&nbsp;", "rcpts", "msgs", "kbytes"});
    writeRows(out, root, inboundRows, true);
    out.println(SSTR("</table>\n</td><td>"));
    pagedata::startDataTable(out, "Outbound Traffic", 3);
    writeHeadings(out, {"rcpts", "msgs", "kbytes"});
    writeRows(out, root, outboundRows, false);
    out.println(SSTR("</table>\n</td></tr>\n</table>"));

    // Connections, resolver and spool, side by side.
    out.println(SSTR("<table border=\"0\" cellspacing=\"10\" cellpadding=\"0\">\n<tr><td>"));
    pagedata::startDataTable(out, "Connections", 3);
    writeHeadings(out, {"&nbsp;", "in", "out"});
    writeRows(out, root, connectionRows, true);
    out.println(SSTR("</table>\n</td><td>"));
    pagedata::startDataTable(out, "Domain Names", 2);
    writeHeadedValue(out, "cached", WebuiServlet::cell(root, SSTR("data.status.resolver.namesCached")));
    writeHeadedValue(out, "pending", WebuiServlet::cell(root, SSTR("data.status.resolver.queriesPending")));
    // The blank row brings this table to three rows, as many as the Spool table next to it has.
    out.println(SSTR("<tr><th>&nbsp;</th><td>&nbsp;</td></tr>"));
    out.println(SSTR("</table>\n</td><td>"));
    pagedata::startDataTable(out, "Spool", 2);
    writeHeadedValue(out, "files", WebuiServlet::cell(root, SSTR("data.status.spool.files.inUse")));
    writeHeadedValue(out, "directories", WebuiServlet::cell(root, SSTR("data.status.spool.dirs")));
    String init = WebuiServlet::cell(root, SSTR("data.status.spool.initPct"), true);
    // The percent sign is added to the finished cell text, before writeHeadedValue prints both as
    // one value.
    init.append("%");
    writeHeadedValue(out, "initialization", init);
    out.println(SSTR("</table>\n</td></tr>\n</table>"));

    // Queued totals by kind of queue.
    out.println(SSTR("<table border=\"0\" cellspacing=\"10\" cellpadding=\"0\">\n<tr><td>"));
    pagedata::startDataTable(out, "Queues", 4);
    writeHeadings(out, {"&nbsp;", "rcpts", "domains", "kbytes"});
    writeRows(out, root, queueRows, true);
    out.println(SSTR("</table>\n</td></tr>\n</table>"));

    // Run state, start and uptime.
    out.println(SSTR("<table border=\"0\" cellspacing=\"10\" cellpadding=\"0\">\n<tr><td>"));
    out.println(SSTR("<table class=\"data\" cellspacing=\"0\" cellpadding=\"3\">"));
    String line("<tr><th>Status</th><td>");
    // getStatus and getUptime return plain text, so they are encoded here, unlike the start time,
    // which comes from cell.
    line.append(Xml::encode(StatusServlet::getStatus(root)));
    line.append("</td><th>Started on</th><td>");
    line.append(WebuiServlet::cell(root, SSTR("data.status.startupTime"), true));
    line.append("</td><th>Uptime</th><td>");
    line.append(Xml::encode(StatusServlet::getUptime(root)));
    line.append("</td></tr>");
    out.println(line);
    out.println(SSTR("</table>\n</td></tr>\n</table>"));
    WebuiServlet::writeFrameEnd(out);
}

}  // namespace

void StatusServlet::serializeStatus(XmlProcessor& out)
{
    // The status has to be written between beginReply and endReply, because the page looks it up
    // as data.status.
    pagedata::beginReply(out);
    CommandThread::serializeRunStatus(out);
    pagedata::endReply(out, SSTR(""));
}

void StatusServlet::serviceXml(HttpServletRequest&, HttpServletResponse& response)
{
    pagedata::sendXml(&serializeStatus, response);
}

void StatusServlet::serviceHtml(HttpServletRequest& request, HttpServletResponse& response)
{
    pagedata::sendHtml(&serializeStatus, &writePage, request, response, 5);
}

String StatusServlet::getStatus(XmlNode* root)
{
    XmlNode* node = root ? root->findPath(SSTR("data.status.shuttingDown")) : nullptr;
    // A nonzero number in shuttingDown means "stopping". The lookup passes a null node on when
    // there is no root or no such element, and readDecimal decides what that counts as.
    return pagedata::readDecimal(node) != 0 ? String("stopping") : String("running");
}

String StatusServlet::getUptime(XmlNode* root)
{
    if (!root)
        return String();
    // Both times come from the document rather than from the clock, so the uptime fits the moment
    // the status was taken, even if the page is rendered later.
    XmlNode* now = root->findPath(SSTR("data.status.timeNow"));
    XmlNode* start = root->findPath(SSTR("data.status.startupTime"));
    if (!now || !start)
        return String();
    BinaryTime nowTime;
    BinaryTime startTime;
    try {
        nowTime = BinaryTime::parseLocal(now->getData());
        startTime = BinaryTime::parseLocal(start->getData());
    } catch (const Exception&) {
        return String();
    }
    // A start later than now gives an empty text, which also keeps the difference below from being
    // negative. Equal times pass and give an uptime of 0 seconds.
    if (nowTime < startTime)
        return String();
    // The difference is taken in seconds: a start at 10:00:00 and a now of 12:00:05 on the same
    // day give 7205.
    DeltaTime up = DeltaTime::fromSeconds(nowTime.getValue() - startTime.getValue());
    return up.format(DeltaTime::ShowDays | DeltaTime::ShowHours | DeltaTime::ShowSeconds);
}
