/*
 * Carries a page's data from a serializer function to the client and supplies the HTML building
 * blocks pages share. A serializer writes an rsp document into whichever processor it is given: a
 * text stream for XML or a tree for HTML, whose root then goes to a page writer. Some helpers
 * leave markup open for a partner to close: beginReply needs endReply, writeListPageStart needs
 * writeListPageEnd, and the caller of startDataTable ends the table. Captions and headings are
 * inserted unescaped, whereas childText encodes what it reads.
 */
#include "console/PageData.h"

#include <cstdint>
#include <cstdlib>

#include "console/HttpServlet.h"
#include "io/LimitedStringOutputStream.h"
#include "xml/StreamXmlProcessor.h"
#include "xml/Xml.h"
#include "xml/TreeXmlProcessor.h"
#include "xml/XmlNode.h"

namespace pagedata {

void beginReply(XmlProcessor& out)
{
    // Both elements stay open for the caller's content until endReply closes them.
    out.beginElement(SSTR("rsp"), nullptr);
    out.beginElement(SSTR("data"), nullptr);
}

void endReply(XmlProcessor& out, const StringDsc& success)
{
    out.endElement(SSTR("data"));
    out.beginElement(SSTR("succ"), nullptr);
    out.handleData(success);
    out.endElement(SSTR("succ"));
    out.endElement(SSTR("rsp"));
}

String buildXml(Serializer serialize)
{
    LimitedStringOutputStream text;
    StreamXmlProcessor xml(text);
    serialize(xml);
    return String(text.asString());
}

Ptr<XmlTree> buildTree(Serializer serialize)
{
    TreeXmlProcessor tree;
    serialize(tree);
    return tree.getTree();
}

void sendXml(Serializer serialize, HttpServletResponse& response)
{
    // Built before the response is touched, so an exception from serialize leaves the response as
    // it was.
    String document = buildXml(serialize);
    response.setContentType(SSTR("text/xml"));
    response.getOutputStream().write(document);
}

void sendHtml(Serializer serialize, PageWriter write, HttpServletRequest& request, HttpServletResponse& response,
              int refreshDefault)
{
    Ptr<XmlTree> tree = buildTree(serialize);
    response.setContentType(SSTR("text/html"));
    // The refresh is a header, so it is set before the page body is written.
    WebuiServlet::setRefresh(request, response, refreshDefault);
    write(response.getOutputStream(), tree->getRoot());
}

void startDataTable(ServletOutputStream& out, const char* caption, int columns)
{
    String line("<table class=\"data\" cellspacing=\"0\" cellpadding=\"3\">\n<tr><th class=\"c\" colspan=\"");
    line.append(columns).append("\">").append(caption).append("</th></tr>");
    out.println(line);
}

void writeListPageStart(ServletOutputStream& out, const CString& title, MenuEntry selected, const char* heading,
                        const CString& helpPath)
{
    WebuiServlet::writeFrameStart(out, title, selected);
    out.println(SSTR("<table width=\"700\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">"));
    String line("<tr><td><h1>");
    line.append(heading).append("</h1></td><td align=\"right\">").append(WebuiServlet::helpLink(helpPath));
    out.print(line);
    out.println(SSTR("</td></tr>\n<tr><td colspan=\"2\">"));
}

void writeListPageEnd(ServletOutputStream& out, XmlNode* root)
{
    out.println(SSTR("</td></tr>\n<tr><td colspan=\"2\">"));
    String summary("<p>");
    // If the document has no succ element, the paragraph holds a non-breaking space.
    summary.append(childText(root, SSTR("succ"), false)).append("</p>");
    out.println(summary);
    out.println(SSTR("</td></tr>\n</table>"));
    WebuiServlet::writeFrameEnd(out);
}

void writeFieldTable(ServletOutputStream& out, const char* caption, std::span<const Field> fields, XmlNode* root)
{
    startDataTable(out, caption, 2);
    for (const Field& f : fields) {
        String line("<tr><th>");
        line.append(f.label).append("</th><td>").append(WebuiServlet::cell(root, CString(f.path), f.raw));
        out.println(line.append("</td></tr>"));
    }
    out.println(SSTR("</table>"));
}

void writeDetailPage(ServletOutputStream& out, XmlNode* root, const CString& title, MenuEntry selected,
                     const CString& helpPath, std::span<const Section> sections)
{
    WebuiServlet::writeFrameStart(out, title, selected);
    out.println(SSTR("<p>&nbsp;</p>"));
    out.println(SSTR("<table width=\"700\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">"));
    String line("<tr><td align=\"right\">");
    line.append(WebuiServlet::helpLink(helpPath)).append("</td></tr>");
    out.println(line);
    // Holds the markup due before the next section: the first one opens a row, later ones also
    // close the row before. The last row is closed after the loop, which counts on there being at
    // least one section.
    const char* before = "<tr><td>";
    for (Section section : sections) {
        out.println(StringDsc(before));
        section(out, root);
        before = "</td></tr>\n<tr><td>";
    }
    out.println(SSTR("</td></tr>\n</table>"));
    out.println(SSTR("<p>&nbsp;</p>"));
    WebuiServlet::writeFrameEnd(out);
}

void sendRequestPage(RequestSerializer serialize, PageWriter write, HttpServletRequest& request,
                     HttpServletResponse& response)
{
    response.setContentType(SSTR("text/html"));
    // Declared outside the try block because the page is written after it. Only gathering is
    // covered: a ServletException thrown by write passes to the caller, as part of the page may
    // already be out.
    Ptr<XmlTree> document;
    try {
        TreeXmlProcessor tree;
        serialize(request, tree);
        document = tree.getTree();
    } catch (const ServletException& e) {
        WebuiServlet::showError(e.getMessage(), response);
        return;
    }
    write(response.getOutputStream(), document->getRoot());
}

int64_t readDecimal(const StringDsc& text)
{
    // strtoll needs a terminated string, while the descriptor is only a pointer with a length.
    // Reading stops at the first character that does not fit, so "12 KB" gives 12.
    String copy(text);
    long long value = std::strtoll(copy.c_str(), nullptr, 10);
    return static_cast<int64_t>(value);
}

int64_t readDecimal(const XmlNode* node)
{
    return node ? readDecimal(node->getData()) : 0;
}

String childText(XmlNode* node, const CString& name, bool formatted)
{
    XmlNode* child = node ? node->findChild(name, nullptr) : nullptr;
    if (!child)
        return String("&nbsp;");
    // Formatting comes before encoding, so formatNumber sees the raw text. The placeholder above
    // skips encoding, which would show it literally.
    return Xml::encode(formatted ? WebuiServlet::formatNumber(child->getData()) : child->getData());
}

int64_t percentOf(int64_t part, int64_t total)
{
    if (total <= 0)
        return 0;
    // Wide enough that part * 100 never overflows.
    __int128 pct = static_cast<__int128>(part) * 100 / total;
    // A small total can push the result past 64 bits: INT64_MAX of 1 would be a hundred times too
    // large for the return type, so it is clamped. In the ordinary case 2 of 3 gives 66, and -2 of
    // 3 gives -66.
    if (pct > INT64_MAX)
        return INT64_MAX;
    if (pct < INT64_MIN)
        return INT64_MIN;
    return static_cast<int64_t>(pct);
}

}  // namespace pagedata
