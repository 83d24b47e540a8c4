// The logs page and the file download over real directories: which files
// each section lists and in what order, the size cells, the XML and XHTML
// forms, what may be downloaded and what is refused (with one log line and
// no byte of the file), the headers, compression and its parameter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <regex>
#include <string>
#include <vector>

#include "config/OvConfig.h"
#include "console/ConsoleTestSupport.h"
#include "console/GetFileServlet.h"
#include "console/LogsServlet.h"
#include "io/LogFile.h"
#include "lang/Exception.h"
#include "queue/RegistryFixture.h"
#include "support/TempDir.h"
#include "xml/XmlNode.h"

namespace {

using consoletest::Answer;
using consoletest::treeOf;

// An mtime of 0 leaves the time that the write itself gave the file. Any other value is set as
// both the access and the modification time, which is what lets a test fix the order of a listing.
void writeFile(const std::string& path, const std::string& content, time_t mtime = 0)
{
    TempDir::writeFile(path, content);
    if (mtime) {
        struct utimbuf times {mtime, mtime};
        ::utime(path.c_str(), &times);
    }
}

// Directories for the log, the accounting outputs, the multiplexer and the
// documentation, a configuration naming the first two, and the system log
// on a file of its own.
class FilePagesTest : public testing::Test {
protected:
    // The members have been initialised by the time this body runs, so tmp and systemLog already
    // name real paths here.
    FilePagesTest()
    {
        // mkdir makes one level at a time, so each parent stands before its children: mux, then
        // mux/reports, then mux/reports/sub.
        for (const char* d : {"logs", "acct", "mux", "mux/log", "mux/reports", "mux/reports/sub", "doc", "other"})
            ::mkdir((tmp / d).c_str(), 0755);
        // The division binds tighter than the plus, so each path is built before it is joined to
        // the text. The old accounting file has a fixed name, while the two blocks ending in .csv
        // and .txt give dated files. The last block is a pipe to a command and adds no file to the
        // accounting lists expected below.
        config = loadTestConfig(dir, "host-name mx.example.com\nspool /var/spool/orvn-q\nlog-file " + tmp / "logs/log" +
                                         "\nacct-file " + tmp / "acct/old.dat" + "\n<acct-file " + tmp /
                                         "acct/acct.csv" + ">\n</acct-file>\n<acct-file " + tmp / "acct/acct.txt" +
                                         ">\n</acct-file>\n<acct-file |/bin/cat>\n</acct-file>\n");
        published.reset(new PublishedConfig(config));
        logFile.Open(CString(systemLog.c_str()), Ptr<SecurityAttr const>());
        // The global now points at a member of this fixture, so it is good only for as long as the
        // fixture lives.
        gLog = &logFile;
    }

    // The lines of the system log that mention text.
    std::vector<std::string> logLines(const std::string& text)
    {
        // Lines still held in the log's buffer must reach the disk first, because the file is then
        // read again by its path.
        logFile.flush();
        return TempDir::linesContaining(systemLog, text);
    }

    Answer get(HttpServlet& servlet, const std::string& target, const std::string& headers = "")
    {
        return consoletest::get(servlet, target, "127.0.0.1", headers);
    }

    // The order of the members matters: the log path and both servlets are built from tmp, so it
    // has to come first. Being first, it is also destroyed last, after the log file opened inside
    // it.
    TempDir tmp;
    ConfigDir dir;
    Ptr<OvConfig> config;
    std::unique_ptr<PublishedConfig> published;
    KeepMainLog keepLog;
    // The log lies beside the logs, acct and mux directories and not in one of them, so what the
    // tests log never turns up in a listing.
    std::string systemLog = tmp / "system.log";
    LogFile logFile;
    LogsServlet logs{StringDsc((tmp / "mux").c_str())};
    GetFileServlet getFile{StringDsc((tmp / "mux").c_str()), StringDsc((tmp / "doc").c_str())};
};

// The names of a section's files in document order.
std::vector<std::string> names(XmlNode* root, const char* section)
{
    std::vector<std::string> out;
    // The path leads to the first file element and nextSame steps through the rest. A section
    // without files gives a null start and so an empty vector.
    for (XmlNode* f = root->findPath(CString((std::string("data.") + section + ".file").c_str())); f;
         f = f->nextSame())
        out.push_back(consoletest::str(f->findPathData(SSTR("name"))));
    return out;
}

// ------------------------------------------------------------------- logs

TEST_F(FilePagesTest, SectionsListTheSystemsFilesNewestFirst)
{
    // The times are offsets from one fixed second, so the expected order can be read from them: a
    // larger offset is a newer file and comes earlier within its list.
    const time_t t = 1300000000;
    writeFile(tmp / "logs/log", "now\n", t + 30);
    writeFile(tmp / "logs/log.1", "one\n", t + 20);
    writeFile(tmp / "logs/log.12", "twelve\n", t + 10);
    // This is the newest file in the directory, so a match on the bare prefix "log" would put it
    // first. A copy needs a dot and a number after the name, as in log.12.
    writeFile(tmp / "logs/logger.txt", "not a copy\n", t + 40);
    // The accounting files that count have offsets 5, 1, 3 and 4. Sorted downwards this gives
    // old.dat, the 0942 text file, the 0941 csv file and old.dat.2, across both kinds of name.
    writeFile(tmp / "acct/old.dat", "old\n", t + 5);
    writeFile(tmp / "acct/old.dat.2", "old2\n", t + 1);
    // Both dated outputs share the prefix "acct": each file is listed once.
    writeFile(tmp / "acct/acct-2011-03-15-0941.csv", "a\n", t + 3);
    writeFile(tmp / "acct/acct-2011-03-15-0942.txt", std::string(2048, 'x'), t + 4);
    // Newer than every listed accounting file, yet it fits neither the fixed name nor the dated
    // form, so it must be missing from the list.
    writeFile(tmp / "acct/acct.csv.bak", "no\n", t + 6);
    writeFile(tmp / "mux/log/Multiplexer.log", "m\n", t + 1);
    writeFile(tmp / "mux/log/Multiplexer.log.1", "m1\n", t);
    // At offset 100 this is the newest multiplexer log, but it is expected last because its prefix
    // comes second.
    writeFile(tmp / "mux/log/gmsmultiplexer.log.3", "g\n", t + 100);
    writeFile(tmp / "mux/log/other.log", "o\n", t);
    // The two reports differ in the case of their prefix. Both are listed, and the upper-case one
    // comes first only because it is a second newer.
    writeFile(tmp / "mux/reports/imp_1", "i\n", t);
    writeFile(tmp / "mux/reports/IMP_2", "i\n", t + 1);

    Answer xml = get(logs, "logs?format=xml");
    EXPECT_EQ("text/xml", xml.header("Content-Type"));
    Ptr<XmlTree> tree = treeOf(xml.body);
    XmlNode* root = tree->getRoot();
    EXPECT_EQ((std::vector<std::string>{"log", "log.1", "log.12"}), names(root, "log"));
    EXPECT_EQ((std::vector<std::string>{"old.dat", "acct-2011-03-15-0942.txt", "acct-2011-03-15-0941.csv",
                                        "old.dat.2"}),
              names(root, "acct"));
    // One run per prefix, in prefix order, whatever the times.
    EXPECT_EQ((std::vector<std::string>{"Multiplexer.log", "Multiplexer.log.1", "gmsmultiplexer.log.3"}),
              names(root, "gmMuxLog"));
    EXPECT_EQ((std::vector<std::string>{"IMP_2", "imp_1"}), names(root, "gmTransLog"));
    // This is the first file element of the section, hence old.dat, the newest one. Its content
    // "old\n" gives the size 4.
    XmlNode* first = root->findPath(SSTR("data.acct.file"));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(tmp / "acct/old.dat", consoletest::str(first->findPathData(SSTR("path"))));
    EXPECT_EQ(consoletest::str(BinaryTime(t + 5).formatLocal()), consoletest::str(first->findPathData(SSTR("date"))));
    EXPECT_EQ("4", consoletest::str(first->findPathData(SSTR("size"))));
    EXPECT_EQ(std::string::npos, xml.body.find("<succ")) << xml.body;

    Answer html = get(logs, "logs");
    EXPECT_EQ("text/html", html.header("Content-Type"));
    EXPECT_NE(std::string::npos, html.body.find("<title>Oravane log files</title>"));
    EXPECT_NE(std::string::npos, html.body.find("<a href=\"logs\" class=\"selected\">"));
    EXPECT_NE(std::string::npos, html.body.find("<a href=\"logsHelp\""));
    // The groups are the name, the second cell, the size and the link. The rows built below leave
    // out the second cell.
    std::regex row("<tr><td class=\"l\">([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td><td><a href=\"([^\"]*)\">"
                   "download</a>");
    std::vector<std::string> rows;
    for (auto it = std::sregex_iterator(html.body.begin(), html.body.end(), row); it != std::sregex_iterator(); ++it)
        rows.push_back((*it)[1].str() + "|" + (*it)[3].str() + "|" + (*it)[4].str());
    // Three log files, four accounting files, three multiplexer logs and two reports make twelve
    // rows. The check is fatal because rows are indexed next.
    ASSERT_EQ(12u, rows.size()) << html.body;
    EXPECT_EQ("log|4|getFile?file=" + tmp / "logs/log", rows[0]);
    // Rows 0 to 2 are the logs and row 3 is old.dat, so the dated text file is row 4. Its 2048
    // bytes show as 2K here, whereas the XML carries the plain byte count.
    EXPECT_EQ("acct-2011-03-15-0942.txt|2K|getFile?file=" + tmp / "acct/acct-2011-03-15-0942.txt", rows[4]);
    size_t captions[4];
    int i = 0;
    for (const char* caption : {">Logging files<", ">Accounting files<", ">Goodmail&trade; multiplexer logging files<",
                                ">Goodmail&trade; transaction logs<"})
        captions[i++] = html.body.find(caption);
    // A caption that is not found yields npos, the largest size_t, which could still pass as the
    // last one in the order check below. Each is therefore checked on its own as well.
    for (int k = 0; k < 4; ++k)
        EXPECT_NE(std::string::npos, captions[k]) << k;
    EXPECT_TRUE(captions[0] < captions[1] && captions[1] < captions[2] && captions[2] < captions[3]);
    EXPECT_EQ("", consoletest::xhtmlProblems(html.body));
}

TEST_F(FilePagesTest, MissingDirectoriesGiveEmptySectionsAndOddNamesStayValid)
{
    // Only the multiplexer directory is absent. The log directory comes from the configuration, so
    // that section still has its file.
    LogsServlet noMux(StringDsc((tmp / "absent").c_str()));
    writeFile(tmp / "logs/log.7", "x\n");
    // A link that leads nowhere is no copy of the log, and no failure.
    ::symlink("/nonexistent/target", (tmp / "logs/log.8").c_str());
    Answer xml = get(noMux, "logs?format=xml");
    EXPECT_NE(std::string::npos, xml.body.find("<gmMuxLog></gmMuxLog><gmTransLog></gmTransLog>")) << xml.body;
    Ptr<XmlTree> tree = treeOf(xml.body);
    EXPECT_EQ((std::vector<std::string>{"log.7"}), names(tree->getRoot(), "log"));

    // A name that would end an XHTML comment early, with markup in it.
    writeFile(tmp / "mux/log/Multiplexer.log--<b>", "x\n");
    // The fixture's own servlet is used from here on, since its multiplexer directory exists. In
    // the cell the markup is escaped as XHTML, in the link it is percent-encoded.
    Answer html = get(logs, "logs");
    EXPECT_NE(std::string::npos, html.body.find("Multiplexer.log--&lt;b&gt;</td>")) << html.body;
    // The link names exactly that file once the request is decoded.
    EXPECT_NE(std::string::npos, html.body.find("getFile?file=" + tmp / "mux/log/Multiplexer.log--%3Cb%3E\""));
    EXPECT_EQ("", consoletest::xhtmlProblems(html.body));
    // A link to a name with the query's own characters fetches that file.
    writeFile(tmp / "mux/log/Multiplexer.log a+b%c&d#e", "odd name\n");
    // The page is fetched again because the new file did not exist when the last one was built.
    html = get(logs, "logs");
    std::smatch link;
    // The plus in the name must appear as %2B, since a bare plus in a query decodes to a blank.
    // The captured target is then requested as it stands, with one more parameter added to it.
    ASSERT_TRUE(std::regex_search(html.body, link, std::regex("href=\"(getFile\\?file=[^\"]*a%2Bb[^\"]*)\"")));
    Answer odd = get(getFile, link[1].str() + "&compress=no");
    EXPECT_EQ("odd name\n", odd.body) << link[1].str();
    Answer empty = get(noMux, "logs");
    EXPECT_NE(std::string::npos, empty.body.find(">Goodmail&trade; transaction logs<"));
    EXPECT_EQ("", consoletest::xhtmlProblems(empty.body));
}

TEST_F(FilePagesTest, DirectoryThatCannotBeReadFailsThePage)
{
    writeFile(tmp / "plain", "a file, not a directory\n");
    try {
        // A directory that is absent gives an empty section, but a path that exists and cannot be
        // read as a directory is an error. The system's ENOTDIR comes through as the exception's
        // status.
        LogsServlet::getFileList(Ptr<File>(new File(StringDsc((tmp / "plain").c_str()))), SSTR(""));
        FAIL() << "no exception";
    } catch (const IOException& e) {
        EXPECT_EQ("Error reading directory " + tmp / "plain", consoletest::str(e.getMessage()));
        EXPECT_EQ(static_cast<uint32_t>(ENOTDIR), e.getStatus());
    }
    // A null directory is no error either: it gives a list of size 0, not a null list.
    EXPECT_EQ(0, LogsServlet::getFileList(Ptr<File>(), SSTR("x"))->size());
}

TEST(LogsSizeCell, UnitsAndSeparators)
{
    // Bytes turn into K at 1024, but K turns into M only above 1,024K: 1048576 is exactly 1,024K
    // and stays so, while 1049600 is 1,025K and shows as 1M. G is the last unit, so 5,120G is not
    // shortened further. A negative number is kept, and text that is no number, has trailing
    // characters or exceeds 64 bits gives an empty cell.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "0"},          {"1023", "1023"},       {"-5", "-5"},         {"1024", "1K"},
        {"1048576", "1,024K"}, {"1049600", "1M"},    {"5368709120", "5G"}, {"5497558138880", "5,120G"},
        {"12x", ""},         {"", ""},               {"abc", ""},          {"99999999999999999999", ""},
    };
    for (const auto& [size, cell] : cases) {
        // formatSize takes the file element and looks for the size in a child of it, so that small
        // tree is built anew for each case.
        XmlNode file(SSTR("file"));
        XmlNode* child = new XmlNode(SSTR("size"));
        child->setData(StringDsc(size));
        file.adopt(child);
        EXPECT_EQ(cell, consoletest::str(LogsServlet::formatSize(&file))) << size;
    }
}

// --------------------------------------------------------------- download

TEST_F(FilePagesTest, PermittedFilesAreSentWholeWithTheirTypes)
{
    // Since 7 and 256 share no factor, any 256 bytes in a row hold every byte value once, NUL, CR
    // and LF included. The file thus shows that nothing is translated, even when it is sent as
    // text/plain.
    std::string binary;
    for (int i = 0; i < 20000; ++i)
        binary += static_cast<char>(i * 7 % 256);
    writeFile(tmp / "logs/log.3", binary);
    writeFile(tmp / "acct/old.dat.1", "acct\n");
    writeFile(tmp / "mux/log/anything", "mux log\n");
    writeFile(tmp / "mux/reports/rep", "");
    writeFile(tmp / "doc/usersguide.pdf", "%PDF guide");
    struct Case {
        std::string query, type, disposition, body;
    };
    // Anything but inline counts as attachment, so the value with an encoded CR LF adds no header
    // line. The user's guide is sent inline even when attachment is asked for. Paths are resolved
    // before the rules apply: acct//./old.dat.1 is accepted, and reports/../log/anything gets
    // text/plain, the type for the log directory, not the download type of reports.
    const Case cases[] = {
        {"file=" + tmp / "logs/log.3", "text/plain", "attachment; filename=log.3", binary},
        {"file=" + tmp / "logs/log.3&disposition=inline", "text/plain", "inline; filename=log.3", binary},
        {"file=" + tmp / "logs/log.3&disposition=a%0d%0aX-Evil:%201", "text/plain", "attachment; filename=log.3",
         binary},
        {"file=" + tmp / "acct//./old.dat.1", "application/x-download", "attachment; filename=old.dat.1", "acct\n"},
        {"file=" + tmp / "mux/reports/../log/anything", "text/plain", "attachment; filename=anything", "mux log\n"},
        {"file=" + tmp / "mux/reports/rep", "application/x-download", "attachment; filename=rep", ""},
        {"file=usersguide.pdf&disposition=attachment", "application/pdf", "inline; filename=usersguide.pdf",
         "%PDF guide"},
    };
    for (const Case& c : cases) {
        // Without compression the length header is present and the body can be compared byte for
        // byte. The empty report must still carry a length of 0.
        Answer a = get(getFile, "getFile?" + c.query + "&compress=no");
        EXPECT_EQ("HTTP/1.1 200 Ok", a.statusLine) << c.query;
        EXPECT_EQ(c.type, a.header("Content-Type")) << c.query;
        EXPECT_EQ(c.disposition, a.header("Content-Disposition")) << c.query;
        EXPECT_EQ(std::to_string(c.body.size()), a.header("Content-Length")) << c.query;
        EXPECT_EQ(0u, a.count("X-Evil")) << c.query;
        EXPECT_TRUE(a.body == c.body) << c.query;
    }
    EXPECT_TRUE(logLines("Rejected").empty());
}

TEST_F(FilePagesTest, CompressionFollowsTheParameterAndTheClient)
{
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "line " + std::to_string(i) + " of the log\n";
    writeFile(tmp / "logs/log.1", text);
    const std::string target = "getFile?file=" + tmp / "logs/log.1";
    const std::string accepts = "Accept-Encoding: gzip, deflate\r\n";
    struct Case {
        std::string query, headers;
        bool deflated;
    };
    // Both sides have to agree: the parameter can turn compression off, but it cannot turn it on
    // for a client that sent no Accept-Encoding. A word that merely begins with "true", in any
    // case, counts as true.
    const Case cases[] = {
        {"", accepts, true},  // http-compress is on by default
        {"&compress=yes", accepts, true},
        {"&compress=TRUEish", accepts, true},
        {"&compress=no", accepts, false},
        {"&compress=yes", "", false},
    };
    for (const Case& c : cases) {
        Answer a = get(getFile, target + c.query, c.headers);
        EXPECT_EQ("HTTP/1.1 200 Ok", a.statusLine) << c.query;
        if (c.deflated) {
            EXPECT_EQ("deflate", a.header("Content-Encoding")) << c.query;
            // A deflated answer carries no length header, so a client cannot learn the size from
            // the headers. The plain branch below does require one.
            EXPECT_EQ(0u, a.count("Content-Length")) << c.query;
            EXPECT_LT(a.body.size(), text.size());
            EXPECT_TRUE(consoletest::inflateRaw(a.body) == text) << c.query;
        } else {
            EXPECT_EQ(0u, a.count("Content-Encoding")) << c.query;
            EXPECT_EQ(std::to_string(text.size()), a.header("Content-Length")) << c.query;
            EXPECT_TRUE(a.body == text) << c.query;
        }
    }
    // A parameter that is present but empty is an error, unlike one left out, which takes the
    // configured default.
    for (const char* bad : {"maybe", ""}) {
        Answer a = get(getFile, target + "&compress=" + bad, accepts);
        EXPECT_EQ("text/html", a.header("Content-Type")) << bad;
        EXPECT_NE(std::string::npos,
                  a.body.find("<b>Error: </b>Invalid value for parameter &#x27;compress&#x27;: boolean value missing"))
            << a.body;
        // Each line of the file holds these words, so finding none of them shows that the error
        // page carries nothing from it.
        EXPECT_EQ(std::string::npos, a.body.find("of the log")) << bad;
    }
}

TEST_F(FilePagesTest, FilesOutsideTheRulesAreRefusedWithOneLogLine)
{
    const std::string secret = "SECRET-CONTENT";
    // The name would be permitted in the log directory. Only the directory is wrong here.
    writeFile(tmp / "other/log.1", secret);
    writeFile(tmp / "other/secret", secret);
    writeFile(tmp / "logs/log.5", secret);
    writeFile(tmp / "mux/reports/sub/imp_9", secret);
    ::symlink((tmp / "other/secret").c_str(), (tmp / "logs/log.2").c_str());
    // Passes the name rule (both in the log directory), yet is a link.
    ::symlink((tmp / "logs/log.5").c_str(), (tmp / "logs/log.4").c_str());
    ::mkdir((tmp / "logs/log.6").c_str(), 0755);
    ::mkfifo((tmp / "mux/log/fifo").c_str(), 0600);
    // A multiplexer directory that is a link to another directory.
    TempDir elsewhere;
    ::mkdir((elsewhere / "mux").c_str(), 0755);
    ::symlink(tmp.path().c_str(), (elsewhere / "mux/log").c_str());
    // Through the link, mux/log is the fixture's own directory, where system.log is a regular
    // file. A refusal of it can only come from the link.
    GetFileServlet linkedMux(StringDsc((elsewhere / "mux").c_str()), SSTR("/nonexistent"));

    // The first three leave the permitted directories, by place, by climbing with "..", or by
    // going one level below reports. The next four have permitted places but are not regular
    // files: links out of and within the log directory, a directory and a fifo. The rest are
    // relative names that are not the guide, and an unrelated absolute path.
    const std::string refused[] = {
        tmp / "other/log.1",
        tmp / "mux/log/../../other/secret",
        tmp / "mux/reports/sub/imp_9",
        tmp / "logs/log.2",
        tmp / "logs/log.4",
        tmp / "logs/log.6",
        tmp / "mux/log/fifo",
        "log.1",
        "../UsersGuide.pdf",
        "/etc/passwd",
    };
    for (const std::string& path : refused) {
        // The log grows through the loop, so each case compares with the count taken just before
        // it and expects exactly one line more.
        size_t before = logLines("Rejected request for file").size();
        Answer a = get(getFile, "getFile?file=" + path);
        EXPECT_EQ("text/html", a.header("Content-Type")) << path;
        EXPECT_NE(std::string::npos, a.body.find("<b>Error: </b>Access to &quot;" + path + "&quot; forbidden"))
            << path << "\n" << a.body;
        EXPECT_EQ(std::string::npos, a.body.find(secret)) << path;
        std::vector<std::string> lines = logLines("Rejected request for file");
        // This is fatal on a mismatch because the last line is read next, and an empty vector has
        // none.
        ASSERT_EQ(before + 1, lines.size()) << path;
        EXPECT_NE(std::string::npos, lines.back().find("Rejected request for file \"" + path + "\" from 127.0.0.1"))
            << lines.back();
    }
    Answer linked = get(linkedMux, "getFile?file=" + elsewhere / "mux/log/system.log");
    EXPECT_NE(std::string::npos, linked.body.find("forbidden")) << linked.body;

    // The client's text is kept on one log line.
    size_t before = logLines("Rejected request for file").size();
    get(getFile, "getFile?file=/x%0aforged%20line");
    std::vector<std::string> lines = logLines("Rejected request for file");
    ASSERT_EQ(before + 1, lines.size());
    // The encoded line feed is decoded and then logged as the four characters \x0A. Written as it
    // is, it would break the entry in two and this text would not be found on one line.
    EXPECT_NE(std::string::npos, lines.back().find("\"/x\\x0Aforged line\" from 127.0.0.1")) << lines.back();
    EXPECT_TRUE(logLines("forged").size() == 1);
}

TEST_F(FilePagesTest, MissingParameterAndMissingFile)
{
    Answer a = get(getFile, "getFile?disposition=inline");
    // A missing parameter is answered with an error page, whereas a missing file below ends in an
    // exception.
    EXPECT_NE(std::string::npos, a.body.find("<b>Error: </b>Parameter &#x27;file&#x27; missing.")) << a.body;

    // A permitted file that is not there ends the request before any byte.
    auto request = consoletest::requestOf("GET /getFile?file=" + tmp / "logs/log.9" + " HTTP/1.0\r\n\r\n");
    TextOutput out;
    HttpServletResponse response(out);
    // The servlet is called directly so that the exception reaches the test. The name log.9 passes
    // the rules, which is why the failure is a missing file and not a logged refusal.
    EXPECT_THROW(getFile.service(*request, response), FileNotFoundException);
    // With nothing committed or written, the caller is still free to send an answer of its own.
    EXPECT_FALSE(response.isCommitted());
    EXPECT_EQ("", out.text);
    EXPECT_TRUE(logLines("Rejected").empty());
}

}  // namespace
