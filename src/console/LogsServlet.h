// The console page "logs": the log file and its rotated copies, the files of
// the accounting outputs and the multiplexer's log files and transaction
// reports, each with its time, size and download link; in XHTML or as XML.
#pragma once

#include <cstdint>

#include "console/HttpServlet.h"
#include "io/File.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/BinaryTime.h"
#include "util/LinkedList.h"
#include "xml/XmlProcessor.h"

class XmlNode;

class LogsServlet : public WebuiServlet {
public:
    // One listed directory entry.
    class FileInfo : public Object {
    public:
        FileInfo(Ptr<File> file, int64_t size, BinaryTime modified) : file(file), size(size), modified(modified) {}

        Ptr<File> file;
        int64_t size;
        BinaryTime modified;
    };

    // The multiplexer's fixed directory; tests give their own.
    explicit LogsServlet(const StringDsc& muxDir = SSTR("/opt/orvn/gmsmux"));

    // The entries of dir whose names begin with prefix (any case), in the
    // order the directory yields them; empty for a null or missing
    // directory. IOException "Error reading directory <path>" otherwise.
    static Ptr<LinkedList> getFileList(Ptr<File> dir, const StringDsc& prefix);
    // Sorts newest first and writes one file element per entry.
    static void listFiles(Ptr<LinkedList> files, XmlProcessor& out);
    static void listFiles(Ptr<File> dir, const StringDsc& prefix, XmlProcessor& out);
    // The whole rsp document of the page.
    void serializeLogs(XmlProcessor& out) const;
    // The size cell of one file node: bytes up to 1023, else K, M or G.
    static String formatSize(XmlNode* file);

    void serviceXml(HttpServletRequest& request, HttpServletResponse& response) override;
    void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) override;

private:
    Ptr<File> _muxLogDir;
    Ptr<File> _reportDir;
};
