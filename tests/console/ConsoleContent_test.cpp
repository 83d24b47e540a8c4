// The console's fixed files: the style sheet's size and selectors, the logo
// image, and the help pages as well-formed XHTML that tidy accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/ConsoleContent.h"
#include "console/ConsoleTestSupport.h"

using namespace consoletest;

namespace {

// Checks the console's built-in style sheet, logo and help pages directly as constants, without a
// servlet. Two of the tests loop over the table from helpPages(): one searches each page's text
// for its title, menu mark and section headings, the other hands the same page to xmllint and tidy
// through a temporary file. A new help page therefore needs just a row in that table to be covered
// by both. The row's path goes into the failure trace, so a failing check names its page.
struct HelpPage {
    const char* path;
    const CString* page;
    const char* title;
    // A detail page has no menu entry of its own: queueDetailHelp expects queuesHelp to be marked,
    // and domainDetailHelp expects domainsHelp.
    const char* selected;  // the menu entry marked selected
    // The h2 texts in page order. The list must not be empty, because the spacer check computes
    // size() - 1 on an unsigned value.
    std::vector<const char*> sections;
};

const std::vector<HelpPage>& helpPages()
{
    static const std::vector<HelpPage> pages = {
        {"homeHelp", &homeHelpPage, "Oravane Monitoring Help Guide", "homeHelp",
         {"Traffic Totals", "Top Domains in the Queue", "Active Connections", "Queue Totals", "Administration",
          "Resources"}},
        {"statusHelp", &statusHelpPage, "Oravane Monitoring Help Guide", "statusHelp",
         {"Inbound Traffic", "Outbound Traffic", "Connections", "Domain Names", "Spool", "Queues", "Status",
          "Started on", "Uptime"}},
        {"queuesHelp", &queuesHelpPage, "Oravane Monitoring Help Guide", "queuesHelp",
         {"Top 10 queues by number of recipients", "Display options"}},
        {"queueDetailHelp", &queueDetailHelpPage, "Oravane monitoring", "queuesHelp",
         {"Queue Detail", "Last Errors", "Queue Settings"}},
        {"domainsHelp", &domainsHelpPage, "Oravane Monitoring Help Guide", "domainsHelp",
         {"Top 10 domains by number of recipients", "Display options"}},
        {"domainDetailHelp", &domainDetailHelpPage, "Oravane monitoring", "domainsHelp",
         {"Domain Detail", "Virtual MTAs", "Last Errors"}},
        {"vmtasHelp", &vmtasHelpPage, "Oravane Monitoring Help Guide", "vmtasHelp", {"Virtual MTAs"}},
        {"jobsHelp", &jobsHelpPage, "Oravane Monitoring Help Guide", "jobsHelp", {"Jobs"}},
        {"logsHelp", &logsHelpPage, "Oravane Monitoring Help Guide", "logsHelp",
         {"Logging files", "Accounting files", "Goodmail mux logging files", "Goodmail transaction logs"}},
    };
    return pages;
}

// Counts matches that may overlap, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(ConsoleContent, StyleSheetHasItsSizeAndTheSelectorsThePagesUse)
{
    std::string css = str(cssPage);
    EXPECT_EQ(css.size(), 2186u);
    // The length leaves out a terminating NUL that must still follow the text, so the sheet can
    // also be read as a C string.
    EXPECT_EQ(cssPage.pointer[cssPage.length], '\0');
    // Where a name is also the start of a longer selector, the brace is part of the search text:
    // "table {" cannot be satisfied by "table.data {".
    for (const char* selector :
         {"textarea.config", "body", "div.header", "h1", "h2", "p {", "a {", "a:visited", "table {", "td {",
          "td.title", "table.pars {", "table.pars th, table.pars td", "table.pars th.c", "table.data {",
          "table.data th {", "table.data th.c", "table.data th.l, table.data td.l", "table.data td {",
          "table.data td.c", "table.menu {", "table.menu td a {", "table.menu td a:hover", "table.menu td a.selected"})
        EXPECT_NE(css.find(selector), std::string::npos) << selector;
    // Compares totals only; it would not notice braces that are balanced in number but wrongly
    // nested.
    EXPECT_EQ(count(css, "{"), count(css, "}"));
    EXPECT_NE(css.find("#911305"), std::string::npos);
    EXPECT_NE(css.find("#540B03"), std::string::npos);
}

TEST(ConsoleContent, LogoIsACompleteGif)
{
    std::string gif = str(logoPage);
    // A GIF starts with a 6-byte signature and a 7-byte screen descriptor. The assertion ends the
    // test here, so the fixed indexes below stay within the data.
    ASSERT_GT(gif.size(), 13u);
    EXPECT_EQ(gif.substr(0, 6), "GIF89a");
    // The sizes are 16-bit with the low byte first: 0x50 0x00 gives 80. Without the casts, a byte
    // from 0x80 up could be negative where char is signed and would set the upper bits.
    unsigned width = static_cast<unsigned char>(gif[6]) | static_cast<unsigned char>(gif[7]) << 8;
    unsigned height = static_cast<unsigned char>(gif[8]) | static_cast<unsigned char>(gif[9]) << 8;
    EXPECT_EQ(width, 80u);
    EXPECT_EQ(height, 40u);
    EXPECT_NE(gif.find('\0'), std::string::npos) << "the length is explicit: the image holds NUL bytes";
    EXPECT_EQ(gif.back(), ';') << "the trailer ends the image";
}

TEST(ConsoleContent, HelpPagesCarryTitleMenuAndTheirSections)
{
    for (const HelpPage& help : helpPages()) {
        SCOPED_TRACE(help.path);
        std::string page = str(*help.page);
        // Searching backwards from position 0 can match only at the very start, so nothing may
        // precede the document type.
        EXPECT_EQ(page.rfind("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"", 0), 0u);
        EXPECT_NE(page.find(std::string("<title>") + help.title + "</title>"), std::string::npos);
        EXPECT_NE(page.find("<h1>Oravane Monitoring Help Guide</h1>"), std::string::npos);
        EXPECT_NE(page.find("href=\"css.css\""), std::string::npos);
        EXPECT_NE(page.find("window.close()"), std::string::npos);
        EXPECT_NE(page.find(">Close This Window</a>"), std::string::npos);
        EXPECT_NE(page.find("<table summary=\"help\" width=\"550\""), std::string::npos);
        for (const char* entry :
             {"homeHelp", "statusHelp", "queuesHelp", "domainsHelp", "vmtasHelp", "jobsHelp", "logsHelp"}) {
            // Comparing as std::string compares the characters; two const char* would compare
            // addresses.
            bool selected = std::string(entry) == help.selected;
            EXPECT_EQ(page.find(std::string("href=\"") + entry + "\" class=\"selected\"") != std::string::npos,
                      selected)
                << entry;
        }
        // The loop looks at seven known links; this count also rules out a mark on any other
        // element.
        EXPECT_EQ(count(page, "class=\"selected\""), 1u);
        size_t at = 0;
        for (const char* section : help.sections) {
            size_t found = page.find(std::string("<h2>") + section + "</h2>", at);
            EXPECT_NE(found, std::string::npos) << section << " (in order)";
            // After a miss the position stays where it was, so one absent heading does not make
            // the later ones fail too.
            if (found != std::string::npos)
                at = found;
        }
        EXPECT_EQ(count(page, "<h2>"), help.sections.size());
        // A spacer row stands between sections but not after the last: nine sections need eight, a
        // single one needs none.
        EXPECT_EQ(count(page, "<td height=\"30\"></td>"), help.sections.size() - 1);
    }
}

TEST(ConsoleContent, HelpPagesAreWellFormedAndTidy)
{
    if (!haveTool("/usr/bin/xmllint") || !haveTool("/usr/bin/tidy"))
        GTEST_SKIP() << "xmllint or tidy not installed (scripts/setup installs them)";
    for (const HelpPage& help : helpPages()) {
        SCOPED_TRACE(help.path);
        // Without --valid this checks well-formedness and does not validate against the document
        // type.
        auto xmllint = runOnFile("/usr/bin/xmllint --noout", str(*help.page));
        EXPECT_EQ(xmllint.first, 0) << xmllint.second;
        // 0: neither errors nor warnings.
        auto tidy = runOnFile("/usr/bin/tidy -q -e", str(*help.page));
        EXPECT_EQ(tidy.first, 0) << tidy.second;
    }
}
