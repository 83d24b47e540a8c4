/*
 * Dispatches console requests and supplies what the HTML pages have in common.
 * HttpServlet::service chooses doGet or doPost by the request method, and both throw unless a
 * subclass overrides them; WebuiServlet replaces that choice with one between serviceXml and
 * serviceHtml. A page writes its own markup between writeFrameStart and writeFrameEnd, using cell
 * and helpLink for fragments that are already encoded. StaticServlet keeps the dispatch by method
 * and answers GET from content it holds.
 */
#include "console/HttpServlet.h"

#include <cstdlib>

#include "config/MtaInfo.h"
#include "util/NumericTime.h"
#include "xml/TreeXmlProcessor.h"
#include "xml/Xml.h"
#include "xml/XmlNode.h"

namespace {

// The bytes a URL may carry as they are: the unreserved and the reserved
// characters. "%" stays only as the start of an escape.
constexpr CharSet makeUrlChars()
{
    CharSet set;
    set.addRange('a', 'z').addRange('A', 'Z').addRange('0', '9').add("-._~:/?#[]@!$&'()*+,;=");
    return set;
}
constexpr CharSet urlChars = makeUrlChars();

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The URL with every other byte percent-encoded.
String encodeUrl(const StringDsc& url)
{
    String encoded;
    // The test i + 2 < length makes sure both hex digits lie inside the text before they are
    // looked at. So "%41" stays as it is, its digits passing as ordinary characters in the next
    // rounds, while "100%" becomes "100%25" and "a b" becomes "a%20b". A CR or LF is escaped too,
    // which keeps the Refresh header on one line.
    for (int32_t i = 0; i < url.length; ++i) {
        char c = url.pointer[i];
        if (urlChars.contains(c)
            || (c == '%' && i + 2 < url.length && isHexDigit(url.pointer[i + 1]) && isHexDigit(url.pointer[i + 2])))
            encoded.append(c);
        else
            encoded.append('%').appendHexByte(static_cast<unsigned char>(c));
    }
    return encoded;
}

// Target and label have to be valid markup as they stand, because writeFrameStart appends them
// without encoding.
struct MenuItem {
    MenuEntry entry;
    const char* target;
    const char* label;
};

// Queues has to come directly before Domains: writeFrameStart swaps the two by stepping one index
// up or down.
const MenuItem menuItems[] = {
    {MenuEntry::Home, "/", "Home"},          {MenuEntry::Status, "status", "Status"},
    {MenuEntry::Queues, "queues", "Queues"}, {MenuEntry::Domains, "domains", "Domains"},
    {MenuEntry::Vmtas, "vmtas", "Virtual MTAs"}, {MenuEntry::Jobs, "jobs", "Jobs"},
    {MenuEntry::Logs, "logs", "Logs"},
};

// Ends inside the title element, where writeFrameStart appends the encoded title; the next piece
// closes it.
const char frameHead[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">\n"
    "<head>\n"
    "<title>Oravane ";

// Ends inside the cell that takes the version text, and frameMenu closes that cell.
const char frameHeader[] =
    "</title>\n"
    "<link rel=\"stylesheet\" type=\"text/css\" media=\"all\" href=\"css.css\" />\n"
    "</head>\n"
    "<body>\n"
    "<!-- top navigation header -->\n"
    "<div class=\"header\">\n"
    "<table summary=\"header\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n"
    "<tr>\n"
    "<td width=\"81\"><a href=\"https://www.oravane.example/\"><img src=\"logo.gif\" alt=\"Oravane\" border=\"0\" "
    "vspace=\"2\" hspace=\"3\" /></a></td>\n"
    "<td class=\"title\" align=\"right\">Oravane&trade; ";

const char frameMenu[] =
    "&nbsp;</td>\n"
    "</tr>\n"
    "</table>\n"
    "<table summary=\"menu\" class=\"menu\" cellspacing=\"0\" cellpadding=\"0\">\n"
    "<tr>\n";

const char frameMenuEnd[] =
    "</tr>\n"
    "</table>\n"
    "</div>\n"
    "<!-- end of top navigation header -->\n";

void writePage(const CString& message, bool success, HttpServletResponse& response)
{
    TreeXmlProcessor tree;
    // One variable serves to open, close and look up the element, so the three cannot drift apart.
    CString element = success ? SSTR("succ") : SSTR("fail");
    const char* noAttributes[] = {nullptr};
    tree.beginElement(SSTR("rsp"), noAttributes);
    tree.beginElement(element, noAttributes);
    tree.handleData(message);
    tree.endElement(element);
    tree.endElement(SSTR("rsp"));
    Ptr<XmlTree> reply = tree.getTree();
    XmlNode* node = reply->getRoot()->findPath(element);

    ServletOutputStream& out = response.getOutputStream();
    String page;
    page.append(success ? SSTR("<p>") : SSTR("<p><b>Error: </b>"));
    // An empty message, or a lookup that finds nothing, still gives a paragraph, filled with a
    // non-breaking space.
    if (node && !node->getData().isEmpty())
        page.append(Xml::encode(node->getData()));
    else
        page.append(SSTR("&nbsp;"));
    page.append(SSTR("</p>\n\n"));
    WebuiServlet::writeFrameStart(out, SSTR("log files"), MenuEntry::None);
    out.write(page);
    WebuiServlet::writeFrameEnd(out);
}

}  // namespace

const char WebuiServlet::accessDeniedMessage[] =
    "Access denied.  Please consult the http-access directive in the User's Guide for more information.";

void HttpServlet::service(HttpServletRequest& request, HttpServletResponse& response)
{
    String method = request.getMethod();
    if (method.equalsIgnoreCase("get")) {
        doGet(request, response);
    } else if (method.equalsIgnoreCase("post")) {
        doPost(request, response);
    } else {
        // HEAD has no branch of its own and ends here like an unknown name.
        refuseMethod(method);
    }
}

void HttpServlet::refuseMethod(const StringDsc& method)
{
    String text(SSTR("Method \""));
    text.append(method).append(SSTR("\" not supported"));
    throw ServletException(text);
}

void HttpServlet::doGet(HttpServletRequest&, HttpServletResponse&) { throw ServletException(SSTR("GET not supported")); }

void HttpServlet::doPost(HttpServletRequest&, HttpServletResponse&)
{
    throw ServletException(SSTR("POST not supported"));
}

void WebuiServlet::service(HttpServletRequest& request, HttpServletResponse& response)
{
    Ptr<StringObject> format = request.getParameter(SSTR("format"));
    if (format && format->getString() == SSTR("xml"))
        serviceXml(request, response);
    else
        serviceHtml(request, response);
}

void WebuiServlet::serviceXml(HttpServletRequest&, HttpServletResponse& response)
{
    response.sendError(400, SSTR("XML format not supported"));
}

String WebuiServlet::getVersion() { return String(gOvVersionText); }

String WebuiServlet::formatNumber(const StringDsc& number)
{
    // A sign or a word in front means the text is left alone, so "-1234" gets no separator. Empty
    // text passes this test, but the loop below then has nothing to do.
    if (!number.isEmpty() && !(number.pointer[0] >= '0' && number.pointer[0] <= '9'))
        return String(number);
    String text(number);
    int point = text.indexOf('.');
    if (point < 0)
        point = text.length;
    // Working from right to left keeps the positions still to come valid after an insertion. For
    // "1234567.89" the point is at 7, so commas go in at 4 and then at 1, giving "1,234,567.89".
    // Stopping at 0 keeps "123" from becoming ",123".
    for (int position = point - 3; position > 0; position -= 3)
        text.Insert(SSTR(","), position);
    return text;
}

void WebuiServlet::pars2args(HttpServletRequest& request, ArgList& args)
{
    for (Ptr<Iterator<String>> names = request.getParameterNames(); names->hasNext();) {
        String name = names->next();
        Ptr<StringObject> value = request.getParameter(name);
        // A name whose value is null still gets an argument, with empty text.
        args.append(name, value ? StringDsc(value->getString()) : StringDsc());
    }
}

void WebuiServlet::showSuccess(const CString& message, HttpServletResponse& response)
{
    writePage(message, true, response);
}

void WebuiServlet::showError(const CString& message, HttpServletResponse& response)
{
    writePage(message, false, response);
}

void WebuiServlet::showAccessDeniedError(HttpServletResponse& response)
{
    // The array's size counts the terminating zero byte, which must not become part of the
    // message.
    showError(CString(accessDeniedMessage, static_cast<int32_t>(sizeof accessDeniedMessage - 1)), response);
}

void WebuiServlet::setRefresh(HttpServletRequest& request, HttpServletResponse& response, int defaultSeconds)
{
    long seconds = defaultSeconds;
    Ptr<StringObject> value = request.getParameter(SSTR("refresh"));
    // Text that does not start with a number reads as 0, so "refresh=abc" turns the reload off
    // just as "refresh=0" does, while "30s" counts as 30.
    if (value)
        seconds = strtol(value->c_str(), nullptr, 10);
    if (seconds <= 0)
        return;
    String header;
    // The full URL keeps its query, so a refresh parameter in it applies again at the next load.
    header.append(seconds).append(SSTR(";url=")).append(encodeUrl(request.getRequestFullURL()));
    response.setHeader(SSTR("Refresh"), header);
}

void WebuiServlet::writeFrameStart(ServletOutputStream& out, const CString& title, MenuEntry selected,
                                   bool withDomainsFirst)
{
    String text(SSTR(frameHead));
    text.append(Xml::encode(title)).append(SSTR(frameHeader));
    text.append(Xml::encode(getVersion())).append(SSTR(frameMenu));
    for (size_t i = 0; i < sizeof menuItems / sizeof menuItems[0]; ++i) {
        size_t index = i;
        // The test looks at the position, not at the entry shown there. Position 2 takes entry 3
        // and position 3 takes entry 2; the others keep their own. The selected mark is compared
        // with the entry after the swap, so it moves along with it.
        if (withDomainsFirst && (menuItems[i].entry == MenuEntry::Queues || menuItems[i].entry == MenuEntry::Domains))
            index = menuItems[i].entry == MenuEntry::Queues ? i + 1 : i - 1;
        const MenuItem& item = menuItems[index];
        text.append(SSTR("<td><a href=\"")).append(item.target).append('"');
        if (item.entry == selected)
            text.append(SSTR(" class=\"selected\""));
        text.append('>').append(item.label).append(SSTR("</a></td>\n"));
    }
    text.append(SSTR(frameMenuEnd));
    out.write(text);
}

void WebuiServlet::writeFrameEnd(ServletOutputStream& out) { out.write(SSTR("</body>\n</html>\n")); }

String WebuiServlet::helpLink(const CString& helpPath)
{
    String link(SSTR("<a href=\""));
    link.append(Xml::encode(helpPath));
    // Returning false keeps the browser from also following the link in the main window. With
    // scripts turned off, the plain href still opens the help page.
    link.append(SSTR("\" onclick=\"window.open(this.href, 'help', 'width=595,height=600,scrollbars=yes,"
                     "resizable=yes'); return false;\">Help</a>"));
    return link;
}

String WebuiServlet::cell(XmlNode* root, const CString& path, bool raw)
{
    XmlNode* node = root ? root->findPath(path) : nullptr;
    if (!node)
        return String(SSTR("&nbsp;"));
    // Separators go in before encoding, so that formatNumber counts plain characters and not those
    // of an entity. A node that exists but is empty gives an empty cell, not the filler.
    return Xml::encode(raw ? StringDsc(node->getData()) : StringDsc(formatNumber(node->getData())));
}

StaticServlet::StaticServlet(const CString& content, const CString& contentType)
    : _content(content), _contentType(contentType)
{
}

void StaticServlet::doGet(HttpServletRequest&, HttpServletResponse& response)
{
    response.setContentType(_contentType);
    // The length is taken from the same string that is written below, so the two agree. Headers
    // are set before the first write to the stream.
    String length;
    length.append(_content.length);
    response.setHeader(SSTR("Content-Length"), length);
    response.setHeader(SSTR("Date"), NumericTime::formatCurrentGmtTimeRfc1123());
    response.setHeader(SSTR("Cache-Control"), SSTR("public, max-age=300"));
    response.getOutputStream().write(_content);
}
