// FileHandle owns one POSIX file descriptor; beside it the whole-file
// operations and the numbered rotation of files. Every failure is an
// IOException whose status is the error number (FileNotFoundException with
// status 2 for a missing file).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "io/SecurityAttr.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "lib/Resources.h"

class FileInfo;

// File open mode bits of FileHandle::open and BufferedFile::open.
constexpr int FileOpenWrite = 0x01;          // read and write; else read only
constexpr int FileOpenOrCreate = 0x02;       // with FileOpenCreate: open or create
constexpr int FileOpenCreate = 0x04;         // alone: create a new file only
constexpr int FileOpenAlways = 0x06;         // open or create
constexpr int FileOpenAppend = 0x08;         // position at the end after opening
constexpr int FileOpenLockExclusive = 0x10;  // exclusive flock on the whole file
constexpr int FileOpenLockShared = 0x20;     // shared flock (exclusive with 0x10)
constexpr int FileOpenLockWait = 0x40;       // wait for the lock
constexpr int FileOpenNoFollow = 0x100;      // fail on a symbolic link (ELOOP)
// Also no blocking or terminal on open, and only a regular file with one
// link (IOException EINVAL otherwise).
constexpr int FileOpenRegular = 0x300;
// Flags of FileHandle::capture.
constexpr int FileCaptureWrite = 0x01;       // the descriptor is written
constexpr int FileCaptureNotOwned = 0x80;    // close() forgets it without closing

class FileHandle {
public:
    FileHandle() : _mode(0), _fd(-1), _writeTimeout(-1) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    // IllegalStateException "File already open" when open.
    void open(const CString& path, int mode, Ptr<SecurityAttr const> attr);
    // Adopts fd; flags may hold only 0x01 and 0x80.
    void capture(int fd, int flags);

    // -1 at the end of the file (and for a size of 0).
    int read(char* buffer, int size);
    // With a write time-out set, IOException "Write timed out" (status
    // ETIMEDOUT) when the descriptor takes no byte for that long.
    void write(const char* data, int length);
    void write(const StringDsc& data) { write(data.pointer, data.length); }

    virtual void seek(int64_t position);
    virtual int64_t getPosition() const;

    // Cuts the file at the current position.
    void truncate();
    // fdatasync.
    void sync();
    // Releases the lock and closes (unless not owned); never fails.
    void close() noexcept;
    // Returns the descriptor and forgets it without closing.
    int release() noexcept;
    void swapHandle(FileHandle& other) noexcept;

    // Makes the open descriptor non-blocking and bounds each wait of write
    // to milliseconds (negative: no bound, the default).
    void setWriteTimeout(int milliseconds);
    int getWriteTimeout() const { return _writeTimeout; }
    // After EAGAIN: waits until the descriptor takes bytes, at most the
    // write time-out; IOException "Write timed out" (ETIMEDOUT).
    void awaitWritable() const;

    bool isOpen() const { return _fd != -1; }
    int getFd() const { return _fd; }
    int getMode() const { return _mode; }
    FileInfo getFileInfo() const;
    // The budget of one open file: one file handle.
    static Resources getMaxResources() { return Resources(0, 1, 0); }

    // Throws IOException StatusFileAlreadyOpen when either handle is open.
    static void createPipe(FileHandle& readEnd, FileHandle& writeEnd);

private:
    int _mode;
    int _fd;
    int _writeTimeout;
};

void deleteFile(const CString& path);
void renameFile(const CString& from, const CString& to);
void truncateFile(const CString& path, int64_t size);
void mkDir(const CString& path, Ptr<SecurityAttr const> attr);
void rmDir(const CString& path);
// Replaces the file at path by one holding content, whole: the content goes
// to path + ".tmp" beside it (a leftover of that name removed, never
// followed), which gets mode and, given owner, owner's user and group as far
// as this process may give them (a process not root keeps only the group,
// where it may); it is synced and renamed over path, and the folder synced.
// A failure removes the temporary file and leaves path as it was:
// IOException "<step> <path>.tmp" with the status ("Error removing",
// "Error creating", "Error setting the owner of", "Error setting the mode
// of", "Error writing", "Error syncing", "Error closing", "Error renaming").
void replaceFile(const CString& path, const StringDsc& content, mode_t mode, const struct stat* owner = nullptr);

// name for generation 0, else name + "." + generation.
String getRotatedFileName(const CString& name, unsigned int generation);
// Keeps count generations: name and name.1 to name.(count-1).
void rotateFiles(const CString& name, unsigned int count);

// Opens a regular file without following a link (unless followLinks) and
// without blocking on a FIFO or device (the descriptor is blocking again
// once it is known to be a regular file). Returns the descriptor, its status
// in st; or -1 with the error number in error, and notRegular set when the
// path is something other than a regular file (error is then EINVAL).
int openRegularFile(const char* path, int flags, mode_t mode, struct stat& st, int& error, bool& notRegular,
                    bool followLinks = false);
// The same for name in the folder open at dirFd, always without following a
// link in its last component.
int openRegularFileAt(int dirFd, const char* name, int flags, mode_t mode, struct stat& st, int& error,
                      bool& notRegular);

// Any owner, for unsafeFileReason.
constexpr long long kAnyOwner = -2;
// Why root must not write or take over a file that someone else could have
// put in its place: "not a regular file", "a file with <n> links", or
// foreignOwnerReason. Empty when the file is none of these.
String unsafeFileReason(const struct stat& st, long long owner);
// True unless owner is kAnyOwner or the file's owner (for any kind of file)
// is root, owner or this process's user.
bool foreignOwner(const struct stat& st, long long owner);
// "owned by uid <n>" when foreignOwner, otherwise empty.
String foreignOwnerReason(const struct stat& st, long long owner);
// Gives the file open at fd to uid and gid (-1 leaves that id) unless
// unsafeFileReason(st, uid) names a reason; then false with the reason, and
// nothing changed. IOException when fstat or fchown fails.
bool handOverDescriptor(int fd, long long uid, long long gid, String& reason);
// The same for the file at path (relative to the directory open at dirFd),
// opened without following a link, waiting on a FIFO or taking a terminal
// ("a symbolic link" for a link). FileNotFoundException when it is missing.
bool handOverFile(const CString& path, long long uid, long long gid, String& reason, int dirFd = AT_FDCWD);
