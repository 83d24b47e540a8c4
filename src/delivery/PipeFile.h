// A small file writer for local delivery that works on fixed-size path
// buffers and reports failures as PipeExceptions carrying a sysexits code.
#pragma once

#include <cstdint>
#include <exception>

#include "io/SafeDir.h"

// A failure of PipeFile: a text, a sysexits code and the system error
// number (0 for none).
class PipeException : public std::exception {
public:
    // With an error, the text is followed by " (<error>): <strerror>".
    PipeException(const char* text, int code, int error = 0);

    const char* what() const noexcept override { return _message; }
    int getCode() const noexcept { return _code; }
    int getError() const noexcept { return _error; }

private:
    char _message[2048];
    int _code;
    int _error;
};

class PipeFile {
public:
    static constexpr int pathSize = 1024;
    static constexpr int suffixSize = 32;
    // The lock of a file another process holds is tried this often, this
    // far apart, before the append fails for the time being.
    static constexpr int lockAttempts = 20;
    static constexpr uint32_t lockIntervalMs = 1000;

    // A path of at most 1023 bytes.
    class FileName {
    public:
        FileName();
        // Code 64 "file name too long" for 1024 bytes or more.
        explicit FileName(const char* path);
        virtual ~FileName() = default;

        // Opens the path as a folder, walked as SafeDir::walk does: a link
        // is not followed below a folder another user can change. With
        // create, every missing folder is made from the top (0770 before the
        // umask). Code 75 "symbolic link <path> not followed" for a link,
        // else code 73 "mkdir" (with create) or "open directory" with the
        // error number.
        SafeDir openFolder(bool create) const;
        // The path without its last component ("/" for a top-level name, ""
        // for a name without "/").
        FileName getParent() const;

        const char* c_str() const { return _path; }
        // The last component.
        const char* baseName() const;

    protected:
        char _path[pathSize];
    };

    // A directory, a unique part of 16 hexadecimal digits and a suffix; the
    // unique part starts from the time in microseconds and counts up.
    class AutoFileName {
    public:
        // Code 64 "file name too long" / "file name suffix too long".
        AutoFileName(const char* directory, const char* suffix);
        virtual ~AutoFileName() = default;

        // Microseconds since 1970; code 73 "gettimeofday" on failure.
        virtual uint64_t getTimestamp() const;

        // Forms the path from the current number (taking the time first).
        const char* form();
        // The next candidate.
        void next() { ++_number; }
        const char* c_str() const { return _path; }
        // The directory part, without the final "/".
        FileName getDirectory() const;
        // The formed name inside the directory.
        const char* baseName() const { return _path + _uniqueAt; }

    private:
        bool _started;
        uint64_t _number;
        char _path[pathSize];
        char _suffix[suffixSize];
        int _uniqueAt;
    };

    PipeFile();
    PipeFile(const PipeFile&) = delete;
    PipeFile& operator=(const PipeFile&) = delete;
    // Closes; a failure to close is ignored.
    virtual ~PipeFile();

    // Each open works in the folder given, which the file takes over (null:
    // the name's folder opened with FileName::openFolder). The folder stays
    // the file's for rename and unlink.
    // Creates a file of a unique name exclusively (0660 before the umask)
    // and locks it (flock) until it is closed.
    virtual void createNew(AutoFileName& name, SafeDir* folder = nullptr);
    // Opens a regular file of one link for appending, without following a
    // link, creating it when missing; locks it exclusively and moves to its
    // end. A lock held elsewhere is waited for as setLockWait says (then
    // code 75 "flock"), and an interruption ends the wait with an
    // InterruptedException; a file replaced at its path meanwhile is opened
    // again.
    virtual void appendTo(const FileName& name, SafeDir* folder = nullptr);
    // length -1: up to the NUL.
    virtual void write(const char* data, int length);
    virtual void writeln(const char* text);
    virtual void close();

    // Gives the file a new unique name by linking, also while it is open
    // (and locked); never overwrites.
    void rename(AutoFileName& name);
    // Cuts the open file at offset; code 74 "truncate" on failure.
    void truncate(int64_t offset);
    // Removes the closed file's name; a failure is ignored.
    void unlink();
    // Forces what was written to disk.
    void sync();

    // How often and how far apart appendTo tries a lock held elsewhere.
    void setLockWait(int attempts, uint32_t intervalMs);

    bool isOpen() const { return _fd != -1; }
    // Whether the file appendTo opened was empty or ended with a line end.
    bool endsInLineEnd() const { return _endsInLineEnd; }
    // The offset at which appendTo found the file's end.
    int64_t getStartOffset() const { return _startOffset; }
    const char* getName() const { return _name.c_str(); }

private:
    // Takes over folder, or opens the one at path.
    void enter(const FileName& path, SafeDir* folder);
    // A regular file of one link in the folder, open for reading and
    // writing.
    int openForAppend(const char* name) const;
    // Forces the folder's entries to disk.
    void syncDirectory() const;
    // Takes the exclusive lock of fd, counting each try in attempt; leaves
    // fd open when it throws.
    void lockForAppend(int fd, int& attempt);

    int _fd;
    SafeDir _dir;
    FileName _name;
    int64_t _startOffset;
    bool _endsInLineEnd;
    int _lockAttempts;
    uint32_t _lockIntervalMs;
};
