/*
 * Brings the process to the identity it is to run under and can execute the program afresh.
 * adjustGroups tells its caller whether a group changed, which is the case for restart; that finds
 * the program file through restartPath and, as a last resort, findInPath. handOverFiles belongs
 * before dropToServiceUser, because giving files away takes the privilege that the latter gives
 * up. No state is kept here: ids are set and read back through the UnixSystem passed in.
 */
#include "daemon/ov_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include "config/AccountingFileConfig.h"
#include "io/File.h"
#include "io/FileInfo.h"
#include "lang/Exception.h"
#include "lang/StringObject.h"

bool adjustGroups(UnixSystem& system, long long gid)
{
    if (gid == -1)
        return false;
    bool changed = false;
    if (system.getEffectiveGid() != gid || system.getRealGid() != gid) {
        system.setGid(gid);
        changed = true;
    }
    // An empty list or one holding only gid stays as it is. The first other entry replaces the
    // whole list, so one call is enough: with gid 500, the groups 500 and 4 become just 500.
    Ptr<Array<long long>> groups = system.getGroups();
    for (int i = 0; i < groups->length(); ++i) {
        if ((*groups)[i] != gid) {
            system.setGroups(1, &gid);
            changed = true;
            break;
        }
    }
    return changed;
}

String findInPath(UnixSystem& system, const CString& name)
{
    String path;
    try {
        path = system.getEnvVar(SSTR("PATH"));
    } catch (const Exception&) {
        // A PATH that cannot be read is treated as empty and ends in the same "not found"
        // exception.
        path.SetLength(0);
    }
    int start = 0;
    while (start < path.length) {
        // With "/bin:/usr/bin" the first end is 4, which gives "/bin/<name>", and the next start
        // is 5. The last element has no colon and runs to the end of the text.
        int end = path.indexOf(':', start);
        if (end < 0)
            end = path.length;
        String candidate(path.substring(start, end));
        candidate.append('/');
        candidate.append(name);
        if (access(candidate.c_str(), X_OK) == 0) {
            try {
                // X_OK also succeeds for a directory that may be searched, hence this second test.
                // A candidate that cannot be examined is passed over like one that does not match.
                if (!FileInfo::getByName(candidate).isDirectory())
                    return candidate;
            } catch (const IOException&) {
            }
        }
        start = end + 1;
    }
    String text("Unable to determine path to \"");
    text.append(name);
    text.append("\": not found in PATH");
    throw RuntimeException(text);
}

String restartPath(UnixSystem& system, const char* argv0)
{
    // The running program's own file, whatever name it was started under:
    // its path while it is still there (so that the process keeps its
    // name), else the kernel's link to it.
    char target[4096];
    // readlink writes no NUL, so one byte is kept free for it.
    ssize_t length = readlink("/proc/self/exe", target, sizeof target - 1);
    if (length > 0) {
        target[length] = '\0';
        CString path(target, static_cast<int32_t>(length));
        // The kernel adds " (deleted)" to the link's text once the file has been unlinked, for
        // example when an upgrade replaced it. The link itself still leads to the running file, so
        // it serves as the fallback.
        if (path.startsWith(SSTR("/")) && !path.endsWith(SSTR(" (deleted)")) && access(target, X_OK) == 0)
            return String(path);
        if (access("/proc/self/exe", X_OK) == 0)
            return String("/proc/self/exe");
    }
    CString name(argv0 ? argv0 : "");
    if (name.length > 0 && name.indexOf('/') >= 0)
        return String(name);
    return findInPath(system, name);
}

void restart(UnixSystem& system, char* const* argv, char* const* envp)
{
    String path = restartPath(system, argv[0]);
    // When close_range succeeds, limit is 0 and the loop does nothing; on a kernel without it the
    // loop marks the descriptors one by one. They are marked rather than closed so that they
    // remain usable if execve fails and the exception is caught.
    long limit = close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0 ? 0 : sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < limit; ++fd) {
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    execve(path.c_str(), argv, envp);
    // Saved at once, since building the message may change errno.
    int error = errno;
    String text("Error re-starting ");
    text.append(path);
    throw RuntimeException::withStatus(text, static_cast<uint32_t>(error));
}

namespace {

// Root never follows a link or takes a foreign file here: the folders of
// these files may be writable by the service user.
void handOverIfPresent(UnixSystem& system, const CString& path, long long uid, long long gid,
                       const Ptr<TraceSink>& log)
{
    try {
        String refusal;
        if (!system.handOver(path, uid, gid, refusal) && log) {
            String line("Not changing owner of ");
            line.append(path).append(": ").append(refusal);
            log->write(line);
        }
    } catch (const FileNotFoundException&) {
    }
}

}  // namespace

void handOverFiles(UnixSystem& system, long long uid, long long gid, Ptr<OvConfig const> config,
                   Ptr<TraceSink> log)
{
    if (uid == -1 && gid == -1)
        return;
    if (Ptr<File> logFile = config->getLogFile())
        handOverIfPresent(system, logFile->path(), uid, gid, log);
    Ptr<HashMap> outputs = config->getAccountingFiles();
    if (!outputs)
        return;
    for (Ptr<Iterator<Ptr<Object>>> it = outputs->iterator(); it->hasNext();) {
        Ptr<AccountingFileConfig> output(it->next());
        Ptr<LinkedList> files;
        try {
            files = output->listFiles();
        } catch (const IOException&) {
            continue;
        }
        if (!files)
            continue;
        for (Ptr<ListIterator> f = files->iterator(); f->hasNext();) {
            Ptr<File> file(f->next());
            handOverIfPresent(system, file->path(), uid, gid, log);
        }
    }
}

void dropToServiceUser(UnixSystem& system, long long uid, long long gid)
{
    if (gid == -1)
        throw RuntimeException(SSTR("Unable to run as user orvn: there is no group orvn"));
    // The uid goes last: after it the process may no longer have the privilege to change its
    // groups.
    system.setGroups(0, nullptr);
    system.setGid(gid);
    system.setUid(uid);

    // The system may list the effective group among the supplementary ones even after they were
    // cleared, so entries equal to gid are accepted, as is an empty list.
    bool groupsOk = true;
    Ptr<Array<long long>> groups = system.getGroups();
    for (int i = 0; i < groups->length(); ++i)
        groupsOk = groupsOk && (*groups)[i] == gid;
    if (system.getRealUid() != uid || system.getEffectiveUid() != uid || system.getRealGid() != gid ||
        system.getEffectiveGid() != gid || !groupsOk) {
        String text("Unable to run as user orvn: the process runs as ");
        text.append(getUserAndGroupName(system));
        throw RuntimeException(text);
    }
}

String getUserAndGroupName(UnixSystem& system)
{
    long long euid = system.getEffectiveUid();
    long long ruid = system.getRealUid();
    long long egid = system.getEffectiveGid();
    long long rgid = system.getRealGid();

    String text("user ");
    text.append(system.getUidName(euid));
    text.append(" (uid ");
    text.append(euid);
    text.append(')');
    if (ruid != euid) {
        text.append(", real user ");
        text.append(system.getUidName(ruid));
        text.append(" (uid ");
        text.append(ruid);
        text.append(')');
    }
    text.append("; group ");
    text.append(system.getGidName(egid));
    text.append(" (gid ");
    text.append(egid);
    text.append(')');
    // The group named last is left out of the list below. With effective and real gid 5 and the
    // groups 5 and 7, only 7 appears under "other group(s)".
    long long lastGid = egid;
    if (rgid != egid) {
        text.append(", real group ");
        text.append(system.getGidName(rgid));
        text.append(" (gid ");
        text.append(rgid);
        text.append(')');
        lastGid = rgid;
    }
    Ptr<Array<long long>> groups = system.getGroups();
    bool first = true;
    for (int i = 0; i < groups->length(); ++i) {
        if ((*groups)[i] == lastGid)
            continue;
        text.append(first ? ", other group(s): " : ", ");
        text.append(system.getGidName((*groups)[i]));
        first = false;
    }
    return text;
}
