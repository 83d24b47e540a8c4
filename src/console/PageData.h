// What the console pages share between gathering their data and writing it:
// the whole document is built before anything goes to the client, so no lock
// is held while the client reads and a failure leaves nothing half-written.
#pragma once

#include <cstdint>
#include <span>

#include "console/HttpServlet.h"
#include "console/HttpServletRequest.h"
#include "console/HttpServletResponse.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "xml/XmlProcessor.h"
#include "xml/XmlTree.h"

namespace pagedata {

using Serializer = void (*)(XmlProcessor& out);

// Begins the rsp and data elements of a page's document.
void beginReply(XmlProcessor& out);
// Ends data, writes succ with the text and ends rsp.
void endReply(XmlProcessor& out, const StringDsc& success);

// The document as XML text.
String buildXml(Serializer serialize);
// The document as a tree whose root is the rsp element.
Ptr<XmlTree> buildTree(Serializer serialize);
// buildXml, then the text as "text/xml".
void sendXml(Serializer serialize, HttpServletResponse& response);

// Writes the HTML page of a document's tree (root: the rsp element).
using PageWriter = void (*)(ServletOutputStream& out, XmlNode* root);
// buildTree, then "text/html", the refresh header (refreshDefault seconds
// unless the request says otherwise) and the page.
void sendHtml(Serializer serialize, PageWriter write, HttpServletRequest& request, HttpServletResponse& response,
              int refreshDefault);

// Opens a "data" table whose first row is the caption across columns.
void startDataTable(ServletOutputStream& out, const char* caption, int columns);
// A listing page: the frame, a heading row with the first-level heading
// and the Help link, then the start of the cell holding the listing.
void writeListPageStart(ServletOutputStream& out, const CString& title, MenuEntry selected, const char* heading,
                        const CString& helpPath);
// Closes that cell, writes the text of "succ" below it and ends the frame.
void writeListPageEnd(ServletOutputStream& out, XmlNode* root);

// A two-column data table below caption: for each field a heading and the
// cell at its path below root (WebuiServlet::cell, raw or formatted).
struct Field {
    const char* label;
    const char* path;
    bool raw;
};
void writeFieldTable(ServletOutputStream& out, const char* caption, std::span<const Field> fields, XmlNode* root);

// A detail page: the frame, the Help link at the top right and the sections
// one below another.
using Section = void (*)(ServletOutputStream& out, XmlNode* root);
void writeDetailPage(ServletOutputStream& out, XmlNode* root, const CString& title, MenuEntry selected,
                     const CString& helpPath, std::span<const Section> sections);

// "text/html", then the document that serialize gathers from the request
// and the page write makes of it; a ServletException while gathering shows
// the error page instead.
using RequestSerializer = void (*)(HttpServletRequest& request, XmlProcessor& out);
void sendRequestPage(RequestSerializer serialize, PageWriter write, HttpServletRequest& request,
                     HttpServletResponse& response);

// The leading decimal digits of text (an optional sign first) as strtoll
// reads them; 0 without digits, clamped at the 64-bit limits.
int64_t readDecimal(const StringDsc& text);
// readDecimal of the node's text; 0 for a missing node.
int64_t readDecimal(const XmlNode* node);
// The text of node's child name through formatNumber (when formatted) and
// Xml::encode; "&nbsp;" when there is no such child.
String childText(XmlNode* node, const CString& name, bool formatted);

// part * 100 / total truncated; 0 when total is 0 or less.
int64_t percentOf(int64_t part, int64_t total);

}  // namespace pagedata
