/*
 * Opens files on disk for the configuration code and turns failures into exceptions that name the
 * path. The plain and the bounded reader both go through openReader, which leaves the ownership
 * and permission checks to SafeDir. newConfigReader resolves a link first and then takes the same
 * route, so the target is checked like a file named directly.
 */
#include "config/FileSystem.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "io/FileLineReader.h"
#include "io/SafeDir.h"
#include "lang/Exception.h"
#include "lib/UnixSystem.h"

RealFileSystem::RealFileSystem() : _serviceUid(UnixSystem().getUidByName(SSTR("orvn"))) {}

Ptr<LineReader> RealFileSystem::openReader(const CString& path, int64_t maxBytes) const
{
    struct stat st;
    int error = 0;
    String problem;
    int fd = SafeDir::openTrustedFile(path, _serviceUid, st, error, problem);
    if (fd < 0) {
        // The texts of FileLineReader for a missing file and one that is not
        // regular.
        String text("Error opening ");
        text.append(path);
        // A missing file gets its own exception type, so callers can tell it from one that was
        // refused.
        if (error == ENOENT)
            throw FileNotFoundException(text, ENOENT);
        if (error == EINVAL)
            throw IOException(text.append(SSTR(": not a regular file")));
        text.append(SSTR(": ")).append(problem);
        throw IOException(text, static_cast<uint32_t>(error));
    }
    // Built on the descriptor that was just checked; opening the path again could reach a
    // different file.
    return Ptr<LineReader>(new FileLineReader(fd, path, st.st_size, maxBytes));
}

Ptr<LineReader> RealFileSystem::newLineReader(const CString& path)
{
    // -1 means no size limit.
    return openReader(path, -1);
}

Ptr<LineReader> RealFileSystem::newBoundedLineReader(const CString& path, int64_t maxBytes)
{
    // A negative bound becomes 0, as passing it on would mean no limit.
    return openReader(path, maxBytes < 0 ? 0 : maxBytes);
}

Ptr<LineReader> RealFileSystem::newConfigReader(const CString& path)
{
    struct stat st;
    // lstat looks at the link itself, not its target. If it fails, newLineReader runs into the
    // same problem and reports it.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return newLineReader(path);
    String text("Error opening ");
    text.append(path);
    const std::string folder = SafeDir::folderOf(path);
    SafeDir dir;
    String problem;
    // Whoever can write in the folder can point the link elsewhere, so the folder is checked
    // before the link is followed.
    if (int error = dir.open(CString(folder.c_str()), _serviceUid, problem)) {
        text.append(SSTR(": its directory ")).append(folder.c_str()).append(' ').append(problem);
        throw IOException(text, static_cast<uint32_t>(error));
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        // Saved at once, since building the message may change errno.
        int error = errno;
        if (error == ENOENT)
            throw FileNotFoundException(text, ENOENT);
        text.append(SSTR(": the file it links to cannot be found"));
        throw IOException(text, static_cast<uint32_t>(error));
    }
    String target(resolved);
    ::free(resolved);
    // realpath has removed every link from the path, so openReader does not refuse the target for
    // being one.
    return newLineReader(CString(target.c_str()));
}

Ptr<File> RealFileSystem::newFile(const StringDsc& path)
{
    return Ptr<File>(new File(path));
}

Ptr<File> RealFileSystem::newFile(const Ptr<File>& parent, const StringDsc& name)
{
    return Ptr<File>(new File(Ptr<File const>(parent), name));
}
