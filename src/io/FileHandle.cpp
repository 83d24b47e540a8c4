/*
 * Wraps a POSIX descriptor with its open mode and write timeout, and offers path-based operations
 * that turn errno into exceptions. The mode stays with the descriptor because close uses it to
 * decide whether to unlock and whether to close at all. Interrupted reads, writes and several
 * other calls are repeated, and short writes are continued. The later functions check a file
 * through its open descriptor, so what was checked is also what gets used or handed over.
 */
#include "io/FileHandle.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include "io/File.h"
#include "io/FileInfo.h"
#include "lang/Exception.h"
#include "lib/status.h"

namespace {

String joined(const char* text, const CString& path)
{
    String s(text);
    s.append(path);
    return s;
}

// FileNotFoundException (status 2) for ENOENT, else IOException.
[[noreturn]] void throwFileError(const String& text, int error)
{
    if (error == ENOENT)
        throw FileNotFoundException(text, ENOENT);
    throw IOException(text, static_cast<uint32_t>(error));
}

}  // namespace

FileHandle::~FileHandle()
{
    close();
}

// _fd is set only in the last step, so the handle stays closed after a failure; every error path
// past the open must therefore close the local fd itself.
void FileHandle::open(const CString& path, int mode, Ptr<SecurityAttr const> attr)
{
    if (_fd != -1)
        throw IllegalStateException(SSTR("File already open"));
    _mode = mode;

    int flags = O_RDONLY;
    if (mode & FileOpenWrite) {
        flags = O_RDWR;
        // Creation applies only together with FileOpenWrite. The FileOpenCreate bit alone demands
        // a new file and fails with EEXIST otherwise; with both masks set an existing file is
        // opened and a missing one created.
        int create = mode & (FileOpenOrCreate | FileOpenCreate);
        if (create == FileOpenCreate)
            flags |= O_CREAT | O_EXCL;
        else if (create == (FileOpenOrCreate | FileOpenCreate))
            flags |= O_CREAT;
    }
    if (mode & FileOpenNoFollow)
        flags |= O_NOFOLLOW;
    // Matters only when the file is created, and the process umask still takes bits away.
    mode_t permissions = attr ? static_cast<mode_t>(attr->_mode) : 0600;
    int fd;
    if ((mode & FileOpenRegular) == FileOpenRegular) {
        struct stat st;
        int error;
        bool notRegular;
        String reason;
        fd = openRegularFile(path.c_str(), flags | O_NOCTTY, permissions, st, error, notRegular);
        // openRegularFile has already rejected other file types and kAnyOwner turns off the owner
        // test, so what this adds is the link count. The descriptor is valid here and must be
        // closed before the common error exit below.
        if (fd >= 0 && (reason = unsafeFileReason(st, kAnyOwner)).length > 0) {
            ::close(fd);
            fd = -1;
            error = EINVAL;
        } else if (notRegular) {
            reason = "not a regular file";
        } else if (error == ELOOP) {
            reason = "a symbolic link";
        }
        if (fd < 0) {
            String text = joined("Error opening ", path);
            if (reason.length > 0)
                text.append(": ").append(reason);
            throwFileError(text, error);
        }
    } else {
        fd = ::open(path.c_str(), flags, permissions);
        if (fd < 0)
            throwFileError(joined("Error opening ", path), errno);
    }

    if (mode & (FileOpenLockExclusive | FileOpenLockShared)) {
        int operation = (mode & FileOpenLockExclusive) ? LOCK_EX : LOCK_SH;
        // Without FileOpenLockWait a lock held elsewhere fails at once with EWOULDBLOCK. If both
        // lock bits are set, the exclusive one wins.
        if (!(mode & FileOpenLockWait))
            operation |= LOCK_NB;
        if (::flock(fd, operation) != 0) {
            int error = errno;
            ::close(fd);
            throw IOException(joined("Error opening (locking) ", path), static_cast<uint32_t>(error));
        }
    }
    // Append is a single seek to the end and not O_APPEND, so a later seek changes where writes
    // land.
    if (mode & FileOpenAppend) {
        if (::lseek(fd, 0, SEEK_END) < 0) {
            int error = errno;
            ::close(fd);   // closing also drops a lock taken above
            throw IOException(joined("Error opening (seeking) ", path), static_cast<uint32_t>(error));
        }
    }
    _fd = fd;
}

void FileHandle::capture(int fd, int flags)
{
    // Checked before close, so bad flags leave the handle as it was.
    if (flags & ~(FileCaptureWrite | FileCaptureNotOwned)) {
        String text("Invalid flags ");
        text.append(flags).append(" passed to FileHandle::capture");
        throw IllegalArgumentException(text);
    }
    // Must run before _mode changes, since close reads the old mode to treat the old descriptor.
    // The new fd must not be the one already held, or it would be closed here.
    close();
    _mode = flags;
    _fd = fd;
}

// Returns the number of bytes read, which may be less than size, or -1 at the end of the file. A
// size of zero or less also gives -1, because read then returns 0.
int FileHandle::read(char* buffer, int size)
{
    ssize_t n;
    do {
        n = ::read(_fd, buffer, static_cast<size_t>(size < 0 ? 0 : size));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        throw IOException(static_cast<uint32_t>(errno));
    if (n == 0)
        return -1;
    return static_cast<int>(n);
}

// Repeats until all is written: if 4 of 10 bytes go out, data moves on by 4 and length drops to 6.
// An exception can come after part of the data was written.
void FileHandle::write(const char* data, int length)
{
    while (length > 0) {
        ssize_t n = ::write(_fd, data, static_cast<size_t>(length));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN arises on a non-blocking descriptor. The timeout covers each wait separately,
            // so a long write that keeps making progress can take longer in total.
            if (errno == EAGAIN && _writeTimeout >= 0) {
                awaitWritable();
                continue;
            }
            throw IOException(static_cast<uint32_t>(errno));
        }
        data += n;
        length -= static_cast<int>(n);
    }
}

// A value of 0 or more switches the descriptor to non-blocking, so that write can wait in poll
// with a limit; a negative one returns it to blocking. The flag belongs to the open file
// description and so also affects duplicates of the descriptor. With no file open, just the value
// is stored.
void FileHandle::setWriteTimeout(int milliseconds)
{
    _writeTimeout = milliseconds;
    if (_fd == -1)
        return;
    int flags = ::fcntl(_fd, F_GETFL);
    if (flags == -1)
        throw IOException(static_cast<uint32_t>(errno));
    flags = milliseconds >= 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(_fd, F_SETFL, flags) != 0)
        throw IOException(static_cast<uint32_t>(errno));
}

void FileHandle::awaitWritable() const
{
    struct pollfd p = {_fd, POLLOUT, 0};
    int rc;
    do {
        // An interrupted poll starts again with the full timeout. An error condition on the
        // descriptor also ends the wait, and the next write then reports it.
        rc = ::poll(&p, 1, _writeTimeout);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0)
        throw IOException(SSTR("Write timed out"), ETIMEDOUT);
    if (rc < 0)
        throw IOException(static_cast<uint32_t>(errno));
}

void FileHandle::seek(int64_t position)
{
    if (::lseek(_fd, static_cast<off_t>(position), SEEK_SET) < 0)
        throw IOException(static_cast<uint32_t>(errno));
}

int64_t FileHandle::getPosition() const
{
    off_t position = ::lseek(_fd, 0, SEEK_CUR);
    if (position < 0)
        throw IOException(static_cast<uint32_t>(errno));
    return static_cast<int64_t>(position);
}

// Cuts the file at the current position, or extends it with zeros if the position lies past the
// end. The position itself does not move.
void FileHandle::truncate()
{
    off_t position = ::lseek(_fd, 0, SEEK_CUR);
    if (position < 0)
        throw IOException(SSTR("Error obtaining current file position"), static_cast<uint32_t>(errno));
    int rc;
    do {
        rc = ::ftruncate(_fd, position);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        throw IOException(static_cast<uint32_t>(errno));
}

void FileHandle::sync()
{
    if (::fdatasync(_fd) != 0)
        throw IOException(static_cast<uint32_t>(errno));
}

// Does nothing when already closed, so an explicit close followed by the destructor is harmless.
// Being noexcept, it drops errors from the final close; call sync first where they matter.
void FileHandle::close() noexcept
{
    if (_fd == -1)
        return;
    // A flock lock belongs to the open file description, so closing alone would leave it in place
    // while a duplicate, for instance in a child process, is still open.
    if (_mode & (FileOpenLockExclusive | FileOpenLockShared))
        ::flock(_fd, LOCK_UN);
    if (!(_mode & FileCaptureNotOwned))
        ::close(_fd);
    _fd = -1;
}

// Passes the descriptor to the caller, who must close it. A lock taken by open stays held, since
// neither the unlock nor the close happens here.
int FileHandle::release() noexcept
{
    int fd = _fd;
    _fd = -1;
    return fd;
}

// All three fields move together: a descriptor paired with the other handle's mode could be closed
// though not owned, or keep its lock.
void FileHandle::swapHandle(FileHandle& other) noexcept
{
    int mode = _mode;
    int fd = _fd;
    int timeout = _writeTimeout;
    _mode = other._mode;
    _fd = other._fd;
    _writeTimeout = other._writeTimeout;
    other._mode = mode;
    other._fd = fd;
    other._writeTimeout = timeout;
}

FileInfo FileHandle::getFileInfo() const
{
    return FileInfo::getByHandle(_fd);
}

void FileHandle::createPipe(FileHandle& readEnd, FileHandle& writeEnd)
{
    // Tested before the pipe exists, so that a refusal leaves no descriptors behind.
    if (readEnd.isOpen() || writeEnd.isOpen())
        throw IOException(StatusFileAlreadyOpen);
    int fds[2];
    if (::pipe(fds) != 0)
        throw IOException(SSTR("Error creating pipe"), static_cast<uint32_t>(errno));
    readEnd.capture(fds[0], 0);
    writeEnd.capture(fds[1], FileCaptureWrite);
}

void deleteFile(const CString& path)
{
    int rc;
    do {
        rc = ::unlink(path.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because building the message can change errno.
        int error = errno;
        throwFileError(joined("Error deleting file ", path), error);
    }
}

void renameFile(const CString& from, const CString& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0) {
        int error = errno;
        String text = joined("Error renaming file ", from);
        text.append(" to ").append(to);
        throwFileError(text, error);
    }
}

namespace {

// Writes all of text to fd; false with errno set on failure.
bool writeAll(int fd, const StringDsc& text)
{
    const char* p = text.pointer;
    size_t left = static_cast<size_t>(text.length);
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void failStep(const char* step, const String& path, int error)
{
    String text(step);
    text.append(' ').append(path);
    throw IOException(text, static_cast<uint32_t>(error));
}

}  // namespace

// Writes a sibling file and renames it over path, so a reader sees either the old content or the
// new, never a part. On failure up to the rename, the temporary file is removed and path keeps its
// old content. The steps form a chain in which the first failure sets step and skips the rest.
void replaceFile(const CString& path, const StringDsc& content, mode_t mode, const struct stat* owner)
{
    String tmp(path);
    tmp.append(SSTR(".tmp"));
    // The temporary name is fixed, so one left by an interrupted run would make the O_EXCL open
    // below fail.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        failStep("Error removing", tmp, errno);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        failStep("Error creating", tmp, errno);
    int error = 0;
    const char* step = nullptr;
    // Only root may give a file to another user; others pass -1 to keep the uid and try just the
    // group, where EPERM is accepted. The owner comes before the mode because fchown can clear
    // set-id bits, and both come before the content.
    if (owner && ::fchown(fd, ::geteuid() == 0 ? owner->st_uid : static_cast<uid_t>(-1), owner->st_gid) != 0 &&
        (::geteuid() == 0 || errno != EPERM)) {
        error = errno;
        step = "Error setting the owner of";
    } else if (::fchmod(fd, mode) != 0) {
        error = errno;
        step = "Error setting the mode of";
    } else if (!writeAll(fd, content)) {
        error = errno;
        step = "Error writing";
    } else if (::fsync(fd) != 0) {
        error = errno;
        step = "Error syncing";
    }
    // The descriptor is closed in any case, but an earlier failure keeps its own error.
    if (::close(fd) != 0 && !step) {
        error = errno;
        step = "Error closing";
    }
    if (!step && ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = errno;
        step = "Error renaming";
    }
    if (step) {
        ::unlink(tmp.c_str());
        failStep(step, tmp, error);
    }
    // The rename made durable; a failure leaves it to the file system.
    Ptr<File> parent(File(path).getParentFile());
    // A path without a slash has no parent, so the current directory is synced.
    int dir = ::open(parent ? parent->path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// A size beyond the current end extends the file with zeros.
void truncateFile(const CString& path, int64_t size)
{
    int rc;
    do {
        rc = ::truncate(path.c_str(), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int error = errno;
        throwFileError(joined("Error truncating file ", path), error);
    }
}

// Creates one level only, with 0777 less the umask by default. A missing parent or an existing
// directory gives a plain IOException, not a FileNotFoundException.
void mkDir(const CString& path, Ptr<SecurityAttr const> attr)
{
    mode_t permissions = attr ? static_cast<mode_t>(attr->_mode) : 0777;
    if (::mkdir(path.c_str(), permissions) != 0)
        throw IOException(joined("Error creating directory ", path), static_cast<uint32_t>(errno));
}

void rmDir(const CString& path)
{
    if (::rmdir(path.c_str()) != 0) {
        int error = errno;
        throwFileError(joined("Error removing directory ", path), error);
    }
}

String getRotatedFileName(const CString& name, unsigned int generation)
{
    String result(name);
    if (generation != 0)
        result.append('.').append(generation);
    return result;
}

// count includes the live file. With 4, name.3 is deleted, name.2 becomes name.3, name.1 becomes
// name.2 and name becomes name.1. Going from the oldest down keeps a rename from overwriting a
// generation still needed. Gaps are skipped, but a missing live file raises FileNotFoundException.
void rotateFiles(const CString& name, unsigned int count)
{
    if (count <= 1)
        return;
    try {
        deleteFile(getRotatedFileName(name, count - 1));
    } catch (const FileNotFoundException&) {
    }
    // For a count of 2, k starts at 0 and the loop is skipped; k never goes below 0, where it
    // would wrap.
    for (unsigned int k = count - 2; k >= 1; k--) {
        try {
            renameFile(getRotatedFileName(name, k), getRotatedFileName(name, k + 1));
        } catch (const FileNotFoundException&) {
        }
    }
    renameFile(name, getRotatedFileName(name, 1));
}

namespace {

// Returns an open descriptor with st filled in, or -1 with error set; notRegular sets a wrong file
// type apart from an EINVAL of the system. The caller owns the descriptor.
int openRegular(int dirFd, const char* name, int flags, mode_t mode, struct stat& st, int& error, bool& notRegular)
{
    notRegular = false;
    error = 0;
    int fd;
    do {
        // O_NONBLOCK keeps the open from hanging on a FIFO without a partner. It is taken off
        // again below, once the file is known to be regular.
        fd = ::openat(dirFd, name, flags | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // Examines the opened file and not the path, which might name something else by now.
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
        notRegular = true;
    } else {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
            error = errno;
    }
    if (error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int openRegularFile(const char* path, int flags, mode_t mode, struct stat& st, int& error, bool& notRegular,
                    bool followLinks)
{
    // O_NOFOLLOW covers the last component only; links in the directories before it are still
    // followed.
    return openRegular(AT_FDCWD, path, followLinks ? flags : flags | O_NOFOLLOW, mode, st, error, notRegular);
}

int openRegularFileAt(int dirFd, const char* name, int flags, mode_t mode, struct stat& st, int& error,
                      bool& notRegular)
{
    return openRegular(dirFd, name, flags | O_NOFOLLOW, mode, st, error, notRegular);
}

// An empty result means no objection. The tests run from type to link count to owner, and the
// first that fails gives the text, such as "a file with 2 links". A count of 0, for a file already
// unlinked, is refused too.
String unsafeFileReason(const struct stat& st, long long owner)
{
    String reason;
    if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    else if (st.st_nlink != 1)
        reason.append("a file with ").append(static_cast<long long>(st.st_nlink)).append(" links");
    else
        reason = foreignOwnerReason(st, owner);
    return reason;
}

// Accepts root, the effective user and the given owner. With owner 1000 and a process running as
// 500, files of 0, 500 and 1000 pass and one of 1001 is foreign. kAnyOwner accepts everybody.
bool foreignOwner(const struct stat& st, long long owner)
{
    return owner != kAnyOwner && st.st_uid != 0 && st.st_uid != ::geteuid() &&
           static_cast<long long>(st.st_uid) != owner;
}

String foreignOwnerReason(const struct stat& st, long long owner)
{
    String reason;
    if (foreignOwner(st, owner))
        reason.append("owned by uid ").append(static_cast<long long>(st.st_uid));
    return reason;
}

// Returns false with reason set when the file is refused, and throws when a system call fails. The
// descriptor stays open in each case and remains the caller's.
bool handOverDescriptor(int fd, long long uid, long long gid, String& reason)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw IOException(static_cast<uint32_t>(errno));
    reason = unsafeFileReason(st, uid);
    if (reason.length > 0)
        return false;
    // An id of -1 means leave unchanged, as it does for fchown. If both ids already fit, the call
    // is skipped, so a process without the right to change owners can still succeed.
    bool sameUid = uid == -1 || static_cast<long long>(st.st_uid) == uid;
    bool sameGid = gid == -1 || static_cast<long long>(st.st_gid) == gid;
    if (!(sameUid && sameGid) && ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        throw IOException(static_cast<uint32_t>(errno));
    return true;
}

bool handOverFile(const CString& path, long long uid, long long gid, String& reason, int dirFd)
{
    int fd;
    do {
        // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK avoids waiting on a FIFO before
        // its type can be checked.
        fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int error = errno;
        // A link counts as a refusal, like the reasons from handOverDescriptor, and not as an
        // error.
        if (error == ELOOP) {
            reason = "a symbolic link";
            return false;
        }
        throwFileError(joined("Error opening ", path), error);
    }
    // handOverDescriptor can throw, so the descriptor is closed on both ways out.
    try {
        bool handed = handOverDescriptor(fd, uid, gid, reason);
        ::close(fd);
        return handed;
    } catch (...) {
        ::close(fd);
        throw;
    }
}
