// One stat record of a path or an open descriptor.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "lang/String.h"
#include "util/BinaryTime.h"

class FileInfo {
public:
    FileInfo() : _stat() {}

    // stat (links followed); FileNotFoundException for a missing file.
    static FileInfo getByName(const CString& path);
    // fstat.
    static FileInfo getByHandle(int fd);
    // stat of path into st (links followed), repeated after EINTR. A failure
    // throws text + path: FileNotFoundException (status 2) for a missing
    // file, IOException with the error number otherwise.
    static void statPath(const CString& path, struct stat& st, const char* text);

    int64_t getEof() const { return static_cast<int64_t>(_stat.st_size); }
    BinaryTime getLastModificationTime() const { return BinaryTime::fromTimet(_stat.st_mtime); }
    uint32_t getOwnerUid() const { return _stat.st_uid; }
    uint32_t getOwnerGid() const { return _stat.st_gid; }
    uint32_t getMode() const { return _stat.st_mode; }
    bool isDirectory() const { return S_ISDIR(_stat.st_mode); }
    bool isSameFileAs(const FileInfo& other) const
    {
        return _stat.st_dev == other._stat.st_dev && _stat.st_ino == other._stat.st_ino;
    }
    bool inSameFileSystemAs(const FileInfo& other) const { return _stat.st_dev == other._stat.st_dev; }

    struct stat _stat;
};
