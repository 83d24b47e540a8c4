/*
 * Writes files in two ways: as new files under unique names, or by appending under a lock to a
 * file that may already exist. createNew() and appendTo() both keep the folder open in _dir, and
 * later steps name the file relative to it, so a change in the path above does not redirect them.
 * A new file can then be written, synced and given another unique name by rename(); unlink() takes
 * effect only after close(). Failures are thrown as PipeException with an exit code that sets
 * passing trouble apart from the rest.
 */
#include "delivery/PipeFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "lang/Exception.h"
#include "lang/Thread.h"

namespace {

// The values are those of sysexits.h. EX_TEMPFAIL marks trouble that may pass, such as a lock held
// elsewhere or unique names already taken.
constexpr int EX_USAGE = 64;
constexpr int EX_SOFTWARE = 70;
constexpr int EX_CANTCREAT = 73;
constexpr int EX_IOERR = 74;
constexpr int EX_TEMPFAIL = 75;

constexpr int maxAttempts = 100;

void copyPath(char* target, const char* path)
{
    // A path has at most pathSize - 1 bytes, which leaves room for the final zero byte copied with
    // it.
    size_t length = strlen(path);
    if (length >= static_cast<size_t>(PipeFile::pathSize))
        throw PipeException("file name too long", EX_USAGE);
    memcpy(target, path, length + 1);
}

void closeQuietly(int fd)
{
    // close() can overwrite errno, and a caller may still want the earlier error.
    int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

PipeException::PipeException(const char* text, int code, int error) : _code(code), _error(error)
{
    // Error 13 with the text "open" reads "open (13): Permission denied"; with error 0 the text
    // stands alone. snprintf cuts what does not fit. This is the GNU strerror_r, which returns the
    // text and may leave buffer unused.
    if (error != 0) {
        char buffer[256];
        const char* reason = strerror_r(error, buffer, sizeof buffer);
        snprintf(_message, sizeof _message, "%s (%d): %s", text, error, reason);
    } else {
        snprintf(_message, sizeof _message, "%s", text);
    }
}

PipeFile::FileName::FileName() { _path[0] = 0; }

PipeFile::FileName::FileName(const char* path) { copyPath(_path, path); }

SafeDir PipeFile::FileName::openFolder(bool create) const
{
    SafeDir folder;
    size_t failedAt = 0;
    int error = folder.walk(CString(_path), create, 0770, failedAt);
    // A link on the way is a temporary failure whose text shows the first failedAt bytes of the
    // path; other errors give EX_CANTCREAT.
    if (error == ELOOP) {
        char text[pathSize + 64];
        snprintf(text, sizeof text, "symbolic link %.*s not followed", static_cast<int>(failedAt), _path);
        throw PipeException(text, EX_TEMPFAIL, error);
    }
    if (error != 0)
        throw PipeException(create ? "mkdir" : "open directory", EX_CANTCREAT, error);
    return folder;
}

const char* PipeFile::FileName::baseName() const
{
    const char* slash = strrchr(_path, '/');
    return slash ? slash + 1 : _path;
}

// For "/var//spool/x/" last passes the closing slash and then x, stopping at 12, and the copy
// gives "/var/spool". "/x" gives "/", and a bare "x" gives an empty path. The result is never
// longer than _path, so it fits.
PipeFile::FileName PipeFile::FileName::getParent() const
{
    // Components before the last one, runs of "/" counted as one.
    char parent[pathSize];
    int length = static_cast<int>(strlen(_path));
    int last = length;
    while (last > 0 && _path[last - 1] == '/')
        --last;
    while (last > 0 && _path[last - 1] != '/')
        --last;
    int out = 0;
    bool absolute = length > 0 && _path[0] == '/';
    if (absolute)
        parent[out++] = '/';
    int pos = 0;
    while (pos < last) {
        while (pos < last && _path[pos] == '/')
            ++pos;
        int end = pos;
        while (end < last && _path[end] != '/')
            ++end;
        if (end > pos) {
            if (out > 0 && parent[out - 1] != '/')
                parent[out++] = '/';
            memcpy(parent + out, _path + pos, static_cast<size_t>(end - pos));
            out += end - pos;
        }
        pos = end;
    }
    parent[out] = 0;
    return FileName(parent);
}

PipeFile::AutoFileName::AutoFileName(const char* directory, const char* suffix) : _started(false), _number(0)
{
    size_t dirLength = strlen(directory);
    size_t suffixLength = strlen(suffix);
    // The 18 bytes are 16 hex digits, a slash that may have to be added and the final zero byte,
    // so form() has room for the whole name.
    if (dirLength + suffixLength + 18 > static_cast<size_t>(pathSize))
        throw PipeException("file name too long", EX_USAGE);
    if (suffixLength >= static_cast<size_t>(suffixSize))
        throw PipeException("file name suffix too long", EX_USAGE);
    memcpy(_path, directory, dirLength);
    if (dirLength > 0 && directory[dirLength - 1] != '/')
        _path[dirLength++] = '/';
    _path[dirLength] = 0;
    _uniqueAt = static_cast<int>(dirLength);
    memcpy(_suffix, suffix, suffixLength + 1);
}

PipeFile::FileName PipeFile::AutoFileName::getDirectory() const
{
    char directory[pathSize];
    int length = _uniqueAt;
    // Takes off the slash before the unique part, but leaves a lone "/" so that the root stays the
    // root.
    if (length > 1 && _path[length - 1] == '/')
        --length;
    memcpy(directory, _path, static_cast<size_t>(length));
    directory[length] = 0;
    return FileName(directory);
}

uint64_t PipeFile::AutoFileName::getTimestamp() const
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0)
        throw PipeException("gettimeofday", EX_CANTCREAT, errno);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

// The clock is read on the first call alone; until the number changes, later calls give the same
// name. The number is padded to 16 hex digits, so names in one folder sort by it: 255 becomes
// 00000000000000ff.
const char* PipeFile::AutoFileName::form()
{
    if (!_started) {
        _number = getTimestamp();
        _started = true;
    }
    snprintf(_path + _uniqueAt, static_cast<size_t>(pathSize - _uniqueAt), "%016llx%s",
             static_cast<unsigned long long>(_number), _suffix);
    return _path;
}

PipeFile::PipeFile()
    : _fd(-1), _startOffset(0), _endsInLineEnd(true), _lockAttempts(lockAttempts), _lockIntervalMs(lockIntervalMs)
{
}

void PipeFile::setLockWait(int attempts, uint32_t intervalMs)
{
    _lockAttempts = attempts < 1 ? 1 : attempts;
    _lockIntervalMs = intervalMs;
}

PipeFile::~PipeFile()
{
    try {
        close();
    } catch (const PipeException&) {
        // The descriptor is gone either way.
    }
}

void PipeFile::enter(const FileName& path, SafeDir* folder)
{
    // A folder handed in is moved into _dir and path is not looked at, so it must be the folder
    // that path names. Without one the folder has to exist, as it is not created here.
    if (folder)
        _dir = std::move(*folder);
    else
        _dir = path.openFolder(false);
}

void PipeFile::createNew(AutoFileName& name, SafeDir* folder)
{
    if (_fd != -1)
        throw PipeException("File already opened", EX_SOFTWARE);
    enter(name.getDirectory(), folder);
    for (int attempt = 0; attempt < maxAttempts; ++attempt, name.next()) {
        const char* path = name.form();
        int fd;
        do {
            // O_EXCL turns an existing entry, even a dangling link, into EEXIST, so nothing is
            // overwritten and the loop goes on to the next name.
            fd = ::openat(_dir.fd(), name.baseName(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            // Locked until it has its final name: a reader of the directory
            // (the pickup) skips locked files.
            flock(fd, LOCK_EX | LOCK_NB);
            _fd = fd;
            _startOffset = 0;
            _name = FileName(path);
            return;
        }
        if (errno != EEXIST)
            throw PipeException("open", EX_TEMPFAIL, errno);
    }
    throw PipeException("unable to create unique file", EX_TEMPFAIL);
}

// On return the file is locked and positioned at its end. lockForAppend() raises attempt by
// reference, so waiting and reopening use one budget: with three attempts, two refused locks leave
// only the third, and a file found replaced then is a failure.
void PipeFile::appendTo(const FileName& name, SafeDir* folder)
{
    if (_fd != -1)
        throw PipeException("File already opened", EX_SOFTWARE);
    enter(name.getParent(), folder);
    _name = name;
    // A reader that replaced the file while we waited for its lock leaves
    // us holding the old one: open the path again, as often as we may try.
    for (int attempt = 1;; ++attempt) {
        int fd = openForAppend(name.baseName());
        try {
            lockForAppend(fd, attempt);
        } catch (...) {
            closeQuietly(fd);
            throw;
        }
        struct stat held, onPath;
        // Device and inode together identify a file. A failed lookup, as when the path is gone,
        // counts as replaced too, and the next open may create the file anew.
        if (::fstat(fd, &held) != 0 || _dir.statEntry(name.baseName(), onPath) != 0 || held.st_dev != onPath.st_dev ||
            held.st_ino != onPath.st_ino) {
            closeQuietly(fd);
            if (attempt >= _lockAttempts)
                throw PipeException("file replaced while locking", EX_TEMPFAIL);
            continue;
        }
        // Without O_APPEND, writes go on from this position, which stays the end only while other
        // writers respect the lock. It is also the offset with which truncate() can take back a
        // partial append.
        off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) {
            int e = errno;
            closeQuietly(fd);
            throw PipeException("seek", EX_IOERR, e);
        }
        // The preset makes an empty file count as ending in a line end. pread() does not move the
        // write position.
        char last = '\n';
        if (end > 0 && ::pread(fd, &last, 1, end - 1) != 1) {
            int e = errno;
            closeQuietly(fd);
            throw PipeException("read", EX_IOERR, e);
        }
        _fd = fd;
        _startOffset = end;
        _endsInLineEnd = last == '\n';
        return;
    }
}

int PipeFile::openForAppend(const char* name) const
{
    // Opened without following a link at the end of the path and checked on
    // the descriptor, so nothing can be swapped in between check and open.
    // Read as well, to see whether the file ends with a line end.
    struct stat st;
    int error = 0;
    bool notRegular = false;
    int fd = _dir.openFile(name, O_RDWR | O_CREAT, 0660, st, error, notRegular);
    if (fd < 0) {
        // ELOOP: a link; ENXIO: a FIFO, socket or device without a peer.
        if (notRegular || error == ELOOP || error == ENXIO)
            throw PipeException("Writing to this file not allowed for security reasons", EX_USAGE);
        throw PipeException("open appending", EX_CANTCREAT, error);
    }
    // With a second hard link, the write would also change the file under its other name.
    if (st.st_nlink != 1) {
        closeQuietly(fd);
        throw PipeException("Writing to this file not allowed for security reasons", EX_USAGE);
    }
    return fd;
}

// With 5 attempts and an interval of 200 ms, a lock that stays held is tried 5 times with 4 sleeps
// between, about 800 ms in all; the last refusal throws without sleeping.
void PipeFile::lockForAppend(int fd, int& attempt)
{
    // Another process holding the lock is asked again after each interval;
    // an interruption (a stop) ends the wait at once.
    for (;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return;
        int e = errno;
        if (e == EINTR) {
            Thread::checkForInterruption();
            continue;
        }
        if (e != EWOULDBLOCK)
            throw PipeException("flock", EX_IOERR, e);
        if (attempt >= _lockAttempts)
            throw PipeException("flock", EX_TEMPFAIL, e);
        Thread::sleep(_lockIntervalMs);
    }
}

void PipeFile::write(const char* data, int length)
{
    // A negative length means a zero-terminated text. write() may take fewer bytes than asked, so
    // the loop goes on with the rest; when it throws, a part may already be in the file.
    size_t left = length < 0 ? strlen(data) : static_cast<size_t>(length);
    while (left > 0) {
        ssize_t n = ::write(_fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PipeException("write", EX_IOERR, errno);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

void PipeFile::writeln(const char* text)
{
    write(text, -1);
    write("\n", 1);
}

void PipeFile::close()
{
    if (_fd == -1)
        return;
    // _fd is cleared first, so a failed close is not repeated on a number that may by then belong
    // to another file. EINTR counts as closed, since Linux has released the descriptor by that
    // point.
    int fd = _fd;
    _fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        throw PipeException("close", EX_IOERR, errno);
}

// Links and unlinks because a plain rename would silently replace an existing target, while
// linkat() fails with EEXIST and the next name is tried. For a moment both names exist. Only the
// last part of name is used, within _dir, so it has to be made for that same folder.
void PipeFile::rename(AutoFileName& name)
{
    for (int attempt = 0; attempt < maxAttempts; ++attempt, name.next()) {
        const char* path = name.form();
        if (::linkat(_dir.fd(), _name.baseName(), _dir.fd(), name.baseName(), 0) == 0) {
            ::unlinkat(_dir.fd(), _name.baseName(), 0);
            _name = FileName(path);
            // Makes the new name durable; the file's data needs its own sync() before that.
            syncDirectory();
            return;
        }
        if (errno != EEXIST) {
            int e = errno;
            // Both paths fit; the text is cut to 1023 bytes.
            char text[2 * pathSize + 32];
            snprintf(text, sizeof text, "rename \"%s\" to \"%s\"", _name.c_str(), path);
            text[pathSize - 1] = 0;
            throw PipeException(text, EX_CANTCREAT, e);
        }
    }
    throw PipeException("unable to rename to unique file", EX_TEMPFAIL);
}

void PipeFile::sync()
{
    if (::fsync(_fd) != 0)
        throw PipeException("fsync", EX_IOERR, errno);
}

void PipeFile::syncDirectory() const
{
    if (::fsync(_dir.fd()) != 0)
        throw PipeException("fsync directory", EX_IOERR, errno);
}

// The write position stays where it was, so writing on after a cut below it leaves a gap of zero
// bytes.
void PipeFile::truncate(int64_t offset)
{
    if (ftruncate(_fd, static_cast<off_t>(offset)) != 0)
        throw PipeException("truncate", EX_IOERR, errno);
}

// Does nothing while the file is open, has no name yet or has no open folder, so close() has to
// come first.
void PipeFile::unlink()
{
    if (_fd == -1 && _name.c_str()[0] && _dir.isOpen())
        ::unlinkat(_dir.fd(), _name.baseName(), 0);
}
