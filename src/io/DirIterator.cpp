/*
 * Walks one directory with opendir and readdir, keeping a private copy of the current entry's
 * name. Opening and stepping report failure through the return value and _status, while the
 * queries on the current entry throw. Those queries build their path from _path and _name, so they
 * need a successful FindFile first. _name points into _entry and holds until the next step or
 * Close.
 */
#include "io/DirIterator.h"

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

#include <new>

#include "io/FileInfo.h"
#include "lang/Exception.h"
#include "lib/status.h"

namespace {

// Room for one directory entry with the longest name the file system allows
// in dir (at least 256 bytes of name).
size_t entrySize(const char* dir)
{
    // pathconf gives -1 on an error or when there is no limit; both end up as 255.
    long nameMax = ::pathconf(dir, _PC_NAME_MAX);
    if (nameMax < 255)
        nameMax = 255;
    size_t size = offsetof(struct dirent, d_name) + static_cast<size_t>(nameMax) + 1;
    return size < sizeof(struct dirent) ? sizeof(struct dirent) : size;
}

}  // namespace

DirIterator::~DirIterator()
{
    if (_directory)
        ::closedir(_directory);
    MemoryHeap::free(_entry);
}

bool DirIterator::Open(const CString& dir)
{
    OV_ASSERT(_directory == 0);
    OV_ASSERT(_entry == 0);
    try {
        _path = dir;
        // Drops one trailing slash, since the queries add their own; the length test keeps "/"
        // whole.
        if (_path.length >= 2 && _path.pointer[_path.length - 1] == '/')
            _path.SetLength(_path.length - 1);
        _entry = static_cast<struct dirent*>(MemoryHeap::allocate(entrySize(_path.c_str())));
    } catch (const std::bad_alloc&) {
        _status = StatusOutOfMemory;
        return false;
    }
    _directory = ::opendir(_path.c_str());
    if (!_directory) {
        // errno is saved before the free, which could change it. Releasing the buffer lets Open be
        // called again after a failure.
        _status = static_cast<unsigned int>(errno);
        MemoryHeap::free(_entry);
        _entry = nullptr;
        return false;
    }
    _name = nullptr;
    return true;
}

bool DirIterator::FindFile()
{
    // readdir into our own entry buffer: readdir_r is deprecated, and a
    // stream here belongs to one user, so readdir is just as safe.
    errno = 0;
    struct dirent* entry = ::readdir(_directory);
    if (!entry) {
        if (errno != 0) {
            _status = static_cast<unsigned int>(errno);
        } else {
            _status = StatusDirNoMoreFiles;
        }
        return false;
    }
    size_t nameLength = strlen(entry->d_name);
    // Only the name is copied, so the other fields of _entry hold nothing useful. The terminating
    // NUL fits because entrySize reserves a byte for it.
    memcpy(_entry->d_name, entry->d_name, nameLength + 1);
    _name = _entry->d_name;
    return true;
}

void DirIterator::Close()
{
    OV_ASSERT(_directory != 0);
    ::closedir(_directory);
    _directory = nullptr;
    MemoryHeap::free(_entry);
    _entry = nullptr;
    _name = nullptr;
}

bool DirIterator::IsRegular()
{
    struct stat st;
    String path(_path);
    // Without a current entry the path is the directory itself, which gives false.
    path.append('/').append(_name ? _name : "");
    if (::stat(path.c_str(), &st) != 0)
        throw IOException(static_cast<uint32_t>(errno));
    return S_ISREG(st.st_mode);
}

namespace {

// Turns EACCES into a SecurityException and keeps the status of other failures in a
// RuntimeException. It never returns, so the callers need no return after their catch.
[[noreturn]] void rethrowInfoFailure(const IOException& e, const String& path)
{
    String text("Unable to get file information for ");
    text.append(path);
    if (e.getStatus() == EACCES)
        throw SecurityException(text);
    throw RuntimeException::withStatus(text, e.getStatus());
}

}  // namespace

int64_t DirIterator::getFileSize()
{
    String path(_path);
    path.append('/').append(_name ? _name : "");
    try {
        return FileInfo::getByName(path).getEof();
    } catch (const IOException& e) {
        rethrowInfoFailure(e, path);
    }
}

BinaryTime DirIterator::getFileModificationTime()
{
    String path(_path);
    path.append('/').append(_name ? _name : "");
    try {
        return FileInfo::getByName(path).getLastModificationTime();
    } catch (const IOException& e) {
        rethrowInfoFailure(e, path);
    }
}
