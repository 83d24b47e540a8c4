// The system's log: a text file of time-stamped lines, appended to by every
// thread and rotated by number. Beside it the system-log sender SysLog and
// MemLog, which keeps the last few texts in memory.
#pragma once

#include <cstdint>

#include "io/BufferedFile.h"
#include "io/SecurityAttr.h"
#include "io/TraceSink.h"
#include "lang/Monitor.h"
#include "lang/Object.h"
#include "lang/String.h"
#include "util/BinaryTime.h"
#include "util/LinkedList.h"

// Lines are the local time "YYYY-MM-DD HH:MM:SS", a blank and the text. A
// logged text never starts an unstamped line: Write escapes every CR and LF
// as a backslash followed by r or n, and every other control byte but the
// tab (and DEL) as "\xHH"; the trace sink writes an entry alike, and a text
// of several lines (writeLines) as a stamped line per LF, escaped alike but
// for a CR that ends its line. Writing never fails towards the caller; Open,
// OpenStdout and Rotate return a status instead of throwing.
class LogFile {
public:
    static constexpr int bufferSize = 65536;
    // Read-write, open or create, append, shared lock, no waiting; only a
    // regular file with one link, never through a symbolic link.
    static constexpr unsigned int openMode = 0x32F;

    // Writes every line of a text with the log's stamp.
    class TraceSinkAdapter : public TraceSink {
    public:
        explicit TraceSinkAdapter(LogFile* log) : _log(log) {}
        void writeLines(const StringDsc& text) override;

    private:
        friend class LogFile;
        LogFile* _log;  // not counted: the log outlives every user
    };

    LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    virtual ~LogFile();

    // Puts the log on the file at path (prepareOpen, then switchTo); a
    // failure leaves the output as it was.
    uint32_t Open(const CString& path, Ptr<SecurityAttr const> attr);
    // Opens the file at path as Open does into file, which must be closed,
    // without touching the log's output: an error's status, or 0.
    uint32_t prepareOpen(const CString& path, Ptr<SecurityAttr const> attr, FileHandle& file);
    // Closes the current output and goes on at the end of file, opened by
    // prepareOpen; file is left closed. Never fails.
    void switchTo(FileHandle& file);
    // From now on Open and Rotate take only a file owned by root, by this
    // process's user or by owner (status EINVAL otherwise); kAnyOwner, the
    // default, takes any owner.
    void setOwner(long long owner);
    // Gives the open file exactly the mode; an error's status, or 0.
    uint32_t setMode(unsigned int mode);
    // Standard output; sets auto-flush for the life of this object.
    uint32_t OpenStdout();
    bool isOpen();
    // False when closed or on standard output; true when path or the open
    // file cannot be examined or path names another file.
    bool wouldOpenOtherFile(const CString& path);
    // Closes, shifts name, name.1 ... name.(count-1) and reopens path. Does
    // nothing on standard output.
    uint32_t Rotate(unsigned int count, const CString& path, Ptr<SecurityAttr const> attr);
    // One stamped line of formatted text (see Format).
    void Write(const char* format, ...);
    RetPtr<TraceSink> getTraceSink();
    void flush();
    // Flush and, for a file, fdatasync.
    void sync();

    // The stamp of now: "YYYY-MM-DD HH:MM:SS ".
    static String makeStamp();
    // Appends text with every CR and LF escaped as "\r" and "\n" and every
    // other control byte but the tab, and DEL, as "\xHH"; an LF stays when
    // escapeLf is not set, and with keepFinalCr a CR that is the last byte.
    static void appendEscaped(String& line, const StringDsc& text, bool escapeLf, bool keepFinalCr);

private:
    // Closes the output; lines a full disk cannot take are dropped and the
    // file cut after its last whole line. Never fails.
    void closeFile();

    Monitor _monitor;
    BufferedFile _file;
    bool _toStdout;
    bool _autoFlush;
    long long _owner;
    Ptr<TraceSinkAdapter> _traceSink;
};

// The process-wide log, made by the process start-up.
extern LogFile* gLog;

// One line in gLog, when the process has one (tools and tests may not).
template <class... Args>
void writeLog(const char* format, Args... args)
{
    if (gLog)
        gLog->Write(format, args...);
}

// One entry in gLog through its trace sink, when the process has one.
inline void writeLogText(const StringDsc& text)
{
    if (gLog)
        gLog->getTraceSink()->write(text);
}

// Single messages to the system log, with the daemon facility.
class SysLog {
public:
    enum Severity { SevInformation = 0, SevWarning = 1, SevError = 2 };

    // The connection to the system log under ident (copied), no options.
    uint32_t Open(const char* ident);
    // Sends the formatted text at the level information, warning or error;
    // any other severity sends nothing.
    void Write(Severity severity, const char* format, ...);

    // Where messages go: (priority, text). The default calls syslog(3) with
    // the format "%s"; tests replace it. Returns the one replaced.
    using Sender = void (*)(int priority, const char* text);
    static Sender setSender(Sender sender);
};

extern SysLog gSysLog;

// The last few texts, newest first. No lock: the owner's lock guards it.
class MemLog {
public:
    class Entry : public Object {
    public:
        Entry(const BinaryTime& time, const StringDsc& text) : _time(time), _text(text) {}

        BinaryTime _time;
        String _text;
    };

    MemLog();

    // IllegalArgumentException for a negative bound; drops the oldest
    // entries beyond the bound.
    void setMaxEntries(int maxEntries);
    void addEntry(const StringDsc& text);
    // A new list of the same entries, newest first.
    RetPtr<LinkedList> getEntries() const;

private:
    int _maxEntries;
    Ptr<LinkedList> _entries;
};
