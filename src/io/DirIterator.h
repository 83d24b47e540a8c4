// A plain, non-throwing directory reader: Open, FindFile until false, Close;
// the user reports _status itself.
#pragma once

#include <dirent.h>

#include <cstdint>

#include "lang/String.h"
#include "util/BinaryTime.h"

class DirIterator {
public:
    DirIterator() : _status(0), _name(nullptr), _directory(nullptr), _entry(nullptr) {}
    DirIterator(const DirIterator&) = delete;
    DirIterator& operator=(const DirIterator&) = delete;
    ~DirIterator();

    // False with _status set on failure.
    bool Open(const CString& dir);
    // The next entry ("." and ".." included); false at the end (status
    // StatusDirNoMoreFiles) or on a read error.
    bool FindFile();
    void Close();

    // Whether the current entry is a regular file (links followed).
    bool IsRegular();
    int64_t getFileSize();
    BinaryTime getFileModificationTime();

    unsigned int _status;
    const char* _name;
    String _path;
    DIR* _directory;
    struct dirent* _entry;
};
