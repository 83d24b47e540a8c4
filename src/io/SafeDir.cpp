/*
 * Opens folders and files by descriptor and checks owner and mode on the opened object, so the
 * answer holds for what is then used, whatever happens to the path. open, walk and openPrivate put
 * a descriptor into _fd; the methods that work on entries hand it to the system calls and so need
 * one of those to have succeeded first. openTrustedFile goes through a temporary SafeDir, and
 * openServiceFile adds a link count test to it. Failures come back as errno values, saved before a
 * close can overwrite them.
 */
#include "io/SafeDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "io/FileHandle.h"

namespace {

// O_DIRECTORY makes the open fail for anything but a folder, and O_CLOEXEC keeps the descriptor
// out of programs started by exec. Only an interrupted call is repeated; other failures leave
// errno to the caller.
int openDir(int at, const char* name, int extra)
{
    int fd;
    do {
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether only root or this process's user can change the folder's entries.
bool onlyOwnerChanges(int fd)
{
    struct stat st;
    // A failed fstat counts as no, so walk then refuses links. A root folder with mode 0755
    // passes; with 0775 the group write bit fails it.
    return ::fstat(fd, &st) == 0 && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

SafeDir::~SafeDir()
{
    close();
}

// The source is left with -1, so that only one object closes the descriptor.
SafeDir::SafeDir(SafeDir&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

SafeDir& SafeDir::operator=(SafeDir&& other) noexcept
{
    // Without this test, moving an object onto itself would close the descriptor it should keep.
    if (this != &other) {
        close();
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

void SafeDir::close()
{
    if (_fd >= 0)
        ::close(_fd);
    // Lets close run again, as the destructor does, without closing a number that has since been
    // reused.
    _fd = -1;
}

int SafeDir::open(const CString& path, long long trustedUid, String& problem)
{
    close();
    problem.SetLength(0);
    std::string full(path.c_str());
    // A trailing slash would leave the last part empty, so "/a/b/" is handled as "/a/b"; a lone
    // "/" stays.
    while (full.size() > 1 && full.back() == '/')
        full.pop_back();
    size_t slash = full.rfind('/');
    // "/a/b" splits into "/a" and "b", "/a" into "/" and "a", "a" into "." and "a". For "/" the
    // last part is empty and "." is opened instead, so the root is checked as its own parent.
    std::string parentPath = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
    std::string lastPart = slash == std::string::npos ? full : full.substr(slash + 1);
    const char* last = lastPart.empty() ? "." : lastPart.c_str();

    // The parent is taken as configured; only the folder itself must be
    // no link.
    int parent = openDir(AT_FDCWD, parentPath.c_str(), 0);
    int error = parent < 0 ? errno : 0;
    int fd = -1;
    if (parent >= 0) {
        fd = openDir(parent, last, O_NOFOLLOW);
        error = fd < 0 ? errno : 0;
    }
    struct stat st;
    // A link opened with O_NOFOLLOW and O_DIRECTORY may give either error, so the entry itself is
    // looked at to choose the text, and the number is made to match it.
    if (error == ELOOP || error == ENOTDIR) {
        bool link = parent >= 0 && ::fstatat(parent, last, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode);
        problem = link ? "is a symbolic link" : "is not a directory";
        error = link ? ELOOP : ENOTDIR;
    } else if (error == ENOENT) {
        problem = "does not exist";
    } else if (error != 0) {
        problem = "cannot be opened";
    } else if (::fstat(fd, &st) != 0) {
        error = errno;
        problem = "cannot be opened";
    } else if (foreignOwner(st, trustedUid)) {
        error = EPERM;
        problem.append("belongs to uid ").append(static_cast<long long>(st.st_uid));
    } else if (::fstat(parent, &st) != 0) {
        error = errno;
        problem = "cannot be opened";
    } else if (foreignOwner(st, trustedUid)) {
        error = EPERM;
        problem.append("is in a directory that belongs to uid ").append(static_cast<long long>(st.st_uid));
    }
    // The parent was needed only for the lookup and its owner check; fd stays valid without it.
    if (parent >= 0)
        ::close(parent);
    if (error != 0) {
        if (fd >= 0)
            ::close(fd);
        return error;
    }
    // Stored only after all checks have passed, so a failed open leaves the object closed.
    _fd = fd;
    return 0;
}

// Unlike open, this keeps trailing slashes in mind as separators: "/a/b/" gives "/a/b", which
// openTrustedFile pairs with an empty name.
std::string SafeDir::folderOf(const CString& path)
{
    std::string full(path.c_str());
    size_t slash = full.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
}

int SafeDir::openTrustedFile(const CString& path, long long trustedUid, struct stat& st, int& error,
                             String& problem)
{
    problem.SetLength(0);
    std::string full(path.c_str());
    size_t slash = full.rfind('/');
    std::string folder = folderOf(path);
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    // Its destructor closes the folder on every return; the file's descriptor is independent of it
    // and is the caller's to close.
    SafeDir dir;
    String folderProblem;
    error = dir.open(CString(folder.c_str()), trustedUid, folderProblem);
    if (error != 0) {
        problem.append("its directory ").append(folder.c_str()).append(' ').append(folderProblem);
        return -1;
    }
    bool notRegular = false;
    // An empty name, from a path that ends in a slash, is not opened but reported as EINVAL and
    // not regular.
    int fd = name.empty() ? -1 : dir.openFile(name.c_str(), O_RDONLY, 0, st, error, notRegular);
    if (name.empty()) {
        error = EINVAL;
        notRegular = true;
    }
    if (fd < 0) {
        struct stat link;
        // This second look only picks the wording. The open has already failed, so a change in
        // between cannot let a file through.
        if (error == ELOOP && dir.statEntry(name.c_str(), link) == 0 && S_ISLNK(link.st_mode))
            problem = "is a symbolic link";
        else if (notRegular)
            problem = "is not a regular file";
        else if (error == ENOENT)
            problem = "does not exist";
        else
            problem = "cannot be opened";
        return -1;
    }
    if (foreignOwner(st, trustedUid)) {
        error = EPERM;
        problem.append("belongs to uid ").append(static_cast<long long>(st.st_uid));
    } else if (st.st_mode & S_IWOTH) {
        error = EPERM;
        problem = "is writable by others";
    }
    if (error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int SafeDir::walk(const CString& path, bool create, mode_t mode, size_t& failedAt)
{
    close();
    // Stays 0 when even the starting folder can't be opened.
    failedAt = 0;
    const char* p = path.c_str();
    const size_t length = std::strlen(p);
    // From here fd is the folder reached so far: each turn opens one part relative to it, closes
    // it and goes on with the new one.
    int fd = openDir(AT_FDCWD, p[0] == '/' ? "/" : ".", 0);
    if (fd < 0)
        return errno;
    size_t pos = 0;
    while (pos < length) {
        while (pos < length && p[pos] == '/')
            ++pos;
        size_t end = pos;
        while (end < length && p[end] != '/')
            ++end;
        // Only slashes were left, so the path is finished.
        if (end == pos)
            break;
        const std::string part(p + pos, end - pos);
        pos = end;
        if (part == ".")
            continue;
        // Decided anew for each folder on the way, since it depends on who may change the entries
        // of that folder.
        const int follow = onlyOwnerChanges(fd) ? 0 : O_NOFOLLOW;
        int next = openDir(fd, part.c_str(), follow);
        int error = next < 0 ? errno : 0;
        if (error == ENOENT && create) {
            // Another process may have made the entry first, so EEXIST is no failure; the open
            // that follows decides.
            if (::mkdirat(fd, part.c_str(), mode) != 0 && errno != EEXIST) {
                error = errno;
            } else {
                // No link is followed here even where the first lookup allowed it: a dangling link
                // gives ENOENT, then EEXIST, and is refused by this open.
                next = openDir(fd, part.c_str(), O_NOFOLLOW);
                error = next < 0 ? errno : 0;
            }
        }
        // After a lookup that follows no link, a link is reported as ELOOP and another non-folder
        // as ENOTDIR, whichever of the two the kernel gave.
        if (follow != 0 && (error == ENOTDIR || error == ELOOP)) {
            struct stat st;
            if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                error = ELOOP;
            else if (error == ELOOP)
                error = ENOTDIR;
        }
        ::close(fd);
        if (error != 0) {
            // For "/a/b/c" failing at "b" this is 4, the length of "/a/b".
            failedAt = end;
            return error;
        }
        fd = next;
    }
    _fd = fd;
    return 0;
}

int SafeDir::openServiceFile(const CString& path, long long serviceUid, struct stat& st, int& error,
                             String& problem)
{
    int fd = openTrustedFile(path, serviceUid, st, error, problem);
    // More than one link means the same file also has a name elsewhere. st is read only after a
    // successful open.
    if (fd >= 0 && st.st_nlink != 1) {
        ::close(fd);
        error = EPERM;
        problem.SetLength(0);
        problem.append("has ").append(static_cast<long long>(st.st_nlink)).append(" links");
        return -1;
    }
    return fd;
}

int SafeDir::openPrivate(const char* name, bool create, SafeDir& out) const
{
    out.close();
    // An existing entry is accepted for now; the open and the checks below judge what is really
    // there.
    if (create && ::mkdirat(_fd, name, 0700) != 0 && errno != EEXIST)
        return errno;
    int fd = openDir(_fd, name, O_NOFOLLOW);
    if (fd < 0)
        return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        return error;
    }
    // Stricter than open: a folder of root's passes only when this process itself runs as root.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(fd);
        return EPERM;
    }
    out._fd = fd;
    return 0;
}

int SafeDir::status(struct stat& st) const
{
    return ::fstat(_fd, &st) == 0 ? 0 : errno;
}

int SafeDir::forEach(const std::function<bool(const char*)>& visit) const
{
    // The stream reads its own descriptor from the start of the folder.
    int fd = openDir(_fd, ".", 0);
    if (fd < 0)
        return errno;
    DIR* dir = ::fdopendir(fd);
    // On success the stream takes over fd, so it is closed by hand only here.
    if (!dir) {
        int error = errno;
        ::close(fd);
        return error;
    }
    // Closed also when visit throws.
    std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; errno, cleared before each call,
        // tells them apart.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            error = errno;
            break;
        }
        // The dot entries are tested first, so visit does not see them. A stop asked for by visit
        // leaves error at 0.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 && !visit(entry->d_name))
            break;
    }
    return error;
}

int SafeDir::statEntry(const char* name, struct stat& st) const
{
    return ::fstatat(_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int SafeDir::openFile(const char* name, int flags, mode_t mode, struct stat& st, int& error, bool& notRegular) const
{
    return openRegularFileAt(_fd, name, flags, mode, st, error, notRegular);
}

int SafeDir::rename(const char* name, const SafeDir& to, const char* target, bool noReplace) const
{
    long r;
    do {
        // With RENAME_NOREPLACE the kernel tests for the target and renames in one step, so no
        // file can appear in between.
        r = ::syscall(SYS_renameat2, _fd, name, to._fd, target, noReplace ? RENAME_NOREPLACE : 0u);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

int SafeDir::remove(const char* name, bool folder) const
{
    // AT_REMOVEDIR makes unlinkat act as rmdir, which fails for a folder with entries.
    return ::unlinkat(_fd, name, folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}
