#include "io/FileLineReader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "lang/Exception.h"

FileLineReader::FileLineReader(const CString& path, bool followLinks)
{
    // Opened without blocking, so that a FIFO cannot hold the caller until
    // something writes to it; only a regular file is read.
    struct stat st;
    int error;
    bool notRegular;
    int fd = openRegularFile(path.c_str(), O_RDONLY, 0, st, error, notRegular, followLinks);
    if (fd < 0) {
        String text("Error opening ");
        text.append(path);
        if (notRegular)
            throw IOException(text.append(SSTR(": not a regular file")));
        if (error == ENOENT)
            throw FileNotFoundException(text, ENOENT);
        throw IOException(text, static_cast<uint32_t>(error));
    }
    FileHandle handle;
    handle.capture(fd, 0);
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
