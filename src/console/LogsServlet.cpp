/*
 * Finds log, accounting and multiplexer files on disk and lists them with date, size and download
 * link. serializeLogs is the single source for both formats: it collects directory entries with
 * getFileList, narrows them with keepOnly where the configuration decides, and writes them through
 * listFiles. serviceXml lets it write to the response directly, while serviceHtml has it fill a
 * tree from which writePage makes one table per section. The element names written by
 * serializeLogs and the paths in the sections table must therefore agree.
 */
#include "console/LogsServlet.h"

#include <sys/stat.h>

#include <cerrno>

#include "config/AccountingFileConfig.h"
#include "config/OvConfig.h"
#include "config/XmlSerializer.h"
#include "console/PageData.h"
#include "io/DirIterator.h"
#include "lang/Exception.h"
#include "lang/StringParser.h"
#include "lib/status.h"
#include "util/Comparator.h"
#include "util/HashMap.h"
#include "xml/StreamXmlProcessor.h"
#include "xml/TreeXmlProcessor.h"
#include "xml/Xml.h"
#include "xml/XmlNode.h"
#include "xml/XmlTree.h"

namespace {

class NewestToOldestComparator : public Comparator {
public:
    int compare(Ptr<Object> a, Ptr<Object> b) const override
    {
        Ptr<LogsServlet::FileInfo> first(a);
        Ptr<LogsServlet::FileInfo> second(b);
        // The operands are swapped to reverse the order: of two files modified at 10:00 and 12:00,
        // the one from 12:00 comes first.
        return second->modified.compareTo(first->modified);
    }
};

[[noreturn]] void throwReadFailure(const String& path, unsigned status)
{
    String text("Error reading directory ");
    text.append(path);
    throw IOException(text, status);
}

// Removes every entry the rule does not accept.
template <class Rule>
void keepOnly(Ptr<LinkedList> files, Rule accepts)
{
    // Removing through the iterator takes out the entry next() just returned and lets the walk go
    // on. The list is shared with the caller, who sees it shrink.
    for (Ptr<ListIterator> it = files->iterator(); it->hasNext();) {
        Ptr<LogsServlet::FileInfo> info(it->next());
        if (!accepts(info->file))
            it->remove();
    }
}

// The path leads from the rsp root to the file elements. The caption goes into the page unescaped,
// so it may hold HTML entities but must be valid markup itself.
struct Section {
    const char* path;
    const char* caption;
    bool withView;
};

// The tables appear on the page in this order. A path that serializeLogs does not write gives a
// table with headings and no rows.
const Section sections[] = {
    {"data.log.file", "Logging files", true},
    {"data.acct.file", "Accounting files", false},
    {"data.gmMuxLog.file", "Goodmail&trade; multiplexer logging files", true},
    {"data.gmTransLog.file", "Goodmail&trade; transaction logs", true},
};

// A path as the value of a query parameter: bytes the request parser would
// read otherwise ("%", "+", "&", "#", ...) percent-encoded, so that the link
// names exactly the listed file; ordinary paths stay as they are.
String queryValue(const StringDsc& path)
{
    String value;
    for (int32_t i = 0; i < path.length; ++i) {
        // Works byte by byte, so a multi-byte character becomes several percent codes. For
        // example, "/log/a b.log" becomes "/log/a%20b.log", and a "%" in a name becomes "%25".
        unsigned char c = static_cast<unsigned char>(path.pointer[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
        if (plain) {
            value.append(static_cast<char>(c));
        } else {
            value.append('%').appendHexByte(c);
        }
    }
    return value;
}

// Text for the inside of an XHTML comment, which must not hold "--".
String commentSafe(const StringDsc& text)
{
    String safe;
    for (int32_t i = 0; i < text.length; ++i) {
        // Single hyphens are replaced too, so that none can form a pair with a hyphen next to it,
        // whether from the name or from the comment's own end.
        if (text.pointer[i] == '-')
            safe.append("&#x2d;");
        else
            safe.append(text.pointer[i]);
    }
    return safe;
}

void writeSection(ServletOutputStream& out, XmlNode* root, const Section& section)
{
    pagedata::startDataTable(out, section.caption, 4);
    out.println(SSTR("<tr><th class=\"l\" width=\"35%\">file</th><th width=\"25%\">date</th>"
                     "<th width=\"10%\">size</th><th></th></tr>"));
    for (XmlNode* file = root->findPath(CString(section.path)); file; file = file->nextSame()) {
        // Encoded once here for both uses below. commentSafe has to come after this, or the
        // ampersand of its replacement would be escaped again.
        String name = Xml::encode(file->findPathData(SSTR("name")));
        String line("<tr><td class=\"l\">");
        line.append(name).append("</td><td>").append(Xml::encode(file->findPathData(SSTR("date"))));
        line.append("</td><td>").append(Xml::encode(LogsServlet::formatSize(file)));
        // The path needs no Xml::encode, since queryValue already turns quotes, angle brackets and
        // ampersands into percent codes.
        line.append("</td><td><a href=\"getFile?file=").append(queryValue(file->findPathData(SSTR("path"))));
        line.append("\">download</a>");
        if (section.withView)
            line.append("<!-- <a href=\"viewFile?file=log/").append(commentSafe(name)).append("\">view</a> -->");
        line.append("</td></tr>");
        out.println(line);
    }
    out.println(SSTR("</table>"));
}

void writePage(ServletOutputStream& out, XmlNode* root)
{
    WebuiServlet::writeFrameStart(out, SSTR("log files"), MenuEntry::Logs);
    out.println(SSTR("<table width=\"700\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">"));
    String head("<tr><td><h1>Log files</h1></td><td align=\"right\">");
    head.append(WebuiServlet::helpLink(SSTR("logsHelp"))).append("</td></tr>");
    out.println(head);
    for (const Section& section : sections) {
        out.println(SSTR("<tr><td colspan=\"2\">"));
        writeSection(out, root, section);
        out.println(SSTR("<br /></td></tr>"));
    }
    out.println(SSTR("</table>"));
    WebuiServlet::writeFrameEnd(out);
}

}  // namespace

// Neither subdirectory has to exist: getFileList gives an empty list for a missing one, and its
// section stays empty.
LogsServlet::LogsServlet(const StringDsc& muxDir)
{
    Ptr<File> mux(new File(muxDir));
    _muxLogDir = Ptr<File>(new File(Ptr<const File>(mux), SSTR("log")));
    _reportDir = Ptr<File>(new File(Ptr<const File>(mux), SSTR("reports")));
}

Ptr<LinkedList> LogsServlet::getFileList(Ptr<File> dir, const StringDsc& prefix)
{
    Ptr<LinkedList> files(new LinkedList());
    if (!dir)
        return files;
    DirIterator entries;
    if (!entries.Open(dir->path())) {
        // A missing directory just means there are no files. Other failures are thrown, so that an
        // unreadable directory is not mistaken for an empty one.
        if (entries._status == ENOENT)
            return files;
        throwReadFailure(dir->path(), entries._status);
    }
    while (entries.FindFile()) {
        StringDsc name(entries._name);
        if (!name.startsWithIgnoreCase(prefix))
            continue;
        Ptr<File> file(new File(Ptr<const File>(dir), name));
        int64_t size;
        BinaryTime modified;
        try {
            size = entries.getFileSize();
            modified = entries.getFileModificationTime();
        } catch (const RuntimeException&) {
            // Gone since the directory was read (rotation), or a link that
            // leads nowhere: the entry itself, or nothing.
            struct stat st;
            // lstat looks at the link itself, so a link without a target is still listed, with its
            // own size and time. If this fails as well, the entry is left out and the listing goes
            // on.
            if (::lstat(file->path().c_str(), &st) != 0)
                continue;
            size = static_cast<int64_t>(st.st_size);
            modified = BinaryTime::fromTimet(st.st_mtime);
        }
        files->addLast(Ptr<Object>(new FileInfo(file, size, modified)));
    }
    // FindFile ends the loop both at the end of the directory and on an error, and only the status
    // tells them apart. It is saved before Close so that the check below judges the read.
    unsigned status = entries._status;
    entries.Close();
    if (status != StatusDirNoMoreFiles)
        throwReadFailure(dir->path(), status);
    return files;
}

void LogsServlet::listFiles(Ptr<LinkedList> files, XmlProcessor& out)
{
    // Sorts the caller's list in place.
    files->sort(Ptr<const Comparator>(new NewestToOldestComparator()));
    XmlSerializer xml(out);
    for (Ptr<ListIterator> it = files->iterator(); it->hasNext();) {
        Ptr<FileInfo> info(it->next());
        String size;
        // Written as a plain decimal number, which formatSize parses again for the HTML page.
        size.append(info->size);
        xml.beginElement(SSTR("file"), nullptr);
        xml.handleString(SSTR("name"), info->file->getName());
        xml.handleString(SSTR("path"), info->file->getPath());
        xml.handleTime(SSTR("date"), info->modified);
        xml.handleString(SSTR("size"), size);
        xml.endElement(SSTR("file"));
    }
}

void LogsServlet::listFiles(Ptr<File> dir, const StringDsc& prefix, XmlProcessor& out)
{
    listFiles(getFileList(dir, prefix), out);
}

void LogsServlet::serializeLogs(XmlProcessor& out) const
{
    // Held for the whole call, so that the log and accounting sections follow the same
    // configuration.
    Ptr<const OvConfig> config = OvConfig::getCurrent();
    out.beginElement(SSTR("rsp"), nullptr);
    out.beginElement(SSTR("data"), nullptr);

    out.beginElement(SSTR("log"), nullptr);
    Ptr<File> log = config->getLogFile();
    if (log) {
        // The prefix casts a wide net: for "app.log" it is "app", which also finds "apple.txt".
        // isLoggingFile then decides what stays.
        Ptr<LinkedList> files = getFileList(log->getParentFile(), log->getNameWithoutExtension());
        keepOnly(files, [&config](Ptr<File> f) { return config->isLoggingFile(f); });
        listFiles(files, out);
    }
    out.endElement(SSTR("log"));

    out.beginElement(SSTR("acct"), nullptr);
    Ptr<LinkedList> accounting(new LinkedList());
    for (Ptr<Iterator<Ptr<Object>>> outputs = config->getAccountingFiles()->iterator(); outputs->hasNext();) {
        Ptr<AccountingFileConfig> output(outputs->next());
        // An output without a file adds nothing to the list.
        Ptr<File> file = output ? output->getFile() : Ptr<File>();
        if (file)
            accounting->addAll(getFileList(file->getParentFile(), file->getNameWithoutExtension()));
    }
    // Outputs can find the same file twice: with "acct.csv" and "acct2.csv" in one directory, the
    // prefix "acct" also matches the files of the second. The set lets the first of equal files
    // through and drops the others, so each is listed once.
    Ptr<HashSet> seen(new HashSet());
    keepOnly(accounting, [&config, &seen](Ptr<File> f) {
        if (seen->contains(Ptr<Object>(f)))
            return false;
        seen->add(Ptr<Object>(f));
        return config->isAccountingFile(f);
    });
    // Sorted after merging, so the order is newest first across all outputs.
    listFiles(accounting, out);
    out.endElement(SSTR("acct"));

    out.beginElement(SSTR("gmMuxLog"), nullptr);
    // Each prefix is listed on its own, so newest first holds within a prefix, not across the
    // three. None of them begins another, so no file appears twice.
    for (const char* prefix : {"Multiplexer.log", "gmsmultiplexer.log", "gms-mux-win32-service.log"})
        listFiles(_muxLogDir, StringDsc(prefix), out);
    out.endElement(SSTR("gmMuxLog"));

    out.beginElement(SSTR("gmTransLog"), nullptr);
    listFiles(_reportDir, SSTR("imp_"), out);
    out.endElement(SSTR("gmTransLog"));

    out.endElement(SSTR("data"));
    out.endElement(SSTR("rsp"));
}

// Gives an empty cell when the size is missing or is not a whole number; "12x" fails the atEnd
// check.
String LogsServlet::formatSize(XmlNode* file)
{
    XmlNode* node = file ? file->findChild(SSTR("size"), nullptr) : nullptr;
    if (!node)
        return String();
    const String& text = node->getData();
    int64_t value;
    try {
        StringParser parser(text);
        value = parser.scanInt64();
        if (!parser.atEnd())
            return String();
    } catch (const ParseException&) {
        return String();
    }
    if (value <= 1023)
        return String(text);
    static const char units[] = {'K', 'M', 'G'};
    int unit = 0;
    // Each division drops the remainder. 5000000 bytes become 4882 and then 4 with the next unit,
    // shown as "4M". The loop stops at the last unit, so very large files show a growing number of
    // G.
    value /= 1024;
    while (value > 1024 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    String number;
    number.append(value);
    String cell = WebuiServlet::formatNumber(number);
    cell.append(units[unit]);
    return cell;
}

void LogsServlet::serviceXml(HttpServletRequest&, HttpServletResponse& response)
{
    response.setContentType(SSTR("text/xml"));
    StreamXmlProcessor xml(response.getOutputStream());
    serializeLogs(xml);
}

void LogsServlet::serviceHtml(HttpServletRequest&, HttpServletResponse& response)
{
    TreeXmlProcessor tree;
    // The tree is complete before the response is touched, so an unreadable directory raises its
    // exception before any of the page is written.
    serializeLogs(tree);
    Ptr<XmlTree> document = tree.getTree();
    response.setContentType(SSTR("text/html"));
    writePage(response.getOutputStream(), document->getRoot());
}
