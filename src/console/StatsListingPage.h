// What the queues and domains pages share: their arguments with defaults,
// their rsp-shaped document around a statistics listing, the page around the
// listing table and the "View options" form.
#pragma once

#include <cstddef>
#include <span>

#include "console/HttpServlet.h"
#include "control/SortedQueueStatsList.h"
#include "lang/String.h"
#include "util/ArgList.h"
#include "xml/XmlNode.h"
#include "xml/XmlProcessor.h"

namespace statslisting {

struct Default {
    const char* name;
    const char* value;
};

struct Choice {
    const char* value;
    const char* label;
};

// The value of the argument; empty when it is missing.
StringDsc argValue(const ArgList& args, const char* name);
// Appends each default whose argument is missing, in the given order; an
// argument that is present keeps its value, even when empty.
void appendDefaults(ArgList& args, std::span<const Default> defaults);

// "Top N <noun>" ("First N" when sorted by name), the domain and virtual
// MTA when not "*", and the sort order.
String makeTitle(const ArgList& args, const char* noun, const StringDsc& domain, const StringDsc& vmta);

using Lister = Ptr<StringObject> (*)(SortedQueueStatsList& list, const ArgList& args);
using TitleMaker = String (*)(ArgList& args);
// rsp with data (the title, then the listed records) and succ with the
// listing's message; on a CommandException an empty data and fail.
void serialize(ArgList& args, XmlProcessor& out, Lister list, TitleMaker title);

using Serializer = void (*)(ArgList& args, XmlProcessor& out);
using PageWriter = void (*)(ServletOutputStream& out, XmlNode* root, const ArgList& args);
// The whole document, then the text as "text/xml".
void sendXml(ArgList& args, Serializer serialize, HttpServletResponse& response);
// The document as a tree, then the error page for a failed listing, or the
// refresh header (refreshDefault unless the request says otherwise) and
// the page.
void sendHtml(ArgList& args, Serializer serialize, PageWriter write, HttpServletRequest& request,
              HttpServletResponse& response, int refreshDefault);

// The frame, the heading row with the document's title, "Customize View"
// and the Help link, then the start of the cell holding the listing.
void writePageStart(ServletOutputStream& out, XmlNode* root, const CString& title, MenuEntry selected,
                    const CString& helpPath);
// The start of a listing table with its column heads ("l" for a
// left-aligned one), written as given.
void writeTableStart(ServletOutputStream& out, const char* heads);
// The end of the listing's cell, the text of succ and the start of the form
// cell.
void writeSummary(ServletOutputStream& out, XmlNode* root);
// The end of the form cell and of the frame.
void writePageEnd(ServletOutputStream& out);

// The "customize" anchor, the form that GETs action and the head of its
// table.
void writeFormStart(ServletOutputStream& out, const char* action);
// "Display at most" (maxItems, followed by noun), "Refresh every", the
// "Display" button and the end of the form.
void writeFormEnd(ServletOutputStream& out, const ArgList& args, const char* noun);
// One row of the form.
void writeOption(ServletOutputStream& out, const char* label, const StringDsc& control);
// A text field holding the argument's current value.
String textField(const ArgList& args, const char* name, int size);
// Radio buttons; the one equal to the current value (case ignored) is
// checked.
String radioButtons(const ArgList& args, const char* name, std::span<const Choice> choices);

}  // namespace statslisting
