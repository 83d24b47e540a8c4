// A folder that root works in although another user may write it: opened
// without following a link, its owner and its parent's checked, and every
// file operation done relative to the open folder, so that a link or a
// folder put in place of it afterwards is never followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "lang/String.h"

class SafeDir {
public:
    SafeDir() = default;
    ~SafeDir();
    SafeDir(const SafeDir&) = delete;
    SafeDir& operator=(const SafeDir&) = delete;
    SafeDir(SafeDir&& other) noexcept;
    SafeDir& operator=(SafeDir&& other) noexcept;

    // Opens path; its last component must be a folder and no link. The
    // folder and its parent must belong to root, to this process's user or
    // to trustedUid (-1: none; kAnyOwner: no check). 0, or the error number with problem set:
    // "does not exist", "is not a directory", "is a symbolic link", "cannot
    // be opened", "belongs to uid <n>" or "is in a directory that belongs
    // to uid <n>".
    int open(const CString& path, long long trustedUid, String& problem);
    // Opens (with create, makes first) the folder name inside this one; it
    // must be no link, belong to this process's user and be writable by no
    // one else. 0 or an error number (EPERM for a wrong owner or mode).
    int openPrivate(const char* name, bool create, SafeDir& out) const;
    // Opens the folder path one part at a time from "/" (a relative path
    // from the working folder). A part is looked up following a link only
    // in a folder that root or this process's user owns and no one else may
    // write; in any other folder it must be a folder and no link. With
    // create, a missing part is made (mkdirat, mode). 0, or the error number
    // (ELOOP for a link not followed) with failedAt set to the length of
    // the path up to and with the part that failed.
    int walk(const CString& path, bool create, mode_t mode, size_t& failedAt);
    void close();

    // Opens the regular file at path for reading as root opens a file that
    // another user could put in its place: its folder as open() does, the
    // file without following a link or blocking; the file must belong to
    // root, to this process's user or to trustedUid and be writable by no
    // one else. The descriptor and its status, or -1 with the error number
    // (ENOENT for a missing file or folder, EINVAL for one not regular) and
    // problem set: the folder's, prefixed with "its directory <folder> ", or
    // "is a symbolic link", "is not a regular file", "cannot be opened",
    // "belongs to uid <n>" or "is writable by others".
    // The folder part of path: "." for a bare name, "/" for one at the root.
    static std::string folderOf(const CString& path);
    static int openTrustedFile(const CString& path, long long trustedUid, struct stat& st, int& error,
                               String& problem);
    // As openTrustedFile, for a file root reads from the service user's
    // folder: it must also have one link (EPERM, "has <n> links").
    static int openServiceFile(const CString& path, long long serviceUid, struct stat& st, int& error,
                               String& problem);

    bool isOpen() const { return _fd >= 0; }
    int fd() const { return _fd; }
    // 0 or an error number.
    int status(struct stat& st) const;
    // Calls visit with each name in the folder ("." and ".." left out) in
    // the folder's order until it returns false; 0 or an error number.
    int forEach(const std::function<bool(const char*)>& visit) const;
    // Status of name without following a link; 0 or an error number.
    int statEntry(const char* name, struct stat& st) const;
    // Opens the regular file name without following a link or blocking (see
    // openRegularFile); the descriptor, or -1 with error and notRegular.
    int openFile(const char* name, int flags, mode_t mode, struct stat& st, int& error, bool& notRegular) const;
    // Renames name to target in folder to; with noReplace an existing
    // target is left alone (EEXIST). 0 or an error number.
    int rename(const char* name, const SafeDir& to, const char* target, bool noReplace = false) const;
    // Removes the file (or, with folder, the empty folder) name; 0 or an
    // error number.
    int remove(const char* name, bool folder = false) const;

private:
    int _fd = -1;
};
