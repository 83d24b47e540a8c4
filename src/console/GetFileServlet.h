// The console path "getFile": sends the user's guide, the log file and its
// rotated copies, the accounting files and their copies, and the files of
// the multiplexer's log and report directories, optionally deflated.
#pragma once

#include "console/HttpServlet.h"
#include "io/File.h"
#include "lang/String.h"

class OvConfig;

class GetFileServlet : public HttpServlet {
public:
    // What a requested file is to the console.
    enum class Kind { Refused, Guide, Log, Accounting, MuxLog, Report };

    // The fixed directories; tests give their own.
    explicit GetFileServlet(const StringDsc& muxDir = SSTR("/opt/orvn/gmsmux"),
                            const StringDsc& docDir = SSTR("/usr/share/doc/orvn"));

    void doGet(HttpServletRequest& request, HttpServletResponse& response) override;

    // The kind of the normalized file by its path alone.
    Kind classify(const OvConfig& config, Ptr<File> file) const;

private:
    Ptr<File> _muxLogDir;
    Ptr<File> _reportDir;
    Ptr<File> _docDir;
};
