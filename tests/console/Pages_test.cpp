// The status, home, virtual-MTA and jobs pages over real queues and run
// state: headings, cells, number formatting, missing values, the refresh
// header, the XML forms, the top-five and percentage rules, the encoding of
// names, nothing written when the run status cannot be taken, and every
// page accepted by tidy and by xmllint against the XHTML document type.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "console/ConsoleTestSupport.h"
#include "console/HomeServlet.h"
#include "console/JobsServlet.h"
#include "console/PageData.h"
#include "console/PagesFixture.h"
#include "console/StatusServlet.h"
#include "console/VmtasServlet.h"
#include "lang/Exception.h"
#include "queue/QueueFixture.h"
#include "queue/RegistryFixture.h"
#include "runtime/TrafficStats.h"
#include "runtime/ov.h"
#include "spool/SpoolFixture.h"
#include "xml/TreeXmlProcessor.h"

namespace {

using consoletest::Answer;
using consoletest::get;
using consoletest::haveTool;
using consoletest::str;
using consoletest::treeOf;
using consoletest::xhtmlProblems;

// The frame of a page: the refresh it asks for, its title, the menu entry
// marked selected and its help link.
void expectFrame(const Answer& a, const char* refresh, const char* title, const char* entry, const char* help)
{
    // Comparing the position with 0 asks for the header to begin with the interval, so an expected
    // "5" does not match "15;url=".
    EXPECT_EQ(0u, a.header("Refresh").find(std::string(refresh) + ";url=")) << a.header("Refresh");
    EXPECT_NE(std::string::npos, a.body.find(std::string("<title>Oravane ") + title + "</title>")) << title;
    EXPECT_NE(std::string::npos, a.body.find(std::string("<a href=\"") + entry + "\" class=\"selected\">")) << entry;
    EXPECT_NE(std::string::npos, a.body.find(std::string("<a href=\"") + help + "\"")) << help;
}

// The row of a table: the cells' texts joined by "|".
std::string rowAfter(const std::string& body, const std::string& heading)
{
    // Takes the first heading with this text and reads up to the end of its row. Where several
    // tables use the same heading, such as "total", the first one on the page is found.
    size_t at = body.find("<th>" + heading + "</th>");
    if (at == std::string::npos)
        return "(no row " + heading + ")";
    size_t end = body.find("</tr>", at);
    std::string row = body.substr(at, end - at);
    std::string cells;
    // The lazy match stops at the nearest closing tag, so neighbouring cells are not merged.
    // Markup inside a cell, such as a link, stays in the result.
    std::regex cell("<td[^>]*>(.*?)</td>");
    for (auto it = std::sregex_iterator(row.begin(), row.end(), cell); it != std::sregex_iterator(); ++it)
        cells += (cells.empty() ? "" : "|") + (*it)[1].str();
    return cells;
}

// The rows of the table that follows marker, each as its cells joined by "|".
std::vector<std::string> rowsAfter(const std::string& body, const std::string& marker)
{
    std::vector<std::string> rows;
    size_t at = body.find(marker);
    if (at == std::string::npos)
        return rows;
    // The table ends at the first closing tag after marker, which keeps rows of later tables out.
    size_t end = body.find("</table>", at);
    std::string table = body.substr(at, end - at);
    std::regex tr("<tr>(.*?)</tr>");
    std::regex td("<td[^>]*>(.*?)</td>");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), tr); it != std::sregex_iterator(); ++it) {
        std::string row = (*it)[1].str();
        std::string cells;
        // A flag, rather than a test for empty text, decides on the bar, so an empty first cell
        // still counts: an empty cell and "5" give "|5".
        bool any = false;
        for (auto c = std::sregex_iterator(row.begin(), row.end(), td); c != std::sregex_iterator(); ++c) {
            cells += (any ? "|" : "") + (*c)[1].str();
            any = true;
        }
        // A row made up of heading cells only is dropped, so callers can compare the result with
        // the data rows alone.
        if (any)
            rows.push_back(cells);
    }
    return rows;
}

// Passes only if xmllint exits with 0 and prints nothing. --noout keeps it from printing the
// document, so what is left in problems are its complaints.
bool xmlWellFormed(const std::string& xml, std::string& problems)
{
    auto [code, out] = consoletest::runOnFile("/usr/bin/xmllint --noout", xml);
    problems = out;
    return code == 0 && problems.empty();
}

class PagesTest : public PagesFixture {
protected:
    // Shared by the tests that walk through a table of several pages; the tests of a single page
    // make their own servlet.
    StatusServlet status;
    HomeServlet home;
    VmtasServlet vmtas;
    JobsServlet jobs;
};

// ------------------------------------------------------------------ status

TEST_F(PagesTest, StatusPageShowsTheRunStatus)
{
    MessageTraffic in;
    in.recipients = 1234567;
    in.messages = 3;
    in.bytes = 1264128000;  // 1,234,500.0 kilobytes
    gTrafficStats.addInbound(in);
    gTrafficStats.addOutbound(2, 1, 1536);
    gTrafficStats.update();
    // Four recipients of 2048 bytes and one of 512 give 8704 bytes, which the page has to show as
    // 8.5 kilobytes.
    fillQueue("a.status.test", "v1", 4, 2048);
    fillQueue("b.status.test", "v1", 1, 512);

    StatusServlet page;
    Answer a = get(page, "status");
    EXPECT_EQ("HTTP/1.1 200 Ok", a.statusLine);
    EXPECT_EQ("text/html", a.header("Content-Type"));
    expectFrame(a, "5", "monitoring", "status", "statusHelp");
    for (const char* caption : {">Inbound Traffic<", ">Outbound Traffic<", ">Connections<", ">Domain Names<",
                                ">Spool<", ">Queues<"})
        EXPECT_NE(std::string::npos, a.body.find(caption)) << caption;

    // Numbers in the HTML form are grouped by thousands, and kilobytes are given with one decimal.
    EXPECT_EQ("1,234,567|3|1,234,500.0", rowAfter(a.body, "total"));
    EXPECT_EQ("1,234,567|3|1,234,500.0", rowAfter(a.body, "top/hour"));
    // The outbound table is found through its caption because rowAfter would stop at the "total"
    // row of the inbound table. The 1536 bytes added above appear as 1.5 kilobytes.
    std::vector<std::string> out = rowsAfter(a.body, ">Outbound Traffic<");
    ASSERT_EQ(5u, out.size());
    EXPECT_EQ("2|1|1.5", out[0]);
    EXPECT_EQ("2|1|1.5", out[2]);
    // Five recipients in two domains; the pipe row below stays at zero as neither queue counts
    // there.
    EXPECT_EQ("5|2|8.5", rowAfter(a.body, "SMTP"));
    EXPECT_EQ("0|0|0.0", rowAfter(a.body, "pipe"));
    EXPECT_EQ("0|0", rowAfter(a.body, "active"));
    EXPECT_EQ("0", rowAfter(a.body, "cached"));
    EXPECT_EQ("0%", rowAfter(a.body, "initialization"));
    EXPECT_EQ(std::string::npos, a.body.find("<th>alias</th>"));
    std::smatch m;
    // Captures the start time and the uptime in one match, which also fixes the order of the three
    // headings and their cells.
    ASSERT_TRUE(std::regex_search(a.body, m,
                                  std::regex("<th>Status</th><td>running</td><th>Started on</th><td>"
                                             "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)</td><th>Uptime</th>"
                                             "<td>(.*?)</td>")))
        << a.body;
    // The expected text is formatted from the same instant by the same local-time routine, so the
    // test does not depend on the machine's time zone. The uptime grows with the clock, so only
    // its shape is checked.
    EXPECT_EQ(str(BinaryTime(1277856000).formatLocal()), m[1].str());
    EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(" *\\d+ +\\d+:\\d\\d:\\d\\d"))) << m[2].str();
}

// Without a parameter the page refreshes every 5 seconds. Leading digits are enough to set another
// interval, so "30x..." counts as 30, while zero, a negative number or plain text turn the refresh
// off.
TEST_F(PagesTest, StatusRefreshVariants)
{
    struct Case {
        const char* query;
        const char* refresh;  // the header's start; "" for none
    };
    const Case cases[] = {
        {"", "5;url="},
        {"?refresh=30", "30;url="},
        {"?refresh=30x%3Cscript%3E", "30;url="},
        {"?refresh=0", ""},
        {"?refresh=-4", ""},
        {"?refresh=abc", ""},
    };
    StatusServlet page;
    for (const Case& c : cases) {
        Answer a = get(page, std::string("status") + c.query);
        std::string refresh = a.header("Refresh");
        if (!*c.refresh) {
            // Counts the header rather than reading its value, so that a header sent with an empty
            // value would also fail.
            EXPECT_EQ(0u, a.count("Refresh")) << c.query;
            continue;
        }
        EXPECT_EQ(0u, refresh.find(c.refresh)) << c.query << " -> " << refresh;
        EXPECT_NE(std::string::npos, refresh.find("status")) << refresh;
        // The header repeats the request's address. Had the %3C and %3E of the third case been
        // decoded on the way, raw angle brackets would show up here.
        EXPECT_EQ(std::string::npos, refresh.find_first_of("<> \"")) << "raw request bytes in " << refresh;
    }
}

TEST_F(PagesTest, StatusStoppingAndXmlForm)
{
    // Started and stopping are both set: a daemon that is shutting down still serves its status
    // page.
    setRunState(true, true);
    StatusServlet page;
    Answer html = get(page, "status");
    EXPECT_NE(std::string::npos, html.body.find("<th>Status</th><td>stopping</td>"));

    Answer xml = get(page, "status?format=xml&refresh=9");
    EXPECT_EQ("text/xml", xml.header("Content-Type"));
    EXPECT_EQ(0u, xml.count("Refresh")) << "the XML form takes no refresh";
    EXPECT_EQ(0u, xml.body.find("<rsp><data><mta><product><name>Oravane</name>")) << xml.body;
    const std::string tail = "</status></data><succ></succ></rsp>";
    // Has to be an ASSERT: with a body shorter than tail the subtraction below would wrap around
    // and substr would throw.
    ASSERT_GE(xml.body.size(), tail.size());
    EXPECT_EQ(tail, xml.body.substr(xml.body.size() - tail.size()));
    // The same state that the HTML form shows as "stopping" is a 1 in the XML form.
    EXPECT_NE(std::string::npos, xml.body.find("<shuttingDown>1</shuttingDown>"));
    // Without xmllint only this check is left out; the comparisons around it still run.
    if (haveTool("/usr/bin/xmllint")) {
        std::string problems;
        EXPECT_TRUE(xmlWellFormed(xml.body, problems)) << problems;
    }
    // Upper-case XML is not the XML form.
    EXPECT_EQ("text/html", get(page, "status?format=XML").header("Content-Type"));
}

TEST_F(PagesTest, NothingIsWrittenBeforeStartUp)
{
    // Takes back the started state that the fixture's SetUp has set.
    setRunState(false);
    struct Case {
        HttpServlet* page;
        const char* target;
    };
    for (const Case& c : {Case{&status, "status"}, Case{&status, "status?format=xml"}, Case{&home, ""}}) {
        TextOutput out;
        std::unique_ptr<HttpServletRequest> request =
            consoletest::requestOf(std::string("GET /") + c.target + " HTTP/1.0\r\n\r\n");
        {
            // The response lives in a scope of its own, so its destructor has run before out.text
            // is examined. Bytes written only at destruction would be found too.
            HttpServletResponse response(out);
            try {
                // The servlet is called directly so that its exception reaches the test and the
                // response can be examined afterwards.
                c.page->service(*request, response);
                ADD_FAILURE() << c.target << ": no exception";
            } catch (const IllegalStateException& e) {
                EXPECT_EQ("Oravane not yet started", str(e.getMessage()));
            }
            // As long as the response is not committed, the caller is still free to send an error
            // answer in its place.
            EXPECT_FALSE(response.isCommitted()) << c.target;
        }
        EXPECT_EQ("", out.text) << c.target;
    }
}

// Both functions work on an XML tree alone, so the test needs neither queues nor a run state and
// can set the times freely.
TEST(StatusFunctionsTest, StatusAndUptime)
{
    struct Case {
        // A shuttingDown value that is a number other than zero, such as 1 or 12, means stopping.
        // Zero, text that is no number and a missing element all mean running.
        const char* status;  // the inside of the status element
        const char* runState;
        // Days padded to three places, hours to two, then minutes and seconds with leading zeros.
        // From 08:00:00 on one day to 10:03:04 on the next is "  1  2:03:04". A missing or
        // unreadable time, or a start later than now, gives an empty text.
        const char* uptime;
    };
    const Case cases[] = {
        {"<timeNow>2024-03-10 10:03:04</timeNow><startupTime>2024-03-09 08:00:00</startupTime>"
         "<shuttingDown>0</shuttingDown>",
         "running", "  1  2:03:04"},
        {"<timeNow>2024-03-09 08:00:00</timeNow><startupTime>2024-03-09 08:00:00</startupTime>"
         "<shuttingDown>1</shuttingDown>",
         "stopping", "  0  0:00:00"},
        {"<timeNow>2024-05-19 08:00:59</timeNow><startupTime>2024-03-09 07:00:00</startupTime>", "running",
         " 71  1:00:59"},
        // The clock was set back.
        {"<timeNow>2024-03-09 07:59:59</timeNow><startupTime>2024-03-09 08:00:00</startupTime>", "running", ""},
        {"<timeNow>soon</timeNow><startupTime>2024-03-09 08:00:00</startupTime><shuttingDown>x</shuttingDown>",
         "running", ""},
        {"<startupTime>2024-03-09 08:00:00</startupTime><shuttingDown>12</shuttingDown>", "stopping", ""},
        {"", "running", ""},
    };
    for (const Case& c : cases) {
        Ptr<XmlTree> tree = treeOf(std::string("<rsp><data><status>") + c.status + "</status></data></rsp>");
        EXPECT_EQ(c.runState, str(StatusServlet::getStatus(tree->getRoot()))) << c.status;
        EXPECT_EQ(c.uptime, str(StatusServlet::getUptime(tree->getRoot()))) << c.status;
    }
    // A missing root is accepted and treated like a status element without content.
    EXPECT_EQ("running", str(StatusServlet::getStatus(nullptr)));
    EXPECT_EQ("", str(StatusServlet::getUptime(nullptr)));
}

// -------------------------------------------------------------------- home

TEST_F(PagesTest, HomeTopFiveWithTiesByName)
{
    // c.home.test has queues under two virtual MTAs, and its 7 and 1 recipients are added up to 8.
    // b is filled before a with the same count, so the expected a before b can only come from
    // sorting by name. d has one recipient and falls out as the sixth domain.
    fillQueue("c.home.test", "v1", 7);
    fillQueue("b.home.test", "v1", 5);
    fillQueue("a.home.test", "v2", 5);
    fillQueue("e.home.test", "", 3);
    fillQueue("f.home.test", "v1", 2);
    fillQueue("d.home.test", "v1", 1);
    fillQueue("c.home.test", "v2", 1);
    MessageTraffic in;
    in.recipients = 24;
    in.messages = 7;
    gTrafficStats.addInbound(in);
    gTrafficStats.update();

    HomeServlet page;
    Answer a = get(page, "");
    EXPECT_EQ("HTTP/1.1 200 Ok", a.statusLine);
    expectFrame(a, "5", "monitoring", "/", "homeHelp");
    std::vector<std::string> top = rowsAfter(a.body, ">Top Domains in the Queue<");
    // 24 recipients in all: 8 of them are 33%.
    const std::vector<std::string> expected = {
        "<a href=\"domainDetail?domain=c.home.test\">c.home.test</a>|8|33%|0",
        "<a href=\"domainDetail?domain=a.home.test\">a.home.test</a>|5|20%|0",
        "<a href=\"domainDetail?domain=b.home.test\">b.home.test</a>|5|20%|0",
        "<a href=\"domainDetail?domain=e.home.test\">e.home.test</a>|3|12%|0",
        "<a href=\"domainDetail?domain=f.home.test\">f.home.test</a>|2|8%|0",
    };
    EXPECT_EQ(expected, top);
    EXPECT_EQ("24|0", rowAfter(a.body, "total"));
    EXPECT_EQ("0|0", rowAfter(a.body, "SMTP"));
    // No spool maximum in force: 0%.
    std::vector<std::string> totals = rowsAfter(a.body, ">Queue Totals<");
    ASSERT_EQ(1u, totals.size());
    // All 24 recipients count here, including the one of the domain that did not make the top
    // five.
    EXPECT_EQ("24|0|0%", totals[0]);
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"editConfig\">Edit configuration</a>"));
    EXPECT_NE(std::string::npos,
              a.body.find("<a href=\"getFile?file=UsersGuide.pdf\" target=\"_blank\">User's Guide</a>"));
    EXPECT_NE(std::string::npos, a.body.find("\">Haldrane Support</a>"));

    // The XML form is refused.
    Answer xml = get(page, "?format=xml");
    // Unlike the other pages in these tests, the home page answers format=xml with an error.
    EXPECT_EQ(0u, xml.statusLine.find("HTTP/1.0 400")) << xml.statusLine;
    EXPECT_NE(std::string::npos, xml.body.find("XML format not supported"));
}

TEST_F(PagesTest, HomeSpoolShareAgainstTheMaximum)
{
    spoolfix::SpoolEnv env;
    // A maximum of 30 against the 10 recipients queued below gives a share that does not divide
    // evenly, 33.3, so the cut to 33 is tested as well.
    env.set("spool-max-recipients", {"30"});
    ASSERT_TRUE(env.start()) << env.error;
    gSpool.setQueues(nullptr);  // count the registry's recipients
    fillQueue("a.spool.test", "v1", 10);

    TreeXmlProcessor tree;
    // The data goes into a tree instead of a page, so the single values can be read by their
    // paths, apart from the HTML made from them.
    HomeServlet::serializeHomeData(tree);
    Ptr<XmlTree> doc = tree.getTree();
    XmlNode* root = doc->getRoot();
    EXPECT_EQ("10", str(root->findPathData(SSTR("data.spool.totalRcp"))));
    EXPECT_EQ("30", str(root->findPathData(SSTR("data.spool.maxRcp"))));
    EXPECT_EQ("33", str(root->findPathData(SSTR("data.spool.pctOfMaxRcp"))));
    EXPECT_EQ("", str(root->findPathData(SSTR("succ"))));
    EXPECT_NE(nullptr, root->findPath(SSTR("data.mta.product")));
    EXPECT_EQ("a.spool.test", str(root->findPathData(SSTR("data.domain.name"))));

    HomeServlet page;
    std::vector<std::string> totals = rowsAfter(get(page, "?refresh=0").body, ">Queue Totals<");
    ASSERT_EQ(1u, totals.size());
    // The page has to show the same three values that were read from the tree above.
    EXPECT_EQ("10|30|33%", totals[0]);
}

TEST(HomeFunctionsTest, ShareOfTheQueueAndSupportLink)
{
    struct Case {
        // A null leaves the rcp element out, which counts as no recipients.
        const char* domainRcp;
        // A null leaves out the whole spool element. That gives 0, as a total of zero does, so
        // there is no division by zero.
        const char* total;
        const char* pct;
    };
    // Shares are cut to whole numbers, so 2 of 3 is 66. The last case multiplies the largest
    // unsigned 32-bit value by 100, which needs wider arithmetic than 32 bits.
    const Case cases[] = {
        {"1", "3", "33"}, {"2", "3", "66"}, {"3", "3", "100"}, {"0", "3", "0"}, {"5", "0", "0"},
        {"5", nullptr, "0"}, {nullptr, "10", "0"}, {"4294967295", "4294967295", "100"},
    };
    for (const Case& c : cases) {
        std::string domain = std::string("<domain><name>d</name>") +
                             (c.domainRcp ? std::string("<rcp>") + c.domainRcp + "</rcp>" : "") + "</domain>";
        std::string spool = c.total ? std::string("<spool><totalRcp>") + c.total + "</totalRcp></spool>" : "";
        Ptr<XmlTree> tree = treeOf("<rsp><data>" + domain + spool + "</data></rsp>");
        XmlNode* root = tree->getRoot();
        // The root is passed along with the domain because the total is not below the domain
        // element but in the spool element beside it.
        EXPECT_EQ(c.pct, str(HomeServlet::getPctOfQueue(root->findPath(SSTR("data.domain")), root)))
            << c.domainRcp << "/" << (c.total ? c.total : "none");
    }
    EXPECT_EQ(0, pagedata::percentOf(5, 0));
    // The second value is exactly twice the first, so the answer is 50. Multiplying by 100 before
    // dividing would overflow 64 bits here.
    EXPECT_EQ(50, pagedata::percentOf(INT64_MAX / 2, INT64_MAX - 1));

    std::string platform = str(HomeServlet::getPlatform());
    EXPECT_EQ(0u, platform.find("Linux ")) << platform;
    // The support link below has to carry version, build date and platform, so these values are
    // first checked on their own.
    EXPECT_EQ(gOvBuildDate, str(HomeServlet::getBuildDate()));
    std::string href = str(HomeServlet::getSupportHref());
    EXPECT_EQ(0u, href.find("mailto:support@oravane.example?body=%3Cyour%20message%20here%3E%0a%0aVersion%3A%20"))
        << href;
    EXPECT_NE(std::string::npos, href.find("%0aBuilt%3A%20")) << href;
    EXPECT_NE(std::string::npos, href.find("%0aPlatform%3A%20Linux%20")) << href;
    // The link stands inside an HTML attribute and a mail address, where these characters would
    // end or split it, so they may appear only in their percent form.
    EXPECT_EQ(std::string::npos, href.find_first_of(" <>\"&")) << href;
}

// ------------------------------------------------------------ virtual MTAs

TEST_F(PagesTest, VmtasPage)
{
    VmtasServlet page;
    // With empty queues the page still has its heading row and a total of 0, but no data rows.
    Answer empty = get(page, "vmtas");
    expectFrame(empty, "120", "virtual MTAs", "vmtas", "vmtasHelp");
    EXPECT_NE(std::string::npos, empty.body.find("<h1>Virtual MTAs with messages in the queue</h1>"));
    EXPECT_NE(std::string::npos,
              empty.body.find("<tr><th class=\"l\">name</th><th>rcpts</th><th>% total</th><th>kbytes</th></tr>"));
    EXPECT_TRUE(rowsAfter(empty.body, ">% total<").empty());
    EXPECT_NE(std::string::npos, empty.body.find("<p>Total of 0 virtual MTAs.</p>"));

    // With the queues below there are 8 recipients in all. v1 has 3 of them over two domains,
    // 37.5%, shown as 37%, and the second MTA has 1, 12.5%, shown as 12%.
    fillQueue("a.vmta.test", "v1", 2, 1024);
    fillQueue("b.vmta.test", "v1", 1, 1024);
    // The name holds characters that are special in HTML and XML, so it has to come out encoded
    // both in the link and in the visible text.
    fillQueue("a.vmta.test", "x&y<z", 1, 2048);
    fillQueue("c.vmta.test", "", 4, 1024);  // counts into the total only
    Answer a = get(page, "vmtas?refresh=0");
    EXPECT_EQ(0u, a.count("Refresh"));
    std::vector<std::string> rows = rowsAfter(a.body, ">% total<");
    const std::vector<std::string> expected = {
        "<a href=\"queues?queue=*/v1\">v1</a>|3|37%|3.0",
        "<a href=\"queues?queue=*/x&amp;y&lt;z\">x&amp;y&lt;z</a>|1|12%|2.0",
    };
    // The four recipients without a virtual MTA get no row of their own. The two shares therefore
    // do not add up to 100%.
    EXPECT_EQ(expected, rows);
    EXPECT_NE(std::string::npos, a.body.find("<p>Total of 2 virtual MTAs.</p>"));

    Answer xml = get(page, "vmtas?format=xml");
    EXPECT_EQ("text/xml", xml.header("Content-Type"));
    // The XML form is compared as a whole, which fixes the order of its elements and shows that
    // pctOfTotal comes without a percent sign.
    EXPECT_EQ("<rsp><data><vmta><name>v1</name><rcp>3</rcp><kb>3.0</kb><pctOfTotal>37</pctOfTotal></vmta>"
              "<vmta><name>x&amp;y&lt;z</name><rcp>1</rcp><kb>2.0</kb><pctOfTotal>12</pctOfTotal></vmta>"
              "</data><succ>Total of 2 virtual MTAs.</succ></rsp>",
              xml.body);

    // The queues are emptied first so that a single virtual MTA is left, which tests the 100%
    // share and the singular in the closing line. Messages of size 0 give 0.0 kilobytes.
    takeAllQueued([](ConcreteEmailQueue*, Recipient*) {});
    fillQueue("a.vmta.test", "v2", 1500, 0);
    Answer one = get(page, "vmtas");
    EXPECT_EQ((std::vector<std::string>{"<a href=\"queues?queue=*/v2\">v2</a>|1,500|100%|0.0"}),
              rowsAfter(one.body, ">% total<"));
    EXPECT_NE(std::string::npos, one.body.find("<p>Total of 1 virtual MTA.</p>"));
}

// -------------------------------------------------------------------- jobs

TEST_F(PagesTest, JobsPage)
{
    JobsServlet page;
    // Taken before any recipient is queued: the headings are there, the rows are not, and zero
    // takes the plural "jobs".
    Answer empty = get(page, "jobs");
    expectFrame(empty, "5", "jobs", "jobs", "jobsHelp");
    EXPECT_NE(std::string::npos, empty.body.find("<h1>Jobs in the queue</h1>"));
    EXPECT_NE(std::string::npos, empty.body.find("<tr><th class=\"l\">Name</th><th>#Rcpt</th><th>KBytes</th></tr>"));
    EXPECT_TRUE(rowsAfter(empty.body, ">#Rcpt<").empty());
    EXPECT_NE(std::string::npos, empty.body.find("<p>Total of 0 jobs.</p>"));

    // 1500 recipients of 2048 bytes make 3000 kilobytes, enough to need a thousands separator in
    // both number columns.
    fillQueue("a.jobs.test", "v1", 1500, 2048, "job<1>&co");
    Answer one = get(page, "jobs");
    EXPECT_EQ((std::vector<std::string>{"job&lt;1&gt;&amp;co|1,500|3,000.0"}), rowsAfter(one.body, ">#Rcpt<"));
    EXPECT_NE(std::string::npos, one.body.find("<p>Total of 1 job.</p>"));

    fillQueue("b.jobs.test", "v2", 2, 512, "second");
    // The refresh parameter is sent on purpose: the XML form has to ignore it.
    Answer xml = get(page, "jobs?format=xml&refresh=1");
    EXPECT_EQ("text/xml", xml.header("Content-Type"));
    EXPECT_EQ(0u, xml.count("Refresh"));
    EXPECT_EQ(0u, xml.body.find("<rsp><data><job>")) << xml.body;
    // The XML form gives plain numbers, 1500 and 3000.0, where the HTML form writes 1,500 and
    // 3,000.0. Each job is searched for separately, so the test does not depend on their order.
    EXPECT_NE(std::string::npos, xml.body.find("<job><id>job&lt;1&gt;&amp;co</id><rcp>1500</rcp><kb>3000.0</kb></job>"));
    EXPECT_NE(std::string::npos, xml.body.find("<job><id>second</id><rcp>2</rcp><kb>1.0</kb></job>"));
    EXPECT_NE(std::string::npos, xml.body.find("</data><succ>Total of 2 jobs.</succ></rsp>"));

    // A job whose recipients are gone leaves the list.
    takeAllOf(gQueues.findQueue(SSTR("a.jobs.test"), SSTR("v1")).get());
    // Only the first job's queue was emptied, so the second job has to stay with its count
    // unchanged.
    Answer after = get(page, "jobs");
    EXPECT_EQ((std::vector<std::string>{"second|2|1.0"}), rowsAfter(after.body, ">#Rcpt<"));
    EXPECT_NE(std::string::npos, after.body.find("<p>Total of 1 job.</p>"));
}

// ------------------------------------------------------------------ locks

// A client connection that notes every write made while the writing thread
// holds the registry's, a domain's, the job tracker's, the spool's or the
// run state's monitor.
class LockCheckingOutput : public TextOutput {
public:
    // Runs on the thread that serves the page, so asking each monitor whether the current thread
    // owns it tells whether that page holds a lock while it writes. A slow client would otherwise
    // keep the lock from other threads.
    void write(const StringDsc& data) override
    {
        // The text is kept as usual, so the test can also check what was written.
        TextOutput::write(data);
        bool domainHeld = false;
        for (const char* name : {"a.locks.test", "b.locks.test"}) {
            Ptr<ConcreteEmailQueue> q = gQueues.findQueue(StringDsc(name), SSTR("v1"));
            // The queue is tested for null first, as the lookup may find none under this name.
            domainHeld = domainHeld || (q && q->getDomain().ownedByCurrentThread());
        }
        if (gQueues.ownedByCurrentThread() || domainHeld || gQueues.getJobTracker()->ownedByCurrentThread() ||
            gSpool.ownedByCurrentThread() || gRunState.ownedByCurrentThread())
            ++writesUnderLock;
    }
    // A count instead of an assertion inside write, so that a page with many writes reports one
    // failure with its target.
    int writesUnderLock = 0;
};

TEST_F(PagesTest, NoLockIsHeldWhileAPageIsWritten)
{
    fillQueue("a.locks.test", "v1", 2, 1024, "j1");
    fillQueue("b.locks.test", "v1", 1, 1024, "j2");
    struct Case {
        HttpServlet* page;
        const char* target;
        // Shows that the page really read the queues; an empty answer would also have no writes
        // under a lock. The 3 recipients are the 2 and 1 queued above.
        const char* expected;  // a text the answer holds
    };
    const Case cases[] = {
        {&status, "status", "<th>SMTP</th><td>3</td>"},
        {&status, "status?format=xml", "<smtp><rcp>3</rcp>"},
        {&home, "", "a.locks.test</a></td><td>2</td>"},
        {&vmtas, "vmtas", "v1</a></td><td>3</td>"},
        {&vmtas, "vmtas?format=xml", "<name>v1</name><rcp>3</rcp>"},
        {&jobs, "jobs", "<td class=\"l\">j1</td><td>2</td>"},
        {&jobs, "jobs?format=xml", "<id>j2</id><rcp>1</rcp>"},
    };
    for (const Case& c : cases) {
        LockCheckingOutput out;
        std::unique_ptr<HttpServletRequest> request =
            consoletest::requestOf(std::string("GET /") + c.target + " HTTP/1.0\r\n\r\n");
        {
            HttpServletResponse response(out);
            c.page->service(*request, response);
            // Pushes out what service has left in the response's buffer, so that out.text holds
            // the whole answer when it is searched.
            response.flushBuffer();
        }
        EXPECT_NE(std::string::npos, out.text.find(c.expected)) << c.target << "\n" << out.text;
        EXPECT_EQ(0, out.writesUnderLock) << c.target;
    }
}

// ------------------------------------------------------------- validation

TEST_F(PagesTest, EveryPageIsValidXhtmlAndEveryXmlFormWellFormed)
{
    // The tools and document types are not present on every machine, so the test is skipped rather
    // than failed without them.
    if (!haveTool("/usr/bin/tidy") || !haveTool("/usr/bin/xmllint") ||
        !std::filesystem::exists("/usr/share/xml/w3c-sgml-lib"))
        GTEST_SKIP() << "tidy, xmllint or the XHTML document types missing";
    // The checks do catch a faulty page.
    EXPECT_NE("", xhtmlProblems("<html><p><table><td>x</td></table></p></html>"));
    // Domain, virtual MTA and job names all contain characters that need encoding, so a place that
    // writes a name raw makes its page invalid. The second queue covers recipients with neither a
    // virtual MTA nor a job.
    fillQueue("a&b.valid.test", "v&1", 3, 1024, "job<&>1");
    fillQueue("c.valid.test", "", 2);
    struct Case {
        HttpServlet* page;
        const char* target;
    };
    for (const Case& c : {Case{&status, "status"}, Case{&home, ""}, Case{&vmtas, "vmtas"}, Case{&jobs, "jobs"}}) {
        Answer a = get(*c.page, c.target);
        // Stops at an error answer, whose body would otherwise be checked in place of the page.
        ASSERT_EQ("HTTP/1.1 200 Ok", a.statusLine) << c.target;
        EXPECT_EQ("", xhtmlProblems(a.body)) << c.target << "\n" << a.body;
    }
    // The home page is missing from this list because it has no XML form.
    for (const Case& c : {Case{&status, "status?format=xml"}, Case{&vmtas, "vmtas?format=xml"},
                          Case{&jobs, "jobs?format=xml"}}) {
        Answer a = get(*c.page, c.target);
        std::string problems;
        EXPECT_TRUE(xmlWellFormed(a.body, problems)) << c.target << ": " << problems;
    }
}

}  // namespace
