#include "io/FileLineReader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lang/Exception.h"

FileLineReader::FileLineReader(const CString& path)
{
    // Opened without blocking, so that a FIFO cannot hold the caller until
    // something writes to it; only a regular file is read.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    int error = fd < 0 ? errno : 0;
    String text("Error opening ");
    text.append(path);
    if (fd < 0) {
        if (error == ENOENT)
            throw FileNotFoundException(text, ENOENT);
        throw IOException(text, static_cast<uint32_t>(error));
    }
    FileHandle handle;
    handle.capture(fd, 0);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw IOException(text, static_cast<uint32_t>(errno));
    if (!S_ISREG(st.st_mode))
        throw IOException(text.append(SSTR(": not a regular file")));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw IOException(text, static_cast<uint32_t>(errno));
    _file.swapHandle(handle);
}

FileLineReader::~FileLineReader()
{
    close();
}

bool FileLineReader::readLine(String& line)
{
    return _file.getWholeTextLine(line);
}

void FileLineReader::close()
{
    try {
        _file.close();
    } catch (const IOException&) {
    }
}
