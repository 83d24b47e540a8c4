/*
 * Writes log lines to a file or standard output, to syslog, or to a bounded list in memory. In
 * LogFile, Write and the trace sink both stamp and escape their text and then use the one _file
 * under _monitor. Opening runs through prepareOpen and then switchTo, so the old output is given
 * up only once the new file is there. Failures to open come back as a status, while failures to
 * write a line are swallowed, so that logging does not stop the program. Rotate calls Open with
 * the monitor held, which needs a monitor that the same thread can enter again.
 */
#include "io/LogFile.h"

#include <errno.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

#include "io/FileHandle.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "util/NumericTime.h"

LogFile* gLog = nullptr;
SysLog gSysLog;

// ------------------------------------------------------------------ LogFile

LogFile::LogFile() : _toStdout(false), _autoFlush(false), _owner(kAnyOwner) {}

LogFile::~LogFile()
{
    // Waits for a thread that is in the middle of writing a line.
    Monitor::Synchronizer sync(_monitor);
    closeFile();
    // A sink still held elsewhere drops its texts from now on.
    if (_traceSink)
        _traceSink->_log = nullptr;
    _traceSink = nullptr;
}

String LogFile::makeStamp()
{
    String stamp = NumericTime::localTime().format();
    stamp.append(' ');
    return stamp;
}

// Copies runs of plain bytes in one piece, start being the first byte not yet copied, and writes
// control bytes as visible escapes. "a", CR, "b" becomes a\rb in four printable characters. Bytes
// from 0x80 up pass unchanged, so UTF-8 text stays readable.
void LogFile::appendEscaped(String& line, const StringDsc& text, bool escapeLf, bool keepFinalCr)
{
    int32_t start = 0;
    for (int32_t i = 0; i < text.length; ++i) {
        unsigned char c = static_cast<unsigned char>(text.pointer[i]);
        if ((c >= 0x20 && c != 0x7F) || c == '\t' || (c == '\n' && !escapeLf) ||
            (c == '\r' && keepFinalCr && i == text.length - 1))
            continue;
        line.append(StringDsc(text.pointer + start, i - start));
        if (c == '\r')
            line.append(SSTR("\\r"));
        else if (c == '\n')
            line.append(SSTR("\\n"));
        else
            line.append(SSTR("\\x")).appendHexByte(c);
        start = i + 1;
    }
    line.append(StringDsc(text.pointer + start, text.length - start));
}

void LogFile::closeFile()
{
    // Kept for the handler below, because the member is cleared before the flush, also when no
    // file is open.
    bool toStdout = _toStdout;
    _toStdout = false;
    if (!_file.isOpen())
        return;
    try {
        _file.flush();
    } catch (IOException&) {
        // A full disk: the lines still buffered are lost, and what a write
        // left of them part-way is cut off, so that no line written to the
        // file later joins a piece of one.
        if (!toStdout) {
            try {
                _file.discardBack(_file.getWrittenPosition());
            } catch (IOException&) {
            }
        }
    }
    try {
        _file.close();
    } catch (IOException&) {
    }
}

// A failure leaves the current output in use. Called from Rotate, which has already closed it, a
// failure leaves the log closed.
uint32_t LogFile::Open(const CString& path, Ptr<SecurityAttr const> attr)
{
    FileHandle file;
    uint32_t status = prepareOpen(path, attr, file);
    if (status == 0)
        switchTo(file);
    return status;
}

uint32_t LogFile::prepareOpen(const CString& path, Ptr<SecurityAttr const> attr, FileHandle& file)
{
    long long owner;
    {
        // The owner is copied under the monitor, so that opening the file, which may take long,
        // does not need to hold it.
        Monitor::Synchronizer sync(_monitor);
        owner = _owner;
    }
    try {
        file.open(path, static_cast<int>(openMode), attr);
    } catch (IOException& e) {
        return e.getStatus();
    }
    struct stat st;
    // The check uses the open descriptor and so concerns the very file that would be written,
    // whatever the path names by now. A file that belongs to root, the set owner or this process's
    // user passes.
    if (owner != kAnyOwner && ::fstat(file.getFd(), &st) == 0 && foreignOwnerReason(st, owner).length > 0) {
        file.close();
        return EINVAL;
    }
    return 0;
}

void LogFile::switchTo(FileHandle& file)
{
    Monitor::Synchronizer sync(_monitor);
    // Lines the old file cannot take (a full disk) do not fail the switch.
    closeFile();
    // The old output may have been the same file, written after file was
    // opened.
    ::lseek(file.getFd(), 0, SEEK_END);
    _file.initializeBuffer(bufferSize);
    // closeFile has left _file closed, so the caller's handle comes back closed and its destructor
    // has nothing to release.
    _file.swapHandle(file);
}

void LogFile::setOwner(long long owner)
{
    Monitor::Synchronizer sync(_monitor);
    // Counts from the next open on; the file open now is not checked again.
    _owner = owner;
}

uint32_t LogFile::setMode(unsigned int mode)
{
    Monitor::Synchronizer sync(_monitor);
    // Standard output is not the log's own file, so its mode is left alone; that and a closed log
    // count as success.
    if (!_file.isOpen() || _toStdout)
        return 0;
    return ::fchmod(_file.handle().getFd(), static_cast<mode_t>(mode)) == 0 ? 0 : static_cast<uint32_t>(errno);
}

uint32_t LogFile::OpenStdout()
{
    Monitor::Synchronizer sync(_monitor);
    closeFile();
    try {
        _file.initializeBuffer(bufferSize);
        // From here on each Write and each traced text goes out at once instead of waiting in the
        // buffer.
        _autoFlush = true;
        _file.openStd(FileStdOutput);
    } catch (IOException& e) {
        return e.getStatus();
    }
    // Set only after success, so that a failed open does not leave the log marked as standard
    // output.
    _toStdout = true;
    return 0;
}

bool LogFile::isOpen()
{
    Monitor::Synchronizer sync(_monitor);
    return _file.isOpen();
}

bool LogFile::wouldOpenOtherFile(const CString& path)
{
    Monitor::Synchronizer sync(_monitor);
    if (!_file.isOpen() || _toStdout)
        return false;
    try {
        FileInfo wanted = FileInfo::getByName(path);
        FileInfo current = _file.getFileInfo();
        // Compares device and inode, not names: once the log has been renamed from outside, the
        // path leads to a new file or to none.
        return !wanted.isSameFileAs(current);
    } catch (IOException&) {
        // A path that is missing or cannot be examined counts as another file.
        return true;
    }
}

uint32_t LogFile::Rotate(unsigned int count, const CString& path, Ptr<SecurityAttr const> attr)
{
    // Held until the new file is open, so that no line of another thread is lost between closing
    // and opening.
    Monitor::Synchronizer sync(_monitor);
    if (_toStdout)
        return 0;
    // Closing before the renaming puts the buffered lines into the file they belong to. With a
    // count of 3 the files kept are path, path.1 and path.2.
    closeFile();
    try {
        rotateFiles(path, count);
    } catch (IOException& e) {
        // Logging goes on at path even though the rotation failed; the caller gets the status of
        // the rotation, not of this open.
        Open(path, attr);
        return e.getStatus();
    }
    return Open(path, attr);
}

void LogFile::Write(const char* format, ...)
{
    String text;
    va_list arguments;
    va_start(arguments, format);
    // va_end has to run on the failing way too, hence the catch and rethrow.
    try {
        Format(text, format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
    // Outside text in the arguments must not start a line of its own.
    String line = makeStamp();
    appendEscaped(line, text, true, false);

    Monitor::Synchronizer sync(_monitor);
    if (!_file.isOpen())
        return;
    try {
        _file.writeln(line);
        if (_autoFlush)
            _file.flush();
    } catch (IOException&) {
    }
}

RetPtr<TraceSink> LogFile::getTraceSink()
{
    Monitor::Synchronizer sync(_monitor);
    // One adapter is made on first request and shared by later callers; the destructor cuts its
    // link to this log.
    if (!_traceSink)
        _traceSink = new TraceSinkAdapter(this);
    return RetPtr<TraceSink>(_traceSink);
}

void LogFile::flush()
{
    Monitor::Synchronizer sync(_monitor);
    if (!_file.isOpen())
        return;
    try {
        _file.flush();
    } catch (IOException&) {
    }
}

void LogFile::sync()
{
    Monitor::Synchronizer sync(_monitor);
    if (!_file.isOpen())
        return;
    try {
        // Standard output may be a terminal or a pipe, which cannot be synced, so it is only
        // flushed.
        if (_toStdout)
            _file.flush();
        else
            _file.sync();
    } catch (IOException&) {
    }
}

void LogFile::TraceSinkAdapter::writeLines(const StringDsc& text)
{
    LogFile* log = _log;
    if (!log)
        return;
    Monitor::Synchronizer sync(log->_monitor);
    if (!log->_file.isOpen())
        return;
    // Made once, so that all lines of one text carry the same time.
    String stamp = makeStamp();
    String line;
    try {
        // Each round writes one line. "a", LF, "b", LF gives two lines, and an empty text gives
        // one line with just the stamp, because start is still 0. A CR at the very end of a line
        // is kept, so CR LF text passes through.
        int32_t start = 0;
        for (;;) {
            int end = text.indexOf('\n', start);
            if (end < 0) {
                // A text that ends with "\n" gives no extra empty line.
                if (start == text.length && start > 0)
                    break;
                end = text.length;
            }
            line = stamp;
            // An LF ends the line here; a CR inside the line and every
            // other control byte are escaped.
            appendEscaped(line, StringDsc(text.pointer + start, end - start), false, true);
            log->_file.writeln(line);
            if (end == text.length)
                break;
            start = end + 1;
        }
        if (log->_autoFlush)
            log->_file.flush();
    } catch (IOException&) {
    }
}

// ------------------------------------------------------------------- SysLog

namespace {

void sendToSyslog(int priority, const char* text)
{
    // The text goes in as an argument, so percent signs in it are not taken as conversions.
    syslog(priority, "%s", text);
}

// Atomic, so that setSender can exchange it while other threads are writing.
std::atomic<SysLog::Sender> sysLogSender{sendToSyslog};

// openlog keeps the identity pointer: every copy stays alive.
struct SysLogIdent {
    // Keeps the earlier copies reachable after a further Open.
    SysLogIdent* previous;
    String text;
};
SysLogIdent* sysLogIdent = nullptr;

}  // namespace

// The chain is changed without a lock, so calls must not overlap. openlog reports no failure,
// hence the constant 0.
uint32_t SysLog::Open(const char* ident)
{
    sysLogIdent = new SysLogIdent{sysLogIdent, String(ident)};
    openlog(sysLogIdent->text.c_str(), 0, LOG_DAEMON);
    return 0;
}

void SysLog::Write(Severity severity, const char* format, ...)
{
    int level;
    switch (severity) {
    case SevInformation: level = LOG_INFO; break;
    case SevWarning: level = LOG_WARNING; break;
    case SevError: level = LOG_ERR; break;
    // Other severities are dropped before anything is formatted.
    default: return;
    }
    String text;
    va_list arguments;
    va_start(arguments, format);
    try {
        Format(text, format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
    sysLogSender.load()(LOG_DAEMON | level, text.c_str());
}

SysLog::Sender SysLog::setSender(Sender sender)
{
    // Null brings back the real syslog sender; the previous one is returned so that the caller can
    // restore it.
    return sysLogSender.exchange(sender ? sender : sendToSyslog);
}

// ------------------------------------------------------------------- MemLog

MemLog::MemLog() : _maxEntries(1), _entries(new LinkedList()) {}

void MemLog::setMaxEntries(int maxEntries)
{
    if (maxEntries < 0) {
        String text(SSTR("Illegal maxEntries passed ("));
        text.append(maxEntries);
        text.append(SSTR(") to MemLog::setMaxEntries"));
        throw IllegalArgumentException(text);
    }
    _maxEntries = maxEntries;
    // New entries go in at the front, so removing the last drops the oldest: going from 10 to 3
    // keeps the newest 3.
    while (_entries->size() > _maxEntries)
        _entries->removeLast();
}

void MemLog::addEntry(const StringDsc& text)
{
    if (_maxEntries == 0)
        return;
    _entries->addFirst(Ptr<Object>(new Entry(BinaryTime::now(), text)));
    // One removal is enough, because the list was within the limit before this entry was added.
    if (_entries->size() > _maxEntries)
        _entries->removeLast();
}

RetPtr<LinkedList> MemLog::getEntries() const
{
    // The caller gets a list of its own, which later calls of addEntry do not lengthen or shorten.
    return RetPtr<LinkedList>(_entries->clone());
}
