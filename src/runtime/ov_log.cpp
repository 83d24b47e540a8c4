/*
 * Puts the main log on its configured file, rotates it, writes the start-up facts into it and
 * tells when a file is due for rotation. A change of file takes two steps: prepareLog() opens the
 * new file into a PendingLog and throws on failure, while the old log stays in use, and
 * switchLog() then takes the file over; openLog() does both. With logging to standard output,
 * opening and rotating are skipped. needsRotation() relies on the start time in gRunState.
 */
#include "runtime/ov_log.h"

#include <sys/stat.h>

#include <cerrno>

#include "io/FileHandle.h"
#include "io/FileInfo.h"
#include "io/PrefixingTraceSink.h"
#include "lang/Exception.h"
#include "lib/UnixSystem.h"
#include "net/LocalAddresses.h"
#include "runtime/ov.h"
#include "util/NumericTime.h"

namespace {

bool fileExists(const CString& path)
{
    // lstat counts a symbolic link itself as existing, even one that points nowhere; any failure
    // of the call counts as no file.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The configured mode, exactly, for a log file this process has just
// created; a file that existed keeps the mode it has. setMode gives it to
// the open file, never by path: an error's status, or 0.
template <class SetMode>
void applyMode(bool existed, Ptr<SecurityAttr const> attr, SetMode setMode)
{
    if (!attr || existed)
        return;
    // A failure is logged and not passed on, so opening or rotating continues.
    uint32_t status = setMode(attr->getMode());
    if (status != 0)
        gMainLog.Write("Error setting logging file protection, status = %m", status);
}

// " (<why>)" when the log file was refused for what is at path.
String refusalOf(const CString& path, long long owner)
{
    struct stat st;
    String text;
    // Looks at the path again after the failed open. lstat is needed because stat would follow a
    // link and never report one. A link gives " (a symbolic link)"; nothing at the path gives an
    // empty text.
    if (::lstat(path.c_str(), &st) != 0)
        return text;
    String reason = S_ISLNK(st.st_mode) ? String("a symbolic link") : unsafeFileReason(st, owner);
    if (reason.length > 0)
        text.append(" (").append(reason).append(')');
    return text;
}

}  // namespace

void prepareLog(Ptr<OvConfig const> config, PendingLog& pending)
{
    if (gStartOptions.logToStdout)
        return;
    String path = config->getLogFile()->getPath();
    // Asked before prepareOpen(), which may create the file; afterwards a new file could not be
    // told from an old one.
    bool existed = fileExists(path);
    // The service user may put a file of another user where the log should
    // be: root neither writes into it nor changes its mode.
    UnixSystem system;
    long long owner = system.getUidByName(SSTR("orvn"));
    gMainLog.setOwner(owner);
    uint32_t status = gMainLog.prepareOpen(path, config->getLogFileMode(), pending.file);
    if (status != 0) {
        String message("Error opening log file ");
        message.append(path);
        message.append(refusalOf(path, owner));
        IOException error(message, status);
        String text = error.toString();
        gMainLog.Write("%s", text.c_str());
        throw error;
    }
    int fd = pending.file.getFd();
    applyMode(existed, config->getLogFileMode(), [fd](unsigned int mode) {
        return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0u : static_cast<uint32_t>(errno);
    });
    pending.path = path;
    // Set only once the file is open; switchLog() ignores a PendingLog without it.
    pending.wanted = true;
}

void switchLog(PendingLog& pending)
{
    if (!pending.wanted)
        return;
    // Written before the switch, so the notice goes to the log being left.
    if (gMainLog.wouldOpenOtherFile(pending.path))
        gMainLog.Write("Changing to new logging file...");
    gMainLog.switchTo(pending.file);
}

void openLog(Ptr<OvConfig const> config)
{
    PendingLog pending;
    prepareLog(config, pending);
    switchLog(pending);
}

void rotateLogging(Ptr<OvConfig const> config)
{
    if (config->getLogRotate() == 0 || gStartOptions.logToStdout)
        return;
    gMainLog.getTraceSink()->write(SSTR("Rotating logging files..."));
    String path = config->getLogFile()->getPath();
    uint32_t status = gMainLog.Rotate(static_cast<unsigned>(config->getLogRotate()), path, config->getLogFileMode());
    // Rotation leaves a new file at path.
    if (gMainLog.isOpen())
        applyMode(false, config->getLogFileMode(), [](unsigned int mode) { return gMainLog.setMode(mode); });
    if (status != 0) {
        IOException error(SSTR("Error rotating logging file"), status);
        // Without an open main log the system log is the place left for the message; the exception
        // is thrown either way.
        if (!gMainLog.isOpen()) {
            String text = error.toString();
            gSysLog.Write(SysLog::SevError, "Error rotating logging file: %s", text.c_str());
        }
        throw error;
    }
}

// Works on the files alone, without reopening gMainLog, so it belongs before openLog().
void rotateLogFilesBeforeOpen(Ptr<OvConfig const> config)
{
    if (config->getLogRotate() == 0 || gStartOptions.logToStdout)
        return;
    gMainLog.getTraceSink()->write(SSTR("Rotating logging files..."));
    rotateFiles(config->getLogFile()->path(), static_cast<unsigned>(config->getLogRotate()));
}

void logUsefulInfo(Ptr<OvConfig const> config)
{
    String line("Current time: ");
    line.append(NumericTime::formatCurrentRfc2822Date());
    gMainLog.Write("%z", &line);

    line = "Host names:";
    // A null set leaves the bare heading in the log.
    if (Ptr<StringSet> names = config->localDomains()) {
        for (Ptr<Iterator<String>> it = names->iterator(); it->hasNext();) {
            line.append(' ');
            line.append(it->next());
        }
    }
    gMainLog.Write("%z", &line);

    line = "Domain suffix: ";
    line.append(config->getDomainSuffix());
    gMainLog.Write("%z", &line);

    line = "Name servers:";
    const List<IpAddrItem>& servers = config->getNameServers();
    for (IpAddrItem* item = servers.First(); item; item = servers.Next(item)) {
        line.append(' ');
        line.append(item->address.toString());
    }
    gMainLog.Write("%z", &line);

    Ptr<TraceSink> sink = gMainLog.getTraceSink();
    gMainLog.Write("SMTP source IP addresses:");
    config->listSmtpSourceIps(sink);
    gMainLog.Write("Domain Keys:");
    config->dbgListDomainKeys(Ptr<TraceSink>(new PrefixingTraceSink(SSTR("    "), sink)));
}

// With the present build constants the result is "main@1".
String getSvnRevision()
{
    String text(gOvBranchName);
    text.append('@');
    text.append(gOvRevisionNumber);
    return text;
}

// Compares local calendar days, not elapsed hours, and uses the process start, not the current
// time. With a start on Tuesday at 00:10, a file last changed on Monday at 23:50 is due after only
// 20 minutes, while one changed on Tuesday at 00:05 is not. A missing file answers false even
// before start-up, since the run state is checked later.
bool needsRotation(Ptr<File const> file)
{
    FileInfo info;
    try {
        info = FileInfo::getByName(file->path());
    } catch (const FileNotFoundException&) {
        return false;
    }
    BinaryTime start;
    {
        Monitor::Synchronizer sync(gRunState);
        if (!gRunState.starting && !gRunState.running)
            throw IllegalStateException(SSTR("Oravane not yet started"));
        start = gRunState.startTime;
    }
    NumericTime started = NumericTime::toLocal(start);
    NumericTime changed = NumericTime::toLocal(info.getLastModificationTime());
    // A file of a later day (the clock was set back) is that day's still.
    return started.isLaterDayThan(changed);
}
