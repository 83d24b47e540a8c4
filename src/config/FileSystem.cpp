#include "config/FileSystem.h"

#include <errno.h>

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
        if (error == ENOENT)
            throw FileNotFoundException(text, ENOENT);
        if (error == EINVAL)
            throw IOException(text.append(SSTR(": not a regular file")));
        text.append(SSTR(": ")).append(problem);
        throw IOException(text, static_cast<uint32_t>(error));
    }
    return Ptr<LineReader>(new FileLineReader(fd, path, st.st_size, maxBytes));
}

Ptr<LineReader> RealFileSystem::newLineReader(const CString& path)
{
    return openReader(path, -1);
}

Ptr<LineReader> RealFileSystem::newBoundedLineReader(const CString& path, int64_t maxBytes)
{
    return openReader(path, maxBytes < 0 ? 0 : maxBytes);
}

Ptr<File> RealFileSystem::newFile(const StringDsc& path)
{
    return Ptr<File>(new File(path));
}

Ptr<File> RealFileSystem::newFile(const Ptr<File>& parent, const StringDsc& name)
{
    return Ptr<File>(new File(Ptr<File const>(parent), name));
}
