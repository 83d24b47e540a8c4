#include "io/FileInfo.h"

#include <errno.h>

#include "lang/Exception.h"
#include "lib/status.h"

namespace {
constexpr int StatusFileDoesNotExist = ENOENT;
}

FileInfo FileInfo::getByName(const CString& path)
{
    FileInfo info;
    int rc;
    do {
        rc = ::stat(path.c_str(), &info._stat);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int error = errno;
        String text("Error obtaining information on file ");
        text.append(path);
        if (error == ENOENT)
            throw FileNotFoundException(text, ENOENT);
        throw IOException(text, static_cast<uint32_t>(error));
    }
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
        OV_ASSERT(rc != StatusFileDoesNotExist);
        throw IOException(SSTR("Error obtaining file information"), static_cast<uint32_t>(rc));
    }
    return info;
}
