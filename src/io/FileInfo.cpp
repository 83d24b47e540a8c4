/*
 * Fills a stat record from a path or an open descriptor, repeating the call when a signal
 * interrupts it and turning a failure into an exception that carries the error number.
 */
#include "io/FileInfo.h"

#include <errno.h>

#include "lang/Exception.h"
#include "lib/status.h"

namespace {
constexpr int StatusFileDoesNotExist = ENOENT;
}

void FileInfo::statPath(const CString& path, struct stat& st, const char* text)
{
    int rc;
    do {
        rc = ::stat(path.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, since building the message may overwrite errno.
        int error = errno;
        String message(text);
        message.append(path);
        if (error == ENOENT)
            throw FileNotFoundException(message, ENOENT);
        throw IOException(message, static_cast<uint32_t>(error));
    }
}

FileInfo FileInfo::getByName(const CString& path)
{
    FileInfo info;
    statPath(path, info._stat, "Error obtaining information on file ");
    return info;
}

FileInfo FileInfo::getByHandle(int fd)
{
    FileInfo info;
    int rc;
    do {
        rc = ::fstat(fd, &info._stat);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        rc = errno;
        // ENOENT reports a path that does not exist, and no path is looked up here.
        OV_ASSERT(rc != StatusFileDoesNotExist);
        throw IOException(SSTR("Error obtaining file information"), static_cast<uint32_t>(rc));
    }
    return info;
}
