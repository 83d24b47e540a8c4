// What the console pages share between gathering their data and writing it:
// the whole document is built before anything goes to the client, so no lock
// is held while the client reads and a failure leaves nothing half-written.
#pragma once

#include <cstdint>

#include "console/HttpServletResponse.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "xml/XmlProcessor.h"
#include "xml/XmlTree.h"

namespace pagedata {

using Serializer = void (*)(XmlProcessor& out);

// The document as XML text.
String buildXml(Serializer serialize);
// The document as a tree whose root is the rsp element.
Ptr<XmlTree> buildTree(Serializer serialize);
// buildXml, then the text as "text/xml".
void sendXml(Serializer serialize, HttpServletResponse& response);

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
