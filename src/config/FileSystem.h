// The factory through which configuration code opens its files, so that a
// whole load can run against another file store.
#pragma once

#include <cstdint>

#include "io/File.h"
#include "io/LineReader.h"
#include "lang/Object.h"
#include "lang/String.h"

class FileSystem : public Object {
public:
    // A reader over the lines of the file; FileNotFoundException when it is
    // missing, IOException for another failure.
    virtual Ptr<LineReader> newLineReader(const CString& path) = 0;
    // As newLineReader, for a file of at most maxBytes: an IOException for a
    // larger one, before it is read where its size shows it. A store held in
    // memory has nothing to bound: the default reads as newLineReader.
    virtual Ptr<LineReader> newBoundedLineReader(const CString& path, int64_t maxBytes)
    {
        (void)maxBytes;
        return newLineReader(path);
    }
    // As newLineReader, for the daemon's own configuration files, which may
    // be links (the console's editor keeps them).
    virtual Ptr<LineReader> newConfigReader(const CString& path) { return newLineReader(path); }
    // A File for the path (not touching the disk).
    virtual Ptr<File> newFile(const StringDsc& path) = 0;
    virtual Ptr<File> newFile(const CString& path) { return newFile(static_cast<const StringDsc&>(path)); }
    // A File for the name relative to the parent directory.
    virtual Ptr<File> newFile(const Ptr<File>& parent, const StringDsc& name) = 0;
    virtual Ptr<File> newFile(const Ptr<File>& parent, const CString& name)
    {
        return newFile(parent, static_cast<const StringDsc&>(name));
    }
};

// The disk. Every file is read as root reads a file that another user could
// replace (SafeDir::openTrustedFile, orvn's user trusted): a link, a file of
// another user or one that others may write is refused with an IOException
// "Error opening <path>: <problem>".
class RealFileSystem : public FileSystem {
public:
    using FileSystem::newFile;

    // Looks up orvn's user.
    RealFileSystem();

    Ptr<LineReader> newLineReader(const CString& path) override;
    Ptr<LineReader> newBoundedLineReader(const CString& path, int64_t maxBytes) override;
    // A link is followed when the folder it is in passes the check of a
    // file's folder; the file it names is then opened as any other.
    Ptr<LineReader> newConfigReader(const CString& path) override;
    Ptr<File> newFile(const StringDsc& path) override;
    Ptr<File> newFile(const Ptr<File>& parent, const StringDsc& name) override;

private:
    Ptr<LineReader> openReader(const CString& path, int64_t maxBytes) const;

    long long _serviceUid;  // -1: none
};
