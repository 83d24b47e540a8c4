// The queues listing, the queue detail page and the recipient listing over
// real queues and spool files: order, titles, the refresh header, paused
// names without a queue, failures as error page and as XML, the form's
// effective values, the detail page's checks and settings halves, the exact
// listing answer, and the admin level needed to pause for a listing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "console/ConsoleTestSupport.h"
#include "console/ListQueueServlet.h"
#include "console/PagesFixture.h"
#include "console/QueueDetailServlet.h"
#include "console/QueuesServlet.h"
#include "queue/QueueFixture.h"
#include "queue/QueueName.h"
#include "spool/SpoolFileWriter.h"
#include "spool/SpoolFixture.h"
#include "support/TestThread.h"
#include "util/BinaryTime.h"
#include "xml/TreeXmlProcessor.h"
#include "xml/XmlNode.h"

namespace {

using consoletest::Answer;
using consoletest::get;
using consoletest::joined;
using consoletest::str;

// A fixed moment for the errors the tests signal, so that the expected time texts can be computed
// from the same number.
const int64_t T0 = 1800000000;
// ADMIN and MONITOR are the remote addresses handed to get(). They have to match the two
// http-access lines in configText(), which give the first admin and the second monitor level.
const char* const ADMIN = "127.0.0.1";
const char* const MONITOR = "127.0.0.2";

// The registry's test configuration plus what these tests add: the two access levels, and a domain
// with credentials, which lets the detail page be checked for showing the user name while leaving
// out the password.
std::string configText()
{
    // The explicit std::string makes the + a string concatenation; the literals after it are
    // joined by the preprocessor's neighbour rule into one operand.
    return std::string(registryConfigText()) +
           "http-access 127.0.0.1 admin\nhttp-access 127.0.0.2 monitor\n"
           "<domain secret.test>\nauth-username user1\nauth-password pw-S3cret\n</domain>\n";
}

// The rows of the table that starts at marker, each as its cells' texts,
// headings too, joined by ","; empty rows are kept.
std::vector<std::string> rowsAfter(const std::string& body, const std::string& marker)
{
    return consoletest::rowsAfter(body, marker, "<t[dh][^>]*>(.*?)</t[dh]>", true);
}

class QueuePagesTest : public testing::Test {
protected:
    // A failed start ends SetUp() at the assertion, and googletest then skips the test body but
    // still runs TearDown().
    void SetUp() override
    {
        ASSERT_TRUE(_env.start()) << _env.error;
        setRunState(true);
        // Empty queues left by earlier tests would join the listings.
        gQueues.purge();
    }
    void TearDown() override
    {
        // error() clears the fake time itself; it is repeated here so that a test which ended
        // early cannot leave a fixed clock to the next one.
        BinaryTime::clearFakeTime();
        // The queued recipients are taken off with a callback that does nothing, and the schedules
        // are cleared, before the run state is dropped and the queues are purged.
        takeAllQueued([](ConcreteEmailQueue*, Recipient*) {});
        clearAllSchedules();
        setRunState(false);
        gQueues.purge();
    }

    // A stored message from s@x.example with a Subject, its recipients
    // queued at time, time + 1, ... in domain/vmta; its spool file's name.
    std::string store(const char* domain, const char* vmta, const char* subject,
                      std::initializer_list<const char*> rcpts, int64_t time)
    {
        // The pointer from c_str() belongs to a temporary string that lives until the whole call
        // has returned, so it is valid for storeQueued() but must not be kept beyond it.
        return spoolfix::storeQueued(_writer, domain, vmta, {(std::string("Subject: ") + subject).c_str()}, rcpts,
                                     time);
    }

    // Signals an error on q as if it happened at second t. The clock is faked just around the
    // call, so everything after it runs on real time again.
    static void error(ConcreteEmailQueue& q, int64_t t, const char* text)
    {
        BinaryTime::setFakeTime(BinaryTime(t));
        q.signalError(StringDsc(text));
        BinaryTime::clearFakeTime();
    }

    // a.q.test/v1 30 recipients with two errors, a.q.test/v2 10, b.q.test 20
    // (no virtual MTA), c.q.test/v1 5.
    void fillFour()
    {
        // The counts and sizes are chosen so that each sort gives another order: by recipients
        // a/v1 30, b 20, a/v2 10, c 5; by size b 2,000 KB, a/v1 45, a/v2 10, c 0.5; by name a/v1,
        // a/v2, b, c. Changing one number can make two sorts agree and weaken the tests.
        Ptr<ConcreteEmailQueue> a1 = fillQueue("a.q.test", "v1", 30, 1536);
        fillQueue("a.q.test", "v2", 10, 1024);
        fillQueue("b.q.test", "", 20, 1024 * 100);
        fillQueue("c.q.test", "v1", 5, 100);
        error(*a1, T0, "older");
        // The later error carries all of <, >, " and &, so the listing must both pick the newest
        // error and escape it.
        error(*a1, T0 + 5, "550 <x@a.q.test> \"no\" & gone");
    }

    // Members are built in this order and destroyed in reverse. _config reads _dir in its
    // initializer, so _dir has to stay above it, and _writer goes away before _env.
    KeepMainLog _log;
    ConfigDir _dir;
    PublishedConfig _config{loadTestConfig(_dir, configText())};
    spoolfix::SpoolEnv _env;
    SpoolFileWriter _writer;
    QueuesServlet queues;
    QueueDetailServlet detail;
    ListQueueServlet listing;
};

// ------------------------------------------------------------------ queues

TEST_F(QueuePagesTest, QueuesListingRowsAndFrame)
{
    fillFour();
    Answer a = get(queues, "queues");
    EXPECT_EQ("text/html", a.header("Content-Type"));
    // Without a refresh parameter the page reloads after 120 seconds.
    EXPECT_EQ("120;url=/queues", a.header("Refresh"));
    EXPECT_NE(std::string::npos, a.body.find("<title>Oravane queues</title>"));
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"queues\" class=\"selected\">"));
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"queuesHelp\""));
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"#customize\">Customize View</a>"));
    // The defaults show in the title: sorted by recipients, at most 10 queues.
    EXPECT_EQ("Top 10 queues by number of recipients", joined(a.body, "<h1>(.*?)</h1>"));
    std::string newest = str(BinaryTime(T0 + 5).formatLocal());
    // The cells are name, recipients, kbytes, active connections, paused, mode and last error.
    // Kbytes are recipients times message size: 30 * 1536 / 1024 = 45.0, 20 * 100 = 2,000.0, and 5
    // * 100 bytes = 0.49, shown as 0.5. A queue without errors gets three &nbsp; in the last cell.
    EXPECT_EQ((std::vector<std::string>{
                  "<a href=\"queueDetail?queue=a.q.test/v1\">a.q.test/v1</a>,30,45.0,0,no,normal," + newest +
                      "&nbsp;550 &lt;x@a.q.test&gt; &quot;no&quot; &amp; gone",
                  "<a href=\"queueDetail?queue=b.q.test\">b.q.test</a>,20,2,000.0,0,no,normal,&nbsp;&nbsp;&nbsp;",
                  "<a href=\"queueDetail?queue=a.q.test/v2\">a.q.test/v2</a>,10,10.0,0,no,normal,&nbsp;&nbsp;&nbsp;",
                  "<a href=\"queueDetail?queue=c.q.test/v1\">c.q.test/v1</a>,5,0.5,0,no,normal,&nbsp;&nbsp;&nbsp;",
              }),
              rowsAfter(a.body, "<th class=\"l\">Name</th>"));
    EXPECT_EQ("4 of 4 matching queues.", joined(a.body, "<p>(.*?)</p>"));
}

TEST_F(QueuePagesTest, QueuesTitlesSelectionAndRefresh)
{
    fillFour();
    struct Case {
        const char* query;
        const char* title;
        const char* names;
        const char* succ;
    };
    // Sorting by name is titled "First", the other orders "Top" with their criterion. A "*" part
    // of the queue pattern adds nothing to the title, while a given part is named in it. In "2 of
    // 4" the first number is what is listed after maxItems and the second is what matched. The
    // sort value is accepted in upper case.
    const Case cases[] = {
        {"sort=name&maxItems=2", "First 2 queues", "a.q.test/v1|a.q.test/v2", "2 of 4 matching queues."},
        {"sort=SIZE", "Top 10 queues by size", "b.q.test|a.q.test/v1|a.q.test/v2|c.q.test/v1",
         "4 of 4 matching queues."},
        {"queue=a.q.test/*", "Top 10 queues for domain &quot;a.q.test&quot; by number of recipients",
         "a.q.test/v1|a.q.test/v2", "2 of 2 matching queues."},
        {"queue=*/v1&sort=name", "First 10 queues in virtual MTA &quot;v1&quot;", "a.q.test/v1|c.q.test/v1",
         "2 of 2 matching queues."},
        // Without "/" the virtual-MTA part is empty: the queues without one.
        {"queue=b.q.test", "Top 10 queues for domain &quot;b.q.test&quot; in virtual MTA &quot;&quot; by number "
                           "of recipients",
         "b.q.test", "1 of 1 matching queue."},
        {"queue=*", "Top 10 queues in virtual MTA &quot;&quot; by number of recipients", "b.q.test",
         "1 of 1 matching queue."},
        {"paused=yes", "Top 10 queues by number of recipients", "", "0 of 0 matching queues."},
    };
    for (const Case& c : cases) {
        // The XML form holds the title, names and count in plain elements, so it is easier to
        // compare than the table; the parameters under test are the same for both forms.
        Answer xml = get(queues, std::string("queues?format=xml&") + c.query);
        EXPECT_EQ("text/xml", xml.header("Content-Type")) << c.query;
        EXPECT_EQ("", xml.header("Refresh")) << c.query;
        EXPECT_EQ(c.title, joined(xml.body, "<title>(.*?)</title>")) << c.query;
        EXPECT_EQ(c.names, joined(xml.body, "<queue><name>(.*?)</name>")) << c.query;
        // Taking everything from the last <succ> to the end also proves that nothing follows the
        // closing tags. If <succ> is missing, substr() throws and the test fails.
        EXPECT_EQ(std::string("<succ>") + c.succ + "</succ></rsp>",
                  xml.body.substr(xml.body.rfind("<succ>")))
            << c.query;
    }

    // Zero, an empty value and a value without a number switch the refresh off. A leading blank
    // and trailing text are tolerated, so "%2045x" gives 45. The URL repeats the query just as it
    // was sent, still encoded, so the reloaded page keeps its parameters.
    const std::pair<const char*, const char*> refreshes[] = {
        {"queues?refresh=0", ""},
        {"queues?refresh=", ""},
        {"queues?refresh=abc", ""},
        {"queues?refresh=30", "30;url=/queues?refresh=30"},
        {"queues?refresh=%2045x", "45;url=/queues?refresh=%2045x"},
    };
    for (const auto& [target, header] : refreshes)
        EXPECT_EQ(header, get(queues, target).header("Refresh")) << target;
}

TEST_F(QueuePagesTest, QueuesPausedNamesWithoutAQueue)
{
    Ptr<ConcreteEmailQueue> held = fillQueue("held.q.test", "v1", 3);
    held->userPause();
    // Pauses a name for which no queue exists, in contrast to userPause() above, which acts on an
    // existing queue object.
    gQueues.pauseQueues(QueueName(SSTR("ghost.q.test/v2")));
    fillQueue("running.q.test", "v1", 7);

    Answer a = get(queues, "queues?paused=yes&sort=name");
    // The name without a queue has no link, since there is no detail page to show, and its three
    // numeric cells are &nbsp; instead of 0. Its row still sorts among the real queues by name.
    EXPECT_EQ((std::vector<std::string>{
                  "ghost.q.test/v2,&nbsp;,&nbsp;,&nbsp;,yes,normal,&nbsp;&nbsp;&nbsp;",
                  "<a href=\"queueDetail?queue=held.q.test/v1\">held.q.test/v1</a>,3,3.0,0,yes,normal,"
                  "&nbsp;&nbsp;&nbsp;",
              }),
              rowsAfter(a.body, "<th class=\"l\">Name</th>"));
    // In XML the missing numbers are left out altogether: after the name comes the paused element
    // directly.
    Answer xml = get(queues, "queues?format=xml&paused=yes&sort=name");
    EXPECT_NE(std::string::npos,
              xml.body.find("<queue><name>ghost.q.test/v2</name><paused>yes</paused><mode>normal</mode></queue>"))
        << xml.body;
    // "both" lists the queues only, paused or not.
    EXPECT_EQ("held.q.test/v1|running.q.test/v1",
              joined(get(queues, "queues?format=xml&paused=both&sort=name").body, "<queue><name>(.*?)</name>"));
    EXPECT_EQ("running.q.test/v1",
              joined(get(queues, "queues?format=xml&paused=no").body, "<queue><name>(.*?)</name>"));

    // The paused name has no queue object that could be resumed, so it is taken back by name.
    gQueues.resumeQueues(QueueName(SSTR("ghost.q.test/v2")));
    held->userResume();
}

TEST_F(QueuePagesTest, QueuesFailuresAreErrorPagesAndFailElements)
{
    fillFour();
    // The expected texts are prefixes, because the name errors go on with details. An empty mode
    // is an error here, unlike an empty refresh, which merely turns reloading off.
    const std::pair<const char*, const char*> cases[] = {
        {"sort=weight", "Invalid sort criteria"},
        {"maxItems=0", "Invalid maxItems"},
        {"connected=maybe", "Invalid connection criteria"},
        {"paused=sometimes", "Invalid pause criteria"},
        {"mode=", "Invalid mode criteria"},
        {"queue=a..q.test/*", "Invalid queue name: Invalid domain name: "},
        {"queue=a.q.test/-bad!", "Invalid queue name: Invalid virtual MTA name: "},
        {"queue=%3Cx%3E", "Invalid queue name: Invalid domain name: "},
    };
    for (const auto& [query, text] : cases) {
        Answer html = get(queues, std::string("queues?") + query);
        // An error page neither reloads itself nor offers the form.
        EXPECT_EQ("", html.header("Refresh")) << query;
        EXPECT_EQ(std::string::npos, html.body.find("<form")) << query;
        std::string shown = joined(html.body, "<p><b>Error: </b>(.*?)</p>");
        // find() giving 0 means that the text starts with the expected words; a page without an
        // error gives an empty string and fails here.
        EXPECT_EQ(0u, shown.find(text)) << query << ": " << shown;
        // The case with an encoded "<x>" depends on this: the bad name must not come back as
        // markup.
        EXPECT_EQ(std::string::npos, shown.find('<')) << shown;

        Answer xml = get(queues, std::string("queues?format=xml&") + query);
        std::smatch m;
        // regex_match has to cover the whole body, so a failure carries an empty data element and
        // no succ. The text inside must equal the HTML page's, escapes included.
        ASSERT_TRUE(std::regex_match(xml.body, m, std::regex("<rsp><data></data><fail>(.*)</fail></rsp>")))
            << query << ": " << xml.body;
        EXPECT_EQ(shown, m[1].str()) << query;
    }
}

TEST_F(QueuePagesTest, QueuesFormShowsTheEffectiveValuesEncoded)
{
    fillQueue("a.q.test", "v1", 1);
    // maxItems decodes to 5"><b>. The number in front is accepted, so this is a normal listing and
    // not an error page, and the raw text comes back in the title and the form, where it has to be
    // escaped.
    Answer a = get(queues, "queues?maxItems=5%22%3E%3Cb%3E&mode=BACKOFF&refresh=0");
    EXPECT_EQ("Top 5&quot;&gt;&lt;b&gt; queues by number of recipients", joined(a.body, "<h1>(.*?)</h1>"));
    EXPECT_EQ(std::string::npos, a.body.find("<b>")) << a.body;
    // Captures name, size and value of each text field, which the loop joins as name/size=value.
    // The value part stops at the first quote, so an unescaped quote would cut it short and show
    // up as a difference.
    std::regex field("<input type=\"text\" name=\"(\\w+)\" size=\"(\\d+)\" value=\"([^\"]*)\" />");
    std::string fields;
    for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), field); it != std::sregex_iterator(); ++it)
        fields += (fields.empty() ? "" : "|") + (*it)[1].str() + "/" + (*it)[2].str() + "=" + (*it)[3].str();
    EXPECT_EQ("queue/30=*/*|maxItems/6=5&quot;&gt;&lt;b&gt;|refresh/6=0", fields);
    // The capture runs from the field's name to its value, which is why quotes appear in the
    // expected text. Parameters not given show their defaults, and BACKOFF comes back in lower
    // case.
    EXPECT_EQ("sort\" value=\"rcpt|connected\" value=\"both|paused\" value=\"both|mode\" value=\"backoff",
              joined(a.body, "name=\"(\\w+\" value=\"\\w+)\" checked=\"checked\""));
    EXPECT_NE(std::string::npos, a.body.find("<form method=\"get\" action=\"queues\">"));
}

// ------------------------------------------------------------ queue detail

TEST_F(QueuePagesTest, DetailCountersErrorsAndSettingsHalves)
{
    // 1234 recipients of 1024 bytes give 1,234 recipients and 1,234.0 kbytes, enough to show the
    // thousands separator in both cells.
    Ptr<ConcreteEmailQueue> q = fillQueue("a.q.test", "v1", 1234, 1024);
    error(*q, T0, "first");
    error(*q, T0 + 9, "second <&>");
    Answer a = get(detail, "queueDetail?queue=a.q.test/v1");
    EXPECT_EQ("text/html", a.header("Content-Type"));
    EXPECT_EQ("", a.header("Refresh"));
    EXPECT_NE(std::string::npos, a.body.find("<title>Oravane queue detail</title>"));
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"queues\" class=\"selected\">"));
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"queueDetailHelp\" onclick=\"window.open(this.href, 'help', "
                                             "'width=595,height=600"));
    EXPECT_EQ((std::vector<std::string>{"name,a.q.test/v1", "recipients,1,234", "kbytes,1,234.0",
                                        "active connections,0", "paused,no", "mode,normal"}),
              rowsAfter(a.body, "Queue Detail</th>"));
    size_t anchor = a.body.find("<a name=\"events\" id=\"events\"></a>");
    ASSERT_NE(std::string::npos, anchor);
    EXPECT_LT(anchor, a.body.find("Last Errors</th>"));
    // Both errors are listed, newest first, below a heading row.
    EXPECT_EQ((std::vector<std::string>{"time,error",
                                        str(BinaryTime(T0 + 9).formatLocal()) + ",second &lt;&amp;&gt;",
                                        str(BinaryTime(T0).formatLocal()) + ",first"}),
              rowsAfter(a.body, "Last Errors</th>"));

    // The settings in document order, split into a left and a right half.
    TreeXmlProcessor tree;
    // The expected settings are read from the servlet's own data, not from a fixed list, so a new
    // setting needs no change here; the test is about how the page arranges them.
    std::unique_ptr<HttpServletRequest> request =
        consoletest::requestOf("GET /queueDetail?queue=a.q.test/v1 HTTP/1.0\r\n\r\n");
    QueueDetailServlet::serializeData(*request, tree);
    Ptr<XmlTree> doc = tree.getTree();
    std::vector<std::string> names;
    std::vector<std::string> values;
    XmlNode* settings = doc->getRoot()->findPath(SSTR("data.settings"));
    ASSERT_NE(nullptr, settings);
    // nextChild(nullptr) gives the first child, and a null result ends the walk.
    for (XmlNode* s = settings->nextChild(nullptr); s; s = settings->nextChild(s)) {
        names.push_back(str(s->getName()));
        values.push_back(str(s->getData()));
    }
    // Guards against an empty or nearly empty list, for which the comparison below would prove
    // little.
    ASSERT_GT(names.size(), 10u);
    // The left half gets the extra entry when the count is odd: 11 settings give 6 rows, row 5
    // looks for index 11, finds none and is filled with &nbsp;. With 12 settings the 6 rows are
    // all full.
    size_t half = (names.size() + 1) / 2;
    std::vector<std::string> expected;
    for (size_t i = 0; i < half; ++i) {
        std::string row = names[i] + "," + values[i] + ",";
        row += i + half < names.size() ? names[i + half] + "," + values[i + half] : "&nbsp;,&nbsp;";
        expected.push_back(row);
    }
    EXPECT_EQ(expected, rowsAfter(a.body, "Queue Settings</th>"));
}

TEST_F(QueuePagesTest, DetailOfANewQueueKeepsItsPasswordHidden)
{
    // A queue that does not exist is named so, and stays absent.
    Answer none = get(detail, "queueDetail?queue=secret.q.test");
    EXPECT_EQ("Queue secret.q.test does not exist", joined(none.body, "<p><b>Error: </b>(.*?)</p>"));
    // Asking for the page must not create the queue as a side effect.
    EXPECT_EQ(nullptr, gQueues.findQueue(SSTR("secret.q.test"), SSTR("")).get());

    // getQueue() creates the queue, findQueue() only looks it up. The page now shows zero
    // recipients and an error table with just its heading row.
    Ptr<ConcreteEmailQueue> empty = gQueues.getQueue(SSTR("secret.q.test"), SSTR(""));
    Answer a = get(detail, "queueDetail?queue=secret.q.test");
    EXPECT_EQ("name,secret.q.test", rowsAfter(a.body, "Queue Detail</th>").at(0));
    EXPECT_EQ("recipients,0", rowsAfter(a.body, "Queue Detail</th>").at(1));
    EXPECT_EQ((std::vector<std::string>{"time,error"}), rowsAfter(a.body, "Last Errors</th>"));

    Ptr<ConcreteEmailQueue> secret = gQueues.getQueue(SSTR("secret.test"), SSTR("v2"));
    Answer s = get(detail, "queueDetail?queue=secret.test/v2");
    // The user name must be visible: it shows that the domain's settings reached this queue, so
    // the missing password below means it was hidden and not merely never configured.
    EXPECT_NE(std::string::npos, s.body.find("<th>auth-username</th><td class=\"l\">user1</td>")) << s.body;
    EXPECT_EQ(std::string::npos, s.body.find("auth-password"));
    EXPECT_EQ(std::string::npos, s.body.find("pw-S3cret"));
}

TEST_F(QueuePagesTest, DetailChecksTheName)
{
    struct Case {
        const char* target;
        const char* error;  // the start of the error text; "" for the page
    };
    // The name is checked in steps: it must be present, well formed and free of wildcards, then
    // its virtual MTA must exist, and last the queue itself. So "nosuch" fails on the MTA, while
    // v1 is known and fails only because no queue was made. "V2" finds the queue made as v2.
    const Case cases[] = {
        {"queueDetail", "Required parameter &#x27;queue&#x27; missing"},
        {"queueDetail?queue=nodot", "Invalid queue name: "},
        {"queueDetail?queue=*/v1", "Invalid queue name: "},
        {"queueDetail?queue=%7Bbad%20name%7D", "Invalid queue name: "},
        {"queueDetail?queue=a.q.test/nosuch", "Invalid queue name: virtual mta does not exist"},
        {"queueDetail?queue=%7Bbounce%7D", ""},
        {"queueDetail?queue=a.q.test/pool1", ""},
        {"queueDetail?queue=a.q.test/V2", ""},
        {"queueDetail?queue=a.q.test/v1", "Queue a.q.test/v1 does not exist"},
    };
    // These are the queues that the three cases without an error need; v1 is left out on purpose.
    // The array holds references to them for the length of the test.
    Ptr<ConcreteEmailQueue> made[] = {gQueues.getQueue(SSTR("{bounce}"), SSTR("")),
                                      gQueues.getQueue(SSTR("a.q.test"), SSTR("pool1")),
                                      gQueues.getQueue(SSTR("a.q.test"), SSTR("v2"))};
    for (const Case& c : cases) {
        Answer a = get(detail, c.target);
        // Error pages for a bad name are still answered with status 200.
        EXPECT_EQ("HTTP/1.1 200 Ok", a.statusLine) << c.target;
        std::string shown = joined(a.body, "<p><b>Error: </b>(.*?)</p>");
        if (*c.error) {
            EXPECT_EQ(0u, shown.find(c.error)) << c.target << ": " << shown;
            EXPECT_EQ(std::string::npos, a.body.find("Queue Detail")) << c.target;
        } else {
            EXPECT_EQ("", shown) << c.target;
            EXPECT_NE(std::string::npos, a.body.find("Queue Settings")) << c.target;
        }
    }
    // The refused requests must not have created the queues they named.
    EXPECT_EQ(nullptr, gQueues.findQueue(SSTR("a.q.test"), SSTR("nosuch")).get());
    EXPECT_EQ(nullptr, gQueues.findQueue(SSTR("a.q.test"), SSTR("v1")).get());
    Answer xml = get(detail, "queueDetail?queue=a.q.test&format=xml");
    // Asking for XML is refused by the status line itself, unlike the name errors above.
    EXPECT_EQ(0u, xml.statusLine.find("HTTP/1.0 400")) << xml.statusLine;
    EXPECT_NE(std::string::npos, xml.body.find("XML format not supported"));
}

// --------------------------------------------------------- recipient listing

TEST_F(QueuePagesTest, ListingAnswersTheRspText)
{
    std::string f1 = store("l.q.test", "v1", "one & <two>", {"a@l.q.test", "b@l.q.test"}, 1700000000);
    std::string msgs;
    // The second recipient is queued one second after the first, as store() does it, and the
    // listing must show them in that order.
    for (const auto& [rcpt, time] : std::vector<std::pair<std::string, int64_t>>{{"a@l.q.test", 1700000000},
                                                                                  {"b@l.q.test", 1700000001}})
        msgs += "<msg><queue>l.q.test/v1</queue><orig>s@x.example</orig><rcpt>" + rcpt + "</rcpt><file>" + f1 +
                "</file><timeQueued>" + str(BinaryTime(time).formatLocal()) +
                "</timeQueued><header_subject>one &amp; &lt;two&gt;</header_subject></msg>";

    struct Case {
        const char* query;
        const char* remote;
        std::string body;
    };
    const Case cases[] = {
        {"format=xml&queue=*/*", MONITOR, "<rsp><data>" + msgs + "</data><succ></succ></rsp>"},
        {"format=xml&QUEUE=l.q.test/v1&maxItems=1&rcpt=b@l.q.test", ADMIN,
         "<rsp><data>" + msgs.substr(msgs.find("<msg>", 1)) + "</data><succ></succ></rsp>"},
        {"format=xml&queue=l.q.test/v1&pause=yes", ADMIN, "<rsp><data>" + msgs + "</data><succ></succ></rsp>"},
        {"format=xml&queue=none.q.test/*", MONITOR, "<rsp><data></data><succ></succ></rsp>"},
        {"format=xml", MONITOR, "<rsp><data></data><fail>Queue name missing</fail></rsp>"},
        {"format=xml&queue=*/*&maxItems=3x", ADMIN,
         "<rsp><data></data><fail>Error parsing maxItems: trailing characters after value</fail></rsp>"},
    };
    for (const Case& c : cases) {
        Answer a = get(listing, std::string("listQueue?") + c.query, c.remote);
        EXPECT_EQ("text/xml", a.header("Content-Type")) << c.query;
        EXPECT_EQ(c.body, a.body) << c.query;
    }
    Answer bad = get(listing, "listQueue?format=xml&queue=%3Ca%26b%3E");
    EXPECT_EQ(0u, bad.body.find("<rsp><data></data><fail>Invalid queue name: Invalid domain name: ")) << bad.body;
    EXPECT_NE(std::string::npos, bad.body.find("&lt;a&amp;b&gt;")) << bad.body;
    EXPECT_EQ(std::string::npos, bad.body.find("<a&b>")) << bad.body;

    // The format value is case-sensitive in this servlet: "XML" is not "xml", so the answer is an
    // HTML error page.
    Answer html = get(listing, "listQueue?queue=*/*&format=XML");
    EXPECT_EQ("text/html", html.header("Content-Type"));
    EXPECT_EQ("Only XML format supported", joined(html.body, "<p><b>Error: </b>(.*?)</p>"));
}

TEST_F(QueuePagesTest, OnlyAnAdminMayPauseForAListing)
{
    store("p.q.test", "v1", "held", {"a@p.q.test"}, 1700000000);
    Ptr<ConcreteEmailQueue> q = gQueues.findQueue(SSTR("p.q.test"), SSTR("v1"));
    ASSERT_TRUE(q);
    // A delivery in progress: a listing that pauses waits for its end.
    q->signalDlvBegin();
    // Each listing on a thread of its own, as a console worker runs it.
    std::vector<Ptr<FnThread>> threads;
    // Starts one listing and returns a future for its body. The promise is shared and the query
    // copied, because the thread may still run after this lambda and the caller's temporary string
    // are gone.
    auto run = [this, &threads](const std::string& query, const char* remote) {
        auto promise = std::make_shared<std::promise<std::string>>();
        threads.push_back(startThread([this, promise, query, remote] {
            promise->set_value(get(listing, "listQueue?format=xml&queue=p.q.test/v1" + query, remote).body);
        }));
        return promise->get_future();
    };
    // Ends the delivery so that a waiting listing finishes before the test.
    auto abandon = [&] {
        // The delivery has to end before the joins; a listing that waits for it would otherwise
        // never finish, and neither would join().
        q->signalDlvEnd();
        for (Ptr<FnThread>& t : threads)
            t->join();
    };
    const char* refused = "<rsp><data></data><fail>Pausing queues requires admin access to the console</fail></rsp>";
    // The argument pauses by its presence, whatever its value.
    for (const char* query : {"&pause=", "&pause=yes", "&pause=no", "&PAUSE=0"}) {
        // The refusal has to come while the delivery is still running. The 20 seconds are only a
        // limit for the failing case; a correct answer is ready long before.
        auto answer = run(query, MONITOR);
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            abandon();
            FAIL() << query << ": the monitor's listing waited for the delivery";
        }
        EXPECT_EQ(refused, answer.get()) << query;
    }
    // Without pause the monitor lists at once, delivery or not.
    auto unpaused = run("", MONITOR);
    if (unpaused.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        abandon();
        FAIL() << "the listing without pause waited for the delivery";
    }
    EXPECT_EQ(0u, unpaused.get().find("<rsp><data><msg><queue>p.q.test/v1</queue>"));

    // The admin's pause waits until the delivery is over, then lists.
    auto paused = run("&pause=1", ADMIN);
    // The short timeout shows that the admin's request is really waiting. It is still pending
    // here, and only signalDlvEnd() lets it go on.
    EXPECT_EQ(std::future_status::timeout, paused.wait_for(std::chrono::milliseconds(300)));
    q->signalDlvEnd();
    ASSERT_EQ(std::future_status::ready, paused.wait_for(std::chrono::seconds(20)));
    std::string body = paused.get();
    EXPECT_EQ(0u, body.find("<rsp><data><msg><queue>p.q.test/v1</queue>")) << body;
    // 26 is the length of the expected ending, so finding it at size - 26 means that the body ends
    // with it.
    EXPECT_EQ(body.size() - 26, body.find("</data><succ></succ></rsp>")) << body;
    // The threads use the fixture's servlet, so they must be over before the test returns.
    for (Ptr<FnThread>& t : threads)
        t->join();
}

TEST_F(QueuePagesTest, PagesAreValidXhtml)
{
    if (!consoletest::haveTool("/usr/bin/tidy") || !consoletest::haveTool("/usr/bin/xmllint"))
        GTEST_SKIP() << "tidy or xmllint missing";
    fillFour();
    // Adds a paused name without a queue, so that its special row is validated as well.
    gQueues.pauseQueues(QueueName(SSTR("ghost.q.test/v2")));
    struct Case {
        HttpServlet* servlet;
        const char* target;
    };
    // Covers listings, error pages and the HTML answer to a recipient listing without format=xml.
    // The base class pointer lets one table drive all three servlets.
    const Case cases[] = {
        {&queues, "queues?paused=both"},
        {&queues, "queues?paused=yes"},
        {&queues, "queues?sort=x"},
        {&detail, "queueDetail?queue=a.q.test/v1"},
        {&detail, "queueDetail?queue=%7Bbounce%7D"},
        {&detail, "queueDetail?queue=x"},
        {&listing, "listQueue?queue=*/*"},
    };
    // The helper returns the problems found as text, so an empty string means a valid page and a
    // failure prints its reasons.
    for (const Case& c : cases)
        EXPECT_EQ("", consoletest::xhtmlProblems(get(*c.servlet, c.target).body)) << c.target;
    gQueues.resumeQueues(QueueName(SSTR("ghost.q.test/v2")));
}

}  // namespace
