// Servlets: method dispatch, the choice of the XML form, fixed files, the
// shared page functions and the page frame (checked with tidy and xmllint).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "config/MtaInfo.h"
#include "console/ConsoleTestSupport.h"
#include "console/HttpServlet.h"
#include "util/ArgList.h"
#include "xml/TreeXmlProcessor.h"
#include "xml/XmlNode.h"

using namespace consoletest;

namespace {

// Records which form answered and for which method.
class RecordingPage : public WebuiServlet {
public:
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override
    {
        calls.push_back("html " + str(request.getMethod()));
        response.getOutputStream().write(SSTR("html"));
    }
    // One entry for each call, the form first and then the method, such as "html GET". It stays
    // empty when the request was refused before reaching a form.
    std::vector<std::string> calls;
};

// Adds the XML form. RecordingPage leaves serviceXml alone, so the pair shows both a page that has
// the form and one that refuses it.
class XmlPage : public RecordingPage {
public:
    void serviceXml(HttpServletRequest& request, HttpServletResponse& response) override
    {
        calls.push_back("xml " + str(request.getMethod()));
        response.setContentType(SSTR("text/xml"));
        response.getOutputStream().write(SSTR("<rsp/>"));
    }
};

// A page that sets the refresh header as the self-reloading pages do.
class RefreshPage : public WebuiServlet {
public:
    explicit RefreshPage(int defaultSeconds) : _default(defaultSeconds) {}
    // Writes no body, so the answer is made of headers only: Content-Type, and Refresh if
    // setRefresh decides on one.
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override
    {
        setRefresh(request, response, _default);
    }

private:
    // Seconds used when the request has no refresh parameter; 0 then means no header at all.
    int _default;
};

// A frame page with the given selection, as a page writes it.
class FramePage : public WebuiServlet {
public:
    FramePage(const char* title, MenuEntry selected, bool domainsFirst = false)
        : _title(title), _selected(selected), _domainsFirst(domainsFirst)
    {
    }
    void serviceHtml(HttpServletRequest&, HttpServletResponse& response) override
    {
        ServletOutputStream& out = response.getOutputStream();
        // The start opens the document and writes the menu, and writeFrameEnd closes it, so a
        // page's own content has to be written between the two.
        writeFrameStart(out, CString(_title), _selected, _domainsFirst);
        out.write(SSTR("<p>"));
        out.write(helpLink(SSTR("statusHelp")));
        out.write(SSTR("</p>\n"));
        writeFrameEnd(out);
    }

private:
    // Not copied: the text must outlive the page. The tests pass literals.
    const char* _title;
    MenuEntry _selected;
    bool _domainsFirst;
};

// A servlet whose pages show a message through the shared success or error page.
class MessagePage : public WebuiServlet {
public:
    // Kind 0 shows the success page and 1 the error page. Other values show the access denied
    // page, which has its own text and ignores the message.
    MessagePage(const char* message, int kind) : _message(message), _kind(kind) {}
    void serviceHtml(HttpServletRequest&, HttpServletResponse& response) override
    {
        if (_kind == 0)
            showSuccess(CString(_message), response);
        else if (_kind == 1)
            showError(CString(_message), response);
        else
            showAccessDeniedError(response);
    }

private:
    const char* _message;
    int _kind;
};

// Overrides nothing, so it shows what the base class answers by itself.
class BareServlet : public HttpServlet {};

// The target goes in unescaped, so a test can send raw bytes and broken escapes just as it writes
// them.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

}  // namespace

TEST(HttpServletDispatch, StaticServletTakesOnlyGet)
{
    StaticServlet css(SSTR("body { margin: 0 }"), SSTR("text/css"));
    // Method names match as whole words without regard to case: get is served, GETS is unknown.
    // There are two refusals. POST is known but not implemented here and gets its own message,
    // while an unknown method is quoted in the message, and those quotes are escaped in the body
    // only.
    struct Case {
        const char* method;
        const char* statusLine;
        const char* body;
    } cases[] = {
        {"GET", "HTTP/1.1 200 Ok", "body { margin: 0 }"},
        {"Get", "HTTP/1.1 200 Ok", "body { margin: 0 }"},
        {"get", "HTTP/1.1 200 Ok", "body { margin: 0 }"},
        {"HEAD", "HTTP/1.0 400 Method \"HEAD\" not supported",
         "<html><body>Method &quot;HEAD&quot; not supported</body></html>\r\n"},
        {"PUT", "HTTP/1.0 400 Method \"PUT\" not supported",
         "<html><body>Method &quot;PUT&quot; not supported</body></html>\r\n"},
        {"GETS", "HTTP/1.0 400 Method \"GETS\" not supported",
         "<html><body>Method &quot;GETS&quot; not supported</body></html>\r\n"},
        {"POST", "HTTP/1.0 400 POST not supported", "<html><body>POST not supported</body></html>\r\n"},
        {"post", "HTTP/1.0 400 POST not supported", "<html><body>POST not supported</body></html>\r\n"},
    };
    // One servlet object serves all the cases in turn, so an answer must not depend on the request
    // before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        Answer answer = parseAnswer(runServlet(css, std::string(c.method) + " /css.css HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(answer.statusLine, c.statusLine);
        EXPECT_EQ(answer.body, c.body);
    }
    // Without a GET of its own a servlet refuses even that method, with the same kind of message
    // as for POST.
    BareServlet bare;
    EXPECT_EQ(parseAnswer(runServlet(bare, get("/x"))).statusLine, "HTTP/1.0 400 GET not supported");
}

TEST(HttpServletDispatch, StaticServletHeaders)
{
    StaticServlet css(SSTR("0123456789"), SSTR("text/css"));
    // Request and response are put together by hand here instead of through runServlet, because
    // headers have to be set before the servlet runs.
    Ptr<StringRequestReader> reader(new StringRequestReader(get("/css.css")));
    HttpServletRequest request(reader, IpAddress());
    TextOutput out;
    HttpServletResponse response(out);
    // The server's headers of every page; the file replaces Cache-Control.
    response.setHeader(SSTR("Cache-Control"), SSTR("no-cache"));
    response.setHeader(SSTR("Connection"), SSTR("close"));
    css.service(request, response);
    response.flushBuffer();
    Answer answer = parseAnswer(out.text);
    EXPECT_EQ(answer.header("Content-Type"), "text/css");
    // The length of the content given above, "0123456789".
    EXPECT_EQ(answer.header("Content-Length"), "10");
    EXPECT_EQ(answer.count("Cache-Control"), 1u);
    EXPECT_EQ(answer.header("Cache-Control"), "public, max-age=300");
    EXPECT_EQ(answer.header("Connection"), "close");
    // The date changes with every run, so only its form is checked: English day and month names, a
    // two-digit day and GMT at the end.
    EXPECT_TRUE(std::regex_match(answer.header("Date"),
                                 std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|"
                                            "Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
        << answer.header("Date");
    EXPECT_EQ(answer.body, "0123456789");
}

TEST(HttpServletDispatch, PagesAnswerEveryMethodAndChooseTheForm)
{
    // Unlike the static servlet, a page takes HEAD and PUT as well. The parameter name format is
    // matched without regard to case, but its value must be exactly xml, so XML and xml2 fall back
    // to HTML. In the last case both query and body give a format, and the body's htm wins over
    // the query's xml.
    struct Case {
        std::string raw;
        const char* call;
    } cases[] = {
        {get("/status"), "html GET"},
        {"POST /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "html POST"},
        {"HEAD /status HTTP/1.1\r\n\r\n", "html HEAD"},
        {"PUT /status HTTP/1.1\r\n\r\n", "html PUT"},
        {get("/status?format=xml"), "xml GET"},
        {get("/status?FORMAT=xml"), "xml GET"},
        {get("/status?format=XML"), "html GET"},
        {get("/status?format=xml2"), "html GET"},
        {"POST /status HTTP/1.1\r\nContent-Length: 10\r\n\r\nformat=xml", "xml POST"},
        {"POST /status?format=xml HTTP/1.1\r\nContent-Length: 10\r\n\r\nformat=htm", "html POST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        // A fresh page for each case, so calls holds nothing but the call of this request.
        XmlPage page;
        Answer answer = parseAnswer(runServlet(page, c.raw));
        // Fatal on purpose: with no call recorded, reading calls[0] next would run past the end of
        // the vector.
        ASSERT_EQ(page.calls.size(), 1u);
        EXPECT_EQ(page.calls[0], c.call);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 Ok");
        // The first three letters of the expected call tell which form must have written the body.
        EXPECT_EQ(answer.body, std::string(c.call).substr(0, 3) == "xml" ? "<rsp/>" : "html");
    }
    // A page without an XML form refuses it.
    RecordingPage plain;
    // The page writes HTML for other requests, but asking it for XML must end in the refusal, not
    // in a silent fallback to HTML. The empty list of calls proves that serviceHtml was not run.
    Answer answer = parseAnswer(runServlet(plain, get("/?format=xml")));
    EXPECT_EQ(answer.statusLine, "HTTP/1.0 400 XML format not supported");
    EXPECT_TRUE(plain.calls.empty());
}

TEST(WebuiServletFunctions, FormatNumber)
{
    // Commas go between digits in threes, counted leftwards from the first dot or the end:
    // 1234567.891 becomes 1,234,567.891, and in 12345.6789.1 nothing after the first dot is
    // grouped. Text that is no number passes through, so word keeps its four letters without a
    // comma, and -1234 comes back unchanged.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"1234567", "1,234,567"}, {"1234567.891", "1,234,567.891"}, {"123", "123"}, {"-1234", "-1234"},
        {"", ""},
        {"1234", "1,234"},        {"123456", "123,456"},         {"0.5", "0.5"}, {"1000.0", "1,000.0"},
        {"12345.6789.1", "12,345.6789.1"},                       {"word", "word"}, {"1x2345", "1x2,345"},
        {".1234", ".1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(str(WebuiServlet::formatNumber(StringDsc(c.in))), c.out);
    }
}

TEST(WebuiServletFunctions, Pars2Args)
{
    // The name b is given twice, A is in upper case and c has no value, which covers the three
    // special cases in one query.
    auto request = requestOf(get("/q?b=2&A=1&b=3&c"));
    ArgList args;
    // An argument that is there beforehand must stay, and stay first; the parameters are added
    // after it.
    args.append(SSTR("first"), SSTR("0"));
    WebuiServlet::pars2args(*request, args);
    // The argument appended above plus b, A and c. The second b must not make a fifth.
    EXPECT_EQ(args.count(), 4u);
    EXPECT_EQ(str(args.first()->name), "first");
    EXPECT_EQ(str(args.find(SSTR("a"))->value), "1");
    // Of the repeated values 2 and 3 the last one counts. The lookup ignores case, as it does for
    // A above.
    EXPECT_EQ(str(args.find(SSTR("B"))->value), "3");
    // A parameter without an equals sign still becomes an argument, with an empty value.
    EXPECT_EQ(str(args.find(SSTR("c"))->value), "");
    // In the order of the parameter names.
    std::vector<std::string> names;
    for (Ptr<Iterator<String>> it = request->getParameterNames(); it->hasNext();)
        names.push_back(str(it->next()));
    std::vector<std::string> argNames;
    // The walk starts behind the first argument, which the test put in itself, so only the names
    // from the request are compared.
    for (ArgList::Arg* arg = args.next(args.first()); arg; arg = args.next(arg))
        argNames.push_back(str(arg->name));
    EXPECT_EQ(argNames, names);
}

TEST(WebuiServletFunctions, Refresh)
{
    // The leading number of the parameter counts and the rest is ignored: 30abc gives 30. A
    // parameter that is present but empty, zero, negative or no number turns the refresh off
    // instead of falling back to the default. The URL is the request target with its valid escapes
    // kept, so %0d%0a stays harmlessly escaped in the header. Bytes that a URL may not hold are
    // escaped, and so is a percent sign that starts no valid escape: /a%zz%4 becomes /a%25zz%254.
    struct Case {
        std::string target;
        int defaultSeconds;
        const char* header;  // "" for none
    } cases[] = {
        {"/status", 5, "5;url=/status"},
        {"/status", 0, ""},
        {"/status?refresh=30", 5, "30;url=/status?refresh=30"},
        {"/status?refresh=30abc", 5, "30;url=/status?refresh=30abc"},
        {"/status?refresh=abc", 5, ""},
        {"/status?refresh=0", 5, ""},
        {"/status?refresh=-5", 5, ""},
        {"/status?refresh=", 5, ""},
        {"/status?refresh=+7", 5, "7;url=/status?refresh=+7"},
        {"/status?refresh=%0d%0a9", 5, "9;url=/status?refresh=%0d%0a9"},
        {"/status?refresh=5%0d%0aSet-Cookie:x", 5, "5;url=/status?refresh=5%0d%0aSet-Cookie:x"},
        {"/st\"at<us>?refresh=10&n=\xC3\xA9'", 5, "10;url=/st%22at%3Cus%3E?refresh=10&n=%C3%A9'"},
        {"/a%zz%4?x={|}^`\\&y=%41", 5, "5;url=/a%25zz%254?x=%7B%7C%7D%5E%60%5C&y=%41"},
        {"/a/b-c_d.e~f:g@h!$&'()*+,;=[]#z", 5, "5;url=/a/b-c_d.e~f:g@h!$&'()*+,;=[]#z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        RefreshPage page(c.defaultSeconds);
        Answer answer = parseAnswer(runServlet(page, get(c.target)));
        EXPECT_EQ(answer.header("Refresh"), c.header);
        // The count tells a header that is missing from one that was sent with an empty value.
        EXPECT_EQ(answer.count("Refresh"), c.header[0] ? 1u : 0u);
        // Content-Type is sent in each case, so a Refresh makes two. A larger number would mean
        // that the target had broken out into a header line of its own, as the Set-Cookie case
        // tries to do.
        EXPECT_EQ(answer.headers.size(), c.header[0] ? 2u : 1u);
    }
}

TEST(WebuiServletFunctions, HelpLinkAndCells)
{
    // Returning false from onclick keeps the browser from also following the link in the current
    // window. The href remains for browsers that run no script.
    EXPECT_EQ(str(WebuiServlet::helpLink(SSTR("statusHelp"))),
              "<a href=\"statusHelp\" onclick=\"window.open(this.href, 'help', "
              "'width=595,height=600,scrollbars=yes,resizable=yes'); return false;\">Help</a>");

    TreeXmlProcessor tree;
    // An attribute list that holds only its closing null, for elements without attributes.
    const char* none[] = {nullptr};
    // The calls come in the order a parser would make them, and each element must be closed before
    // its parent. The result is rsp with data inside, which holds kb, name and empty.
    tree.beginElement(SSTR("rsp"), none);
    tree.beginElement(SSTR("data"), none);
    tree.beginElement(SSTR("kb"), none);
    tree.handleData(SSTR("12345.6"));
    tree.endElement(SSTR("kb"));
    tree.beginElement(SSTR("name"), none);
    tree.handleData(SSTR("a<b>&c"));
    tree.endElement(SSTR("name"));
    tree.beginElement(SSTR("empty"), none);
    tree.endElement(SSTR("empty"));
    tree.endElement(SSTR("data"));
    tree.endElement(SSTR("rsp"));
    // The root below is a plain pointer, so the tree is kept in doc for as long as the nodes are
    // read.
    Ptr<XmlTree> doc = tree.getTree();
    XmlNode* root = doc->getRoot();
    // The path starts below the given node, so rsp is not part of it. Numbers are grouped unless
    // the third argument is true, as the next line shows.
    EXPECT_EQ(str(WebuiServlet::cell(root, SSTR("data.kb"))), "12,345.6");
    EXPECT_EQ(str(WebuiServlet::cell(root, SSTR("DATA.KB"), true)), "12345.6");
    EXPECT_EQ(str(WebuiServlet::cell(root, SSTR("data.name"))), "a&lt;b&gt;&amp;c");
    // An element that exists but is empty gives an empty text. Only a missing element or a null
    // node gives the blank that fills the table cell.
    EXPECT_EQ(str(WebuiServlet::cell(root, SSTR("data.empty"))), "");
    EXPECT_EQ(str(WebuiServlet::cell(root, SSTR("data.missing"))), "&nbsp;");
    EXPECT_EQ(str(WebuiServlet::cell(nullptr, SSTR("data.kb"))), "&nbsp;");
}

TEST(WebuiServletFrame, MenuAndTitle)
{
    // The order lists the link targets of the menu from left to right. The flag for domains first
    // swaps queues and domains and moves nothing else, and MenuEntry::None marks no entry.
    struct Case {
        const char* title;
        MenuEntry selected;
        bool domainsFirst;
        const char* selectedLink;  // "" for none
        const char* order;
    } cases[] = {
        {"monitoring", MenuEntry::Home, false, "/", "/ status queues domains vmtas jobs logs"},
        {"monitoring", MenuEntry::Status, false, "status", "/ status queues domains vmtas jobs logs"},
        {"queue detail", MenuEntry::Queues, false, "queues", "/ status queues domains vmtas jobs logs"},
        {"domains", MenuEntry::Domains, false, "domains", "/ status queues domains vmtas jobs logs"},
        {"virtual MTAs", MenuEntry::Vmtas, false, "vmtas", "/ status queues domains vmtas jobs logs"},
        {"jobs", MenuEntry::Jobs, false, "jobs", "/ status queues domains vmtas jobs logs"},
        {"log files", MenuEntry::Logs, false, "logs", "/ status queues domains vmtas jobs logs"},
        {"monitoring", MenuEntry::None, true, "", "/ status domains queues vmtas jobs logs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        FramePage page(c.title, c.selected, c.domainsFirst);
        Answer answer = parseAnswer(runServlet(page, get("/")));
        const std::string& body = answer.body;
        // A search by rfind from position 0 can only match at the very start, so nothing may come
        // before the document type.
        EXPECT_EQ(body.rfind("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                             "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n",
                             0),
                  0u);
        EXPECT_NE(body.find(std::string("<title>Oravane ") + c.title + "</title>"), std::string::npos);
        EXPECT_NE(body.find("href=\"css.css\""), std::string::npos);
        // The version is taken from the program's own text, so a new version does not break this
        // test.
        EXPECT_NE(body.find(std::string("Oravane&trade; ") + gOvVersionText + "&nbsp;"), std::string::npos);
        std::smatch m;
        std::string links;
        // Targets of marked entries are joined without a blank, so a menu with two marks yields a
        // text that matches none of the cases.
        std::string selected;
        // The first group is the link target. The second takes part in the match only when the
        // entry carries the selected class, which is what matched asks below.
        std::regex link("<td><a href=\"([^\"]*)\"( class=\"selected\")?>");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), link); it != std::sregex_iterator(); ++it) {
            links += (links.empty() ? "" : " ") + (*it)[1].str();
            if ((*it)[2].matched)
                selected += (*it)[1].str();
        }
        EXPECT_EQ(links, c.order);
        EXPECT_EQ(selected, c.selectedLink);
        EXPECT_LT(body.find("<!-- top navigation header -->"), body.find("<div class=\"header\">"));
        EXPECT_LT(body.find("</div>"), body.find("<!-- end of top navigation header -->"));
        // 16 is the length of the closing text, two tags of seven characters with a line feed
        // each. The size is tested first because the unsigned subtraction would wrap around for a
        // shorter body.
        EXPECT_TRUE(body.size() > 16 && body.substr(body.size() - 16) == "</body>\n</html>\n");
    }
}

TEST(WebuiServletFrame, SuccessAndErrorPages)
{
    // The paragraph is the exact end of the page, so nothing may follow the message but the
    // closing tags. Error text is escaped, an empty error shows a blank instead of nothing, and
    // the access denied page shows its fixed text although the message given is empty.
    struct Case {
        const char* message;
        int kind;
        const char* paragraph;
    } cases[] = {
        {"Saved.", 0, "<p>Saved.</p>\n\n</body>\n</html>\n"},
        {"a < b & \"c\"", 1, "<p><b>Error: </b>a &lt; b &amp; &quot;c&quot;</p>\n\n</body>\n</html>\n"},
        {"<script>x</script>", 1, "<p><b>Error: </b>&lt;script&gt;x&lt;/script&gt;</p>\n\n</body>\n</html>\n"},
        {"", 1, "<p><b>Error: </b>&nbsp;</p>\n\n</body>\n</html>\n"},
        {"", 2,
         "<p><b>Error: </b>Access denied.  Please consult the http-access directive in the User&#x27;s Guide for "
         "more information.</p>\n\n</body>\n</html>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        MessagePage page(c.message, c.kind);
        Answer answer = parseAnswer(runServlet(page, get("/editConfig")));
        EXPECT_EQ(answer.header("Content-Type"), "text/html");
        // These shared pages have the log files title whatever they report, and mark no entry in
        // the menu.
        EXPECT_NE(answer.body.find("<title>Oravane log files</title>"), std::string::npos);
        EXPECT_EQ(answer.body.find("class=\"selected\""), std::string::npos);
        std::string end = c.paragraph;
        // Fatal, since the subtraction in the next check would wrap around if the body were
        // shorter than the expected end.
        ASSERT_GE(answer.body.size(), end.size());
        EXPECT_EQ(answer.body.substr(answer.body.size() - end.size()), end);
    }
    // The constant is plain text with a bare apostrophe. The page above shows it as &#x27; because
    // escaping happens when the message is written.
    EXPECT_STREQ(WebuiServlet::accessDeniedMessage,
                 "Access denied.  Please consult the http-access directive in the User's Guide for more information.");
}

// Every frame page is valid XHTML for tidy and well-formed XML for xmllint.
TEST(WebuiServletFrame, TidyAndXmllintAccept)
{
    // Both programs are optional on a build machine, so the test is skipped instead of failing
    // without them.
    if (!haveTool("/usr/bin/tidy") || !haveTool("/usr/bin/xmllint"))
        GTEST_SKIP() << "tidy or xmllint not installed";
    FramePage frame("monitoring", MenuEntry::Status);
    FramePage editor("monitoring", MenuEntry::None, true);
    // Markup, a control byte that XML 1.0 does not allow and a two-byte UTF-8 character: the error
    // page has to turn each into something both tools accept.
    MessagePage error("bad <input> & \x01 \xC3\xA9", 1);
    HttpServlet* pages[] = {&frame, &editor, &error};
    for (HttpServlet* page : pages) {
        std::string body = parseAnswer(runServlet(*page, get("/"))).body;
        // With -e tidy only reports and writes no corrected page. Its exit status is 0 only when
        // it has neither errors nor warnings.
        auto tidy = runOnFile("/usr/bin/tidy -q -e", body);
        EXPECT_EQ(tidy.first, 0) << tidy.second;
        // Validation needs the document type's DTD, and --nonet forbids fetching it over the
        // network, so it has to come from the local XML catalog.
        auto xmllint = runOnFile("/usr/bin/xmllint --noout --nonet --valid", body);
        EXPECT_EQ(xmllint.first, 0) << xmllint.second;
        // Warnings need not change the exit status, so the output must be empty as well.
        EXPECT_EQ(xmllint.second, "");
    }
}
