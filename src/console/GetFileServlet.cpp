#include "console/GetFileServlet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/OvConfig.h"
#include "console/HttpThread.h"
#include "io/BufferedFile.h"
#include "io/FileHandle.h"
#include "io/LogFile.h"
#include "lang/CharSet.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/StringObject.h"
#include "lang/StringParser.h"

namespace {

constexpr unsigned kBlockSize = BufferedFile::defaultBufferSize;

// The real path of an existing directory, links followed; empty when it
// cannot be resolved, with the reason in error.
String realPath(const String& path, int& error)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        error = errno;
        return String();
    }
    String result(resolved);
    std::free(resolved);
    return result;
}

// How opening a served file ended.
enum class Opened { Ok, Link, NotRegular, Failed };

// Opens name in the directory dir (an absolute path without links) for
// reading: every component is opened without following a link, so a link
// put anywhere on the way after the checks makes the opening fail instead of
// leading elsewhere. On Ok, fd and st describe the open regular file; on
// Failed, error holds the error number.
Opened openInDirectory(const String& dir, const String& name, int& fd, struct stat& st, int& error)
{
    fd = -1;
    error = 0;
    int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        error = errno;
        return Opened::Failed;
    }
    Opened result = Opened::Ok;
    int32_t i = 1;
    while (result == Opened::Ok && i < dir.length) {
        int32_t end = i;
        while (end < dir.length && dir.pointer[end] != '/')
            ++end;
        String component(StringDsc(dir.pointer + i, end - i));
        i = end + 1;
        if (component.length == 0)
            continue;
        int next;
        do {
            next = ::openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (next < 0 && errno == EINTR);
        if (next < 0) {
            error = errno;
            result = error == ELOOP || error == ENOTDIR ? Opened::Link : Opened::Failed;
        } else {
            struct stat dirStat;
            if (::fstat(next, &dirStat) != 0 || !S_ISDIR(dirStat.st_mode))
                result = Opened::Link;
        }
        ::close(at);
        at = next;
    }
    if (result != Opened::Ok) {
        if (at >= 0)
            ::close(at);
        return result;
    }
    int file;
    do {
        file = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (file < 0 && errno == EINTR);
    error = errno;
    ::close(at);
    if (file < 0)
        return error == ELOOP ? Opened::Link : Opened::Failed;
    if (::fstat(file, &st) != 0) {
        error = errno;
        ::close(file);
        return Opened::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(file);
        return Opened::NotRegular;
    }
    int flags = ::fcntl(file, F_GETFL);
    if (flags == -1 || ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
        ::close(file);
        return Opened::Failed;
    }
    fd = file;
    return Opened::Ok;
}

[[noreturn]] void throwOpenFailure(const String& path, int error)
{
    String text("Error opening ");
    text.append(path);
    if (error == ENOENT)
        throw FileNotFoundException(text, ENOENT);
    throw IOException(text, static_cast<uint32_t>(error));
}

// The refusal: one line in the system log (the client's text made safe for
// it) and the console's error page.
void refuse(const String& requested, HttpServletRequest& request, HttpServletResponse& response)
{
    String line("Rejected request for file \"");
    line.append(HttpThread::escapeForLog(requested)).append("\" from ").append(request.getRemoteAddr().toString());
    writeLogText(line);
    String text("Access to \"");
    text.append(requested).append("\" forbidden");
    WebuiServlet::showError(text, response);
}

}  // namespace

GetFileServlet::GetFileServlet(const StringDsc& muxDir, const StringDsc& docDir)
{
    Ptr<File> mux(new File(muxDir));
    _muxLogDir = Ptr<File>(new File(Ptr<const File>(mux), SSTR("log")));
    _reportDir = Ptr<File>(new File(Ptr<const File>(mux), SSTR("reports")));
    _docDir = Ptr<File>(new File(docDir));
}

GetFileServlet::Kind GetFileServlet::classify(const OvConfig& config, Ptr<File> file) const
{
    if (file->path().equalsIgnoreCase("UsersGuide.pdf"))
        return Kind::Guide;
    if (config.isLoggingFile(file))
        return Kind::Log;
    if (config.isAccountingFile(file))
        return Kind::Accounting;
    Ptr<File> parent = file->getParentFile();
    if (parent && parent->path().equals(_muxLogDir->path()))
        return Kind::MuxLog;
    if (parent && parent->path().equals(_reportDir->path()))
        return Kind::Report;
    return Kind::Refused;
}

void GetFileServlet::doGet(HttpServletRequest& request, HttpServletResponse& response)
{
    Ptr<StringObject> parameter = request.getParameter(SSTR("file"));
    if (!parameter) {
        WebuiServlet::showError(SSTR("Parameter 'file' missing."), response);
        return;
    }
    const String requested(parameter->getString());
    // What is tested below is exactly what is opened.
    Ptr<File> file(new File(requested));

    String contentType("application/x-download");
    String disposition("attachment");
    Ptr<StringObject> wanted = request.getParameter(SSTR("disposition"));
    if (wanted && !endOfLine.foundIn(wanted->getString()))
        disposition = wanted->getString();

    Ptr<const OvConfig> config = OvConfig::getCurrent();
    bool compress = config->getHttpCompress();
    Ptr<StringObject> compressValue = request.getParameter(SSTR("compress"));
    if (compressValue) {
        try {
            StringParser parser(compressValue->getString());
            compress = parser.scanBoolean();
        } catch (const ParseException& e) {
            String text("Invalid value for parameter 'compress': ");
            text.append(e.getMessage());
            WebuiServlet::showError(text, response);
            return;
        }
    }

    Kind kind = classify(*config, file);
    Ptr<File> parent = file->getParentFile();
    String name = file->getName();
    String directory;
    int error = 0;
    switch (kind) {
    case Kind::Refused:
        refuse(requested, request, response);
        return;
    case Kind::Guide:
        contentType = "application/pdf";
        disposition = "inline";
        name = file->path();
        directory = realPath(_docDir->path(), error);
        if (directory.length == 0)
            throwOpenFailure(_docDir->path(), error);
        break;
    default:
        if (kind == Kind::Log || kind == Kind::MuxLog)
            contentType = "text/plain";
        // The rules compare paths: the directory must be the very one its
        // path names, not one a link leads to.
        directory = realPath(parent->path(), error);
        if (directory.length == 0)
            throwOpenFailure(file->path(), error);
        if (!directory.equals(parent->path())) {
            refuse(requested, request, response);
            return;
        }
        break;
    }

    int fd = -1;
    struct stat st;
    switch (openInDirectory(directory, name, fd, st, error)) {
    case Opened::Ok:
        break;
    case Opened::Link:
    case Opened::NotRegular:
        refuse(requested, request, response);
        return;
    case Opened::Failed:
        throwOpenFailure(file->path(), error);
    }
    FileHandle handle;
    handle.capture(fd, 0);
    BufferedFile input;
    input.swapHandle(handle);

    const int64_t size = static_cast<int64_t>(st.st_size);
    response.setContentType(contentType);
    String dispositionValue(disposition);
    dispositionValue.append("; filename=").append(name);
    response.setHeader(SSTR("Content-Disposition"), dispositionValue);
    const bool deflate = compress && request.acceptsDeflate();
    if (deflate) {
        response.setHeader(SSTR("Content-Encoding"), SSTR("deflate"));
    } else {
        String length;
        Format(length, "%lld", static_cast<long long>(size));
        response.setHeader(SSTR("Content-Length"), length);
    }

    // A file that grows while it is sent is sent up to the end it has when
    // read; with a Content-Length, never beyond the length announced.
    ServletOutputStream& out = response.getOutputStream();
    int64_t left = size;
    char* block = nullptr;
    unsigned length = 0;
    while ((deflate || left > 0) && input.getBlock(block, length, kBlockSize)) {
        if (!deflate && static_cast<int64_t>(length) > left)
            length = static_cast<unsigned>(left);
        out.write(StringDsc(block, static_cast<int32_t>(length)));
        left -= length;
    }
    input.close();
}
