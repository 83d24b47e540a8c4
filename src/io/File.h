// File: an immutable, normalised POSIX path with queries on the entry it
// names, and operations to create, delete and list. File::Id identifies a
// file by device and inode.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "io/SecurityAttr.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/Comparator.h"
#include "util/LinkedList.h"

class File : public Object {
public:
    class Id : public Object {
    public:
        // stat (links followed); FileNotFoundException for a missing file.
        static RetPtr<Id> get(const CString& path);
        // The identity in a status already had.
        static RetPtr<Id> of(const struct stat& st);

        uint32_t hashCode() const override;
        bool equals(const Ptr<Object>& other) const override;

        struct stat _stat;

    private:
        Id() : _stat() {}
    };

    // Orders files by compareTo of their paths.
    class Comparator : public ::Comparator {
    public:
        int compare(Ptr<Object> a, Ptr<Object> b) const override;
    };

    static const CString separator;
    static constexpr char separatorChar = '/';

    explicit File(const StringDsc& path);
    File(Ptr<File const> parent, const StringDsc& child);

    static String normalize(const StringDsc& path);

    // Case-insensitive hash of the path.
    uint32_t hashCode() const override;
    // Same path bytes.
    bool equals(const Ptr<Object>& other) const override;

    virtual String getName() const;
    virtual String getNameWithoutExtension() const;
    virtual String getExtension() const;
    virtual String getPath() const;
    // Null for a path without "/" and for "/".
    virtual RetPtr<File> getParentFile() const;
    virtual bool isAbsolute() const;
    virtual bool isWildcard() const;
    virtual bool exists() const;
    virtual bool isFile() const;
    virtual bool isDirectory() const;
    // False when the file exists already.
    virtual bool createNewFile(Ptr<SecurityAttr const> attr) const;
    virtual void mkdir(Ptr<SecurityAttr const> attr) const;
    // Removes the entry (a link itself, never its target); a missing entry
    // is no error.
    virtual void delet() const;
    // Removes a directory with all it holds; links are removed, not followed.
    virtual void deleteTree() const;
    // A list of File objects for the entries, "." and ".." left out.
    virtual RetPtr<LinkedList> listFiles() const;
    // Only the entries whose name matches the fnmatch pattern.
    virtual RetPtr<LinkedList> listFiles(const CString& pattern) const;
    virtual int compareTo(Ptr<File> other) const;

    RetPtr<Id> getId() const;

    // The path as a CString (NUL-terminated).
    const String& path() const { return _path; }

private:
    String _path;
    mutable struct stat _stat;
};
