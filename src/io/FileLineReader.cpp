/*
 * Reads a regular file line by line through a BufferedFile, with an optional bound on its size.
 * The constructors open a path or take over a descriptor, and both ways end in adopt, which moves
 * the descriptor into _file and checks the size known at that moment. readLine checks again,
 * because the file may grow while it is read.
 */
#include "io/FileLineReader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "lang/Exception.h"

// _path stays empty: only tooLarge uses it, and without a bound that is not reached.
FileLineReader::FileLineReader(const CString& path, bool followLinks) : _maxBytes(-1)
{
    open(path, followLinks);
}

// A negative bound becomes 0 here, while the constructor that takes a descriptor reads it as no
// bound.
FileLineReader::FileLineReader(const CString& path, bool followLinks, int64_t maxBytes)
    : _path(path), _maxBytes(maxBytes < 0 ? 0 : maxBytes)
{
    open(path, followLinks);
}

FileLineReader::FileLineReader(int fd, const CString& path, int64_t size, int64_t maxBytes)
    : _path(path), _maxBytes(maxBytes < 0 ? -1 : maxBytes)
{
    adopt(fd, size);
}

void FileLineReader::tooLarge() const
{
    String text(_path);
    text.append(SSTR(" is larger than ")).append(static_cast<long long>(_maxBytes)).append(SSTR(" bytes"));
    throw IOException(text);
}

void FileLineReader::open(const CString& path, bool followLinks)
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
    adopt(fd, st.st_size);
}

void FileLineReader::adopt(int fd, int64_t size)
{
    FileHandle handle;
    // Flags 0 mean read only and owned, so closing the file closes fd.
    handle.capture(fd, 0);
    _file.swapHandle(handle);
    if (_maxBytes >= 0 && size > _maxBytes)
        tooLarge();
}

FileLineReader::~FileLineReader()
{
    close();
}

bool FileLineReader::readLine(String& line)
{
    if (_maxBytes < 0)
        return _file.getWholeTextLine(line);
    // With a bound of 100 and the position at 90, the line is given a limit of 10; a position
    // beyond 100 afterwards means that the file has outgrown the bound.
    int64_t left = _maxBytes - _file.getPosition();
    if (!_file.getWholeTextLine(line, left < 0 ? 0 : left))
        return false;
    if (_file.getPosition() > _maxBytes)
        tooLarge();
    return true;
}

// Also runs from the destructor, where an escaping exception would end the process.
void FileLineReader::close()
{
    try {
        _file.close();
    } catch (const IOException&) {
    }
}
