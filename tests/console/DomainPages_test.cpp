// The domains listing and the domain detail page over real queues: order,
// titles, messages, the refresh header, the failures as error page and as
// XML, the encoding of what the request brings, the form's effective values,
// the shares and totals of the detail page and its merged error list.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "console/ConsoleTestSupport.h"
#include "console/DomainDetailServlet.h"
#include "console/DomainsServlet.h"
#include "console/PagesFixture.h"
#include "queue/QueueFixture.h"
#include "util/BinaryTime.h"
#include "xml/XmlNode.h"

namespace {

using consoletest::Answer;
using consoletest::get;
using consoletest::joined;
using consoletest::rowsAfter;
using consoletest::str;
using consoletest::treeOf;

// Runs the two domain servlets over queues filled in the global registry gQueues and compares the
// HTML or XML they answer. A test fills queues, raises errors at chosen times and opens
// deliveries, then sends a GET and picks titles, rows and messages out of the body with regular
// expressions. The registry and the faked clock outlive a test, so TearDown has to restore both.
// Event times are offsets from T0, which keeps their order and their printed form under the test's
// control.
const int64_t T0 = 1800000000;

class DomainPagesTest : public PagesFixture {
protected:
    // Undoes the test's global effects in order: the clock, the open deliveries, the base fixture,
    // then the registry. Deliveries are ended before the purge so that no queue is still marked as
    // delivering when the registry is emptied.
    void TearDown() override
    {
        BinaryTime::clearFakeTime();
        for (auto& q : _delivering)
            q->signalDlvEnd();
        // Gives up the fixture's own handles on the queues before the registry is purged.
        _delivering.clear();
        PagesFixture::TearDown();
        // The next test starts without these domains and their events.
        gQueues.purge();
        // Fails in the test that left a queue behind, not in a later one whose domain totals would
        // be off.
        EXPECT_EQ(0, gQueues.getQueueCount());
    }

    // An error event of q at time t.
    static void error(ConcreteEmailQueue& q, int64_t t, const char* text)
    {
        // signalError takes no time, so the clock is set first to date the event. It stays at t
        // until the next call or TearDown.
        BinaryTime::setFakeTime(BinaryTime(t));
        q.signalError(StringDsc(text));
    }

    // A delivery under way on q until the test ends.
    void deliver(Ptr<ConcreteEmailQueue> q)
    {
        // Each begin adds one entry, and TearDown signals one end per entry. Calling this twice
        // with the same queue therefore opens two connections and closes both.
        q->signalDlvBegin();
        _delivering.push_back(q);
    }

    // a.dom.test: v1 30 and v2 10 recipients with errors, one delivery on
    // v2; b.dom.test: v1 5 with two deliveries; c.dom.test: 20 without
    // virtual MTA.
    void fillThree()
    {
        // The last argument counts bytes per recipient: 30 times 2048 is 61440 bytes, shown as
        // 60.0 kB. With the 10.0 kB of v2 the domain comes to 70.0.
        Ptr<ConcreteEmailQueue> a1 = fillQueue("a.dom.test", "v1", 30, 2048);
        Ptr<ConcreteEmailQueue> a2 = fillQueue("a.dom.test", "v2", 10, 1024);
        Ptr<ConcreteEmailQueue> b = fillQueue("b.dom.test", "v1", 5, 100);
        deliver(a2);
        deliver(b);
        deliver(b);
        fillQueue("c.dom.test", "", 20, 512);
        // Raised out of time order and on two queues, so a list that merely keeps the order of
        // arrival, or appends one queue's events to the other's, does not pass.
        error(*a1, T0, "old on v1");
        error(*a2, T0 + 10, "newest on v2");
        error(*a1, T0 + 5, "newer on v1");
    }

    DomainsServlet domains;
    DomainDetailServlet detail;
    std::vector<Ptr<ConcreteEmailQueue>> _delivering;
};

// ----------------------------------------------------------------- domains

TEST_F(DomainPagesTest, DomainsListingTitlesAndMessages)
{
    fillThree();
    Answer a = get(domains, "domains");
    EXPECT_EQ("HTTP/1.1 200 Ok", a.statusLine);
    EXPECT_EQ("text/html", a.header("Content-Type"));
    // The request names no refresh interval, so the default of 120 seconds applies.
    EXPECT_EQ("120;url=/domains", a.header("Refresh"));
    EXPECT_NE(std::string::npos, a.body.find("<title>Oravane domains</title>"));
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"domains\" class=\"selected\">"));
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"domainsHelp\""));
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"#customize\">Customize View</a>"));
    EXPECT_EQ("Top 10 domains by number of recipients", joined(a.body, "<h1>(.*?)</h1>"));
    // Formatted by the same function as the page, so the expectation holds in whatever time zone
    // the test runs.
    std::string newest = str(BinaryTime(T0 + 10).formatLocal());
    // The marker lies inside the heading row, after its opening tag, so the first complete row
    // found is the first domain.
    std::vector<std::string> rows = rowsAfter(a.body, "<th class=\"l\">Name</th>");
    // The cells are name, recipients, kilobytes, connections and latest event. Order is by
    // recipients: 40, 20, 5. For b.dom.test, 5 times 100 bytes is 0.49 kB, shown as 0.5.
    EXPECT_EQ((std::vector<std::string>{
                  "<a href=\"domainDetail?domain=a.dom.test\">a.dom.test</a>,40,70.0,1," + newest +
                      "&nbsp;newest on v2",
                  "<a href=\"domainDetail?domain=c.dom.test\">c.dom.test</a>,20,10.0,0,&nbsp;&nbsp;&nbsp;",
                  "<a href=\"domainDetail?domain=b.dom.test\">b.dom.test</a>,5,0.5,2,&nbsp;&nbsp;&nbsp;",
              }),
              rows);
    EXPECT_EQ("3 of 3 domains.", joined(a.body, "<p>(.*?)</p>"));

    struct Case {
        const char* query;
        const char* title;
        const char* names;
        const char* message;
    };
    // The message has two forms. When the filter lets every domain through, it gives shown and
    // total, as in "2 of 3 domains." with maxItems=2. When the filter drops some, it adds the
    // matching count: vmta=v1 leaves a and b, hence "2 of 2 matching, 3 total domains." The
    // pattern [*.]dom.test fits all three names, so it gets the short form although a filter was
    // given.
    const Case cases[] = {
        {"sort=NAME&maxItems=2", "First 2 domains", "a.dom.test|b.dom.test", "2 of 3 domains."},
        {"vmta=v1", "Top 10 domains in virtual MTA &quot;v1&quot; by number of recipients", "a.dom.test|b.dom.test",
         "2 of 2 matching, 3 total domains."},
        {"domain=[*.]dom.test&sort=size&maxItems=1",
         "Top 1 domains for domain &quot;&#x5B;*.&#x5D;dom.test&quot; by size", "a.dom.test", "1 of 3 domains."},
        {"domain=b.dom.test", "Top 10 domains for domain &quot;b.dom.test&quot; by number of recipients",
         "b.dom.test", "1 of 1 matching, 3 total domains."},
        {"connected=", "Top 10 domains by number of recipients", "a.dom.test|b.dom.test",
         "2 of 2 matching, 3 total domains."},
        {"connected=no", "Top 10 domains by number of recipients", "c.dom.test", "1 of 1 matching, 3 total domains."},
        // Connections of the domain's other queues do not count.
        {"connected=yes&vmta=v1", "Top 10 domains in virtual MTA &quot;v1&quot; by number of recipients",
         "b.dom.test", "1 of 1 matching, 3 total domains."},
        // showDomains takes neither paused nor mode.
        {"paused=yes&mode=backoff", "Top 10 domains by number of recipients", "a.dom.test|c.dom.test|b.dom.test",
         "3 of 3 domains."},
    };
    for (const Case& c : cases) {
        // get() calls the servlet directly, with no routing by path, so topdomains yields the same
        // listing as domains.
        Answer r = get(domains, std::string("topdomains?") + c.query);
        EXPECT_EQ(c.title, joined(r.body, "<h1>(.*?)</h1>")) << c.query;
        // The names come from the detail links in page order, so this checks the sorting as well
        // as the filter.
        EXPECT_EQ(c.names, joined(r.body, "domainDetail\\?domain=([^\"]*)\"")) << c.query;
        EXPECT_EQ(c.message, joined(r.body, "<p>(.*?)</p>")) << c.query;
    }

    // vmta=v1 shows that queue's figures under the domain's name.
    Answer v = get(domains, "domains?vmta=v1&format=xml");
    Ptr<XmlTree> tree = treeOf(v.body);
    XmlNode* first = tree->getRoot()->findPath(SSTR("data.domain"));
    // An assertion, because the lines below dereference the node.
    ASSERT_TRUE(first);
    EXPECT_EQ("a.dom.test", str(first->findPathData(SSTR("name"))));
    // 30 recipients and 60.0 kB belong to v1 alone; the whole domain would give 40 and 70.0.
    EXPECT_EQ("30", str(first->findPathData(SSTR("rcp"))));
    EXPECT_EQ("60.0", str(first->findPathData(SSTR("kb"))));
}

TEST_F(DomainPagesTest, DomainsXmlFormCarriesTheMergedEvents)
{
    fillThree();
    Answer a = get(domains, "domains?format=xml&maxItems=1");
    EXPECT_EQ("text/xml", a.header("Content-Type"));
    // The XML form is sent without a refresh header, unlike the HTML listing.
    EXPECT_EQ("", a.header("Refresh"));
    std::string expected =
        "<rsp><data><title>Top 1 domains by number of recipients</title><domain><name>a.dom.test</name>"
        "<rcp>40</rcp><kb>70.0</kb><conn>1</conn>";
    // The XML lists the events of both queues, newest first, where the HTML row shows just the
    // latest one.
    for (const auto& [t, text] : std::vector<std::pair<int64_t, const char*>>{
             {T0 + 10, "newest on v2"}, {T0 + 5, "newer on v1"}, {T0, "old on v1"}})
        expected += "<event><type>error</type><time>" + str(BinaryTime(t).formatLocal()) + "</time><text>" + text +
                    "</text></event>";
    expected += "</domain></data><succ>1 of 3 domains.</succ></rsp>";
    // Compares the whole body, so an added, missing or reordered element fails here. With
    // maxItems=1 the message still counts the three domains.
    EXPECT_EQ(expected, a.body);
}

TEST_F(DomainPagesTest, DomainsFailuresAreErrorPagesAndFailElements)
{
    fillThree();
    struct Case {
        const char* query;
        const char* text;  // the start of the failure text
    };
    // The texts are prefixes: the checks look for them at position 0 and leave the rest of the
    // message open.
    const Case cases[] = {
        {"domain=", "Invalid domain name pattern: "},
        {"domain=*.[1.2.3.4]", "Invalid domain name pattern: "},
        {"vmta=", "Invalid virtual MTA name: "},
        {"vmta=-bad!", "Invalid virtual MTA name: "},
        {"sort=weight", "Invalid sort criteria"},
        {"connected=maybe", "Invalid connection criteria"},
        {"maxItems=0", "Invalid maxItems"},
    };
    for (const Case& c : cases) {
        Answer html = get(domains, std::string("domains?") + c.query);
        // An error page must not reload itself, and it comes without the customize form.
        EXPECT_EQ("", html.header("Refresh")) << c.query;
        EXPECT_EQ(std::string::npos, html.body.find("<form")) << c.query;
        std::string shown = joined(html.body, "<p><b>Error: </b>(.*?)</p>");
        // If the page shows no error, the joined text is empty and the search gives npos, which
        // fails as well.
        EXPECT_EQ(0u, shown.find(c.text)) << c.query << ": " << shown;

        Answer xml = get(domains, std::string("domains?format=xml&") + c.query);
        std::smatch m;
        // The match must span the whole body, so the data element has to be empty. It is an
        // assertion because the groups of m are read next; they point into xml.body, which lives
        // until the end of this pass.
        ASSERT_TRUE(std::regex_match(xml.body, m, std::regex("<rsp><data></data><fail>(.*)</fail></rsp>")))
            << c.query << ": " << xml.body;
        EXPECT_EQ(0u, m[1].str().find(c.text)) << c.query;
        // Both forms must carry the identical message, including its encoding.
        EXPECT_EQ(shown, m[1].str()) << c.query;
    }
}

TEST_F(DomainPagesTest, DomainsFormShowsTheEffectiveValuesEncoded)
{
    fillQueue("a.dom.test", "v1", 1);
    // maxItems is read as a number up to the first non-digit, so the rest
    // of the text reaches the title and the form as sent.
    Answer a = get(domains, "domains?maxItems=5%22%3E%3Cb%3E&sort=SIZE&refresh=0");
    // A refresh of 0 turns the header off, yet the form below still shows the 0.
    EXPECT_EQ("", a.header("Refresh"));
    // The query value decodes to 5"><b>. It counts as 5 but is shown in full, so the quote and the
    // angle brackets must be encoded.
    EXPECT_EQ("Top 5&quot;&gt;&lt;b&gt; domains by size", joined(a.body, "<h1>(.*?)</h1>"));
    EXPECT_EQ(std::string::npos, a.body.find("<b>")) << a.body;
    std::string fields;
    // The value group stops at the first raw quote, so an unencoded quote in maxItems would break
    // the match or shorten the value.
    std::regex field("<input type=\"text\" name=\"(\\w+)\" size=\"\\d+\" value=\"([^\"]*)\" />");
    for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), field); it != std::sregex_iterator(); ++it)
        fields += (fields.empty() ? "" : "|") + (*it)[1].str() + "=" + (*it)[2].str();
    // Parameters that were not sent appear with the value in effect: the pattern * for domain and
    // vmta.
    EXPECT_EQ("domain=*|vmta=*|maxItems=5&quot;&gt;&lt;b&gt;|refresh=0", fields);
    // joined() returns one group per match, so the group spans both name and value and the
    // expected text keeps the markup between them. SIZE comes back in lower case, and an absent
    // connected shows as both.
    EXPECT_EQ("sort\" value=\"size|connected\" value=\"both",
              joined(a.body, "name=\"(\\w+\" value=\"\\w+)\" checked=\"checked\""));
}

TEST_F(DomainPagesTest, PagesWithErrorsAreValidXhtml)
{
    if (!consoletest::haveTool("/usr/bin/tidy") || !consoletest::haveTool("/usr/bin/xmllint"))
        GTEST_SKIP() << "tidy or xmllint missing";
    fillThree();
    // At T0 + 20 this is the newest event, so the listing, which shows one event per domain,
    // displays this one. Its text holds the characters that would break the markup if left
    // unencoded.
    error(*gQueues.getQueue(SSTR("a.dom.test"), SSTR("v1")), T0 + 20, "550 <x@a.dom.test> \"no\" & gone");
    struct Case {
        HttpServlet* servlet;
        const char* target;
        bool showsEvent;
    };
    // The last two targets are error pages, which must be valid too but show no event.
    const Case cases[] = {
        {&domains, "domains", true},
        {&detail, "domainDetail?domain=a.dom.test", true},
        {&detail, "domainDetail", false},
        {&domains, "domains?sort=x", false},
    };
    for (const Case& c : cases) {
        const char* target = c.target;
        Answer a = get(*c.servlet, target);
        EXPECT_EQ(c.showsEvent, a.body.find("&lt;x@a.dom.test&gt; &quot;no&quot; &amp; gone") != std::string::npos)
            << target;
        // An empty result means that both tools accept the page. Warnings from tidy count as
        // problems, apart from the one about a missing table summary.
        EXPECT_EQ("", consoletest::xhtmlProblems(a.body)) << target;
    }
}

// ----------------------------------------------------------- domain detail

TEST_F(DomainPagesTest, DetailTotalsSharesAndMergedErrors)
{
    fillThree();
    // A queue with no recipients leaves the domain's totals as they were but adds a row and an
    // error of its own.
    Ptr<ConcreteEmailQueue> plain = fillQueue("a.dom.test", "", 0);
    error(*plain, T0 + 7, "on the default queue");

    // The capital A checks that the lookup ignores case. The summary row repeats the name as
    // typed, while the links to the queues use the lower-case name.
    Answer a = get(detail, "domainDetail?domain=A.dom.test");
    EXPECT_EQ("text/html", a.header("Content-Type"));
    EXPECT_EQ("", a.header("Refresh"));
    EXPECT_NE(std::string::npos, a.body.find("<title>Oravane domain detail</title>"));
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"domains\" class=\"selected\">"));
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"domainDetailHelp\""));
    EXPECT_EQ((std::vector<std::string>{"A.dom.test", "40", "70.0", "1"}), rowsAfter(a.body, ">Domain Detail</th>"));

    // The queues in the registry's order; the shares truncate.
    std::vector<std::string> queues = rowsAfter(a.body, ">Queues</th>");
    // The registry's order is not part of the expectation, so the rows are sorted. The default
    // queue comes first because the quote ending its link sorts before the slash in the others.
    std::sort(queues.begin(), queues.end());
    // The last cell is the queue's share of the domain's recipients: 30 of 40 is 75%, 10 of 40 is
    // 25%.
    EXPECT_EQ((std::vector<std::string>{
                  "<a href=\"queueDetail?queue=a.dom.test\">(default)</a>,0,0.0,0,no,normal,0%",
                  "<a href=\"queueDetail?queue=a.dom.test/v1\">v1</a>,30,60.0,0,no,normal,75%",
                  "<a href=\"queueDetail?queue=a.dom.test/v2\">v2</a>,10,10.0,1,no,normal,25%",
              }),
              queues);

    auto at = [](int64_t t) { return str(BinaryTime(t).formatLocal()); };
    // These rows are compared unsorted, because their order matters: newest first across the three
    // queues, at T0 plus 10, 7, 5 and 0.
    EXPECT_EQ((std::vector<std::string>{
                  "<a href=\"queueDetail?queue=a.dom.test/v2#events\">v2</a>," + at(T0 + 10) + ",newest on v2",
                  "<a href=\"queueDetail?queue=a.dom.test#events\">(default)</a>," + at(T0 + 7) +
                      ",on the default queue",
                  "<a href=\"queueDetail?queue=a.dom.test/v1#events\">v1</a>," + at(T0 + 5) + ",newer on v1",
                  "<a href=\"queueDetail?queue=a.dom.test/v1#events\">v1</a>," + at(T0) + ",old on v1",
              }),
              rowsAfter(a.body, ">Last Errors</th>"));
}

TEST_F(DomainPagesTest, DetailSharesAndKilobyteSums)
{
    // One and two recipients out of three give 33.3 and 66.7 percent, expected as 33% and 66%:
    // fractions are dropped and the shares need not add up to 100.
    fillQueue("third.test", "v1", 1, 100);
    fillQueue("third.test", "v2", 2, 100);
    // 1.0 kB apiece as rounded, but the domain holds 2150 bytes: 2.1 kB.
    fillQueue("kb.test", "v1", 1, 1075);
    fillQueue("kb.test", "v2", 1, 1075);
    // With no recipients in the domain there is no total to divide by; the share is expected as
    // 0%.
    fillQueue("empty.test", "v1", 0);
    fillQueue("empty.test", "v2", 0);
    struct Case {
        const char* domain;
        std::vector<std::string> summary;
        std::vector<std::string> queues;  // "vmta kb share", sorted
    };
    const Case cases[] = {
        {"third.test", {"third.test", "3", "0.3", "0"}, {"v1 0.1 33%", "v2 0.2 66%"}},
        {"kb.test", {"kb.test", "2", "2.1", "0"}, {"v1 1.0 50%", "v2 1.0 50%"}},
        {"empty.test", {"empty.test", "0", "0.0", "0"}, {"v1 0.0 0%", "v2 0.0 0%"}},
        // A valid pattern that matches nothing is no error.
        {"*.nowhere.test", {"*.nowhere.test", "0", "0.0", "0"}, {}},
    };
    // Works on a joined row such as v1</a>,1,0.1,0,no,normal,33% and captures the name, the
    // kilobytes and the share, skipping recipients, connections and the two state cells.
    std::regex cells(">([^<]+)</a>,\\d+,([\\d.]+),\\d+,\\w+,\\w+,(\\d+%)");
    for (const Case& c : cases) {
        Answer a = get(detail, std::string("domainDetail?domain=") + c.domain);
        EXPECT_EQ(c.summary, rowsAfter(a.body, ">Domain Detail</th>")) << c.domain;
        std::vector<std::string> queues;
        for (const std::string& row : rowsAfter(a.body, ">Queues</th>")) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(row, m, cells)) << row;
            queues.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
        }
        std::sort(queues.begin(), queues.end());
        EXPECT_EQ(c.queues, queues) << c.domain;
        // rowsAfter() returns one row with a note when the marker is absent, so an empty result
        // shows that the table is there and holds no errors.
        EXPECT_TRUE(rowsAfter(a.body, ">Last Errors</th>").empty()) << c.domain;
    }
}

TEST_F(DomainPagesTest, DetailFailures)
{
    struct Case {
        const char* target;
        const char* error;  // the error page's text; null for an HTTP error
    };
    const Case cases[] = {
        {"domainDetail", "Required parameter &#x27;domain&#x27; missing"},
        {"domainDetail?vmta=v1", "Required parameter &#x27;domain&#x27; missing"},
        {"domainDetail?domain=", "Invalid domain name pattern: "},
        {"domainDetail?domain=%3Cx%3E", "Invalid domain name pattern: "},
    };
    for (const Case& c : cases) {
        Answer a = get(detail, c.target);
        // A bad or missing parameter still answers with status 200; the failure is told in the
        // page itself.
        EXPECT_EQ("HTTP/1.1 200 Ok", a.statusLine) << c.target;
        std::string shown = joined(a.body, "<p><b>Error: </b>(.*?)</p>");
        EXPECT_EQ(0u, shown.find(c.error)) << c.target << ": " << shown;
        EXPECT_EQ(std::string::npos, a.body.find(">Queues</th>")) << c.target;
        // The pattern sent as %3Cx%3E decodes to <x> and must not come back as markup.
        EXPECT_EQ(std::string::npos, a.body.find("<x>")) << c.target;
    }
    // The cases above compare how the message starts; this one looks at its last character.
    EXPECT_EQ('.', joined(get(detail, "domainDetail?domain=").body, "<p><b>Error: </b>(.*?)</p>").back());

    Answer xml = get(detail, "domainDetail?domain=a.dom.test&format=xml");
    // Asking the detail page for XML is refused with an HTTP status, not with a fail element as in
    // the domains listing.
    EXPECT_EQ(0u, xml.statusLine.find("HTTP/1.0 400")) << xml.statusLine;
    EXPECT_NE(std::string::npos, xml.body.find("XML format not supported"));
}

}  // namespace
