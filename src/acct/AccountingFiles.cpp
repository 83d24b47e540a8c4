/*
 * Gives the accounting outputs their shared file handling: telling whether an open file is still
 * the one its path names, cutting off a record left half written, and appending so that a record
 * gets into the file whole or not at all. RecordAppender counts the records still in the buffer,
 * which holds only while every write to the file goes through it. When a close cannot write them
 * out, that count moves into Drops, which later logs the losses and keeps a run of failures to one
 * line.
 */
#include "acct/AccountingFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acct/AccountingWriter.h"
#include "io/DataInputStream.h"
#include "io/FileInfo.h"
#include "lang/Format.h"

namespace acctfiles {

Ptr<SecurityAttr const> permissionsOf(const AccountingFileConfig& config)
{
    if (Ptr<SecurityAttr const> p = config.getPermissions())
        return p;
    return Ptr<SecurityAttr const>(new SecurityAttr(config.isWorldReadable() ? 0644 : 0640));
}

bool isSameFile(const BufferedFile& open, Ptr<File> file)
{
    if (!open.isOpen())
        return false;
    try {
        // Compares the open handle with whatever the path names now: after a rename the handle
        // still refers to the moved file, so a new file under the old path gives false.
        return open.getFileInfo().isSameFileAs(FileInfo::getByName(file->path()));
    } catch (const IOException&) {
        return false;
    }
}

bool isSameFile(const Monitor& writer, const BufferedFile& open, const BufferedFile& file)
{
    // Read before the lock is taken, which keeps the writer's wait short, and outside the try, so
    // that this failure reaches the caller.
    FileInfo info = file.getFileInfo();
    Monitor::Synchronizer sync(writer);
    if (!open.isOpen())
        return false;
    try {
        return open.getFileInfo().isSameFileAs(info);
    } catch (const IOException&) {
        return false;
    }
}

void takeHandle(BufferedFile& to, BufferedFile& file)
{
    FileHandle handle;
    // Nothing is buffered: what was written ahead went out whole.
    try {
        file.swapHandle(handle);
    } catch (const IOException&) {
    }
    ::lseek(handle.getFd(), 0, SEEK_END);
    to.swapHandle(handle);
}

void removeUnused(BufferedFile& file, const File& path)
{
    struct stat own, named;
    if (!file.isOpen() || ::fstat(file.handle().getFd(), &own) != 0)
        return;
    Ptr<File> parent = path.getParentFile();
    // A bare file name is looked up in the current directory.
    String folder = parent ? parent->getPath() : String(SSTR("."));
    // The check and the removal both go through this descriptor, so they act on the same folder
    // even if its path is renamed in between.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    String name = path.getName();
    // A symbolic link under the name is compared as itself and so is left alone. Device and inode
    // must both match, as inode numbers repeat across devices.
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == own.st_dev &&
        named.st_ino == own.st_ino)
        ::unlinkat(dir, name.c_str(), 0);
    ::close(dir);
}

void closeQuietly(BufferedFile& file)
{
    if (!file.isOpen())
        return;
    try {
        file.close();
    } catch (const IOException&) {
    }
}

String failureText(const char* what, const String& path, const Exception& e)
{
    String text(what);
    text.append(path).append(": ").append(e.toString());
    return text;
}

String megabytes(int64_t size)
{
    String text;
    // 1572864 bytes give "1.5 MB".
    Format(text, "%.1f MB", static_cast<double>(size) / 1048576.0);
    return text;
}

String moveFailedText(const File& from, const File& to, const StringDsc& reason)
{
    String text(SSTR("Error moving "));
    text.append(from.getPath()).append(" to ").append(to.getPath()).append(": ").append(reason);
    return text;
}

String movedText(const File& from, const File& to, const String& summary)
{
    String text(SSTR("Moved "));
    text.append(from.getPath()).append(" to ").append(to.getPath());
    if (!summary.isEmpty())
        text.append(" (").append(summary).append(")");
    return text;
}

String cutOffText(int64_t bytes, const String& path)
{
    String text;
    Format(text, "Cut off partial record of %lld bytes at the end of ", static_cast<long long>(bytes));
    text.append(path);
    return text;
}

int64_t wholeLinesSize(BufferedFile& file, int64_t size)
{
    char chunk[4096];
    int64_t keep = 0;
    // Searches backwards, so usually only the tail of a long file is read. For 10000 bytes the
    // chunks start at 5904, 1808 and 0, and the first one with a line end stops the search.
    for (int64_t end = size; end > 0 && keep == 0;) {
        int64_t from = end > static_cast<int64_t>(sizeof chunk) ? end - static_cast<int64_t>(sizeof chunk) : 0;
        file.seek(from);
        DataInputStream(file).readFully(chunk, static_cast<int>(end - from));
        // i counts the bytes up to and including the one tested: a line end at index 95 of the
        // chunk from 5904 gives 6000.
        for (int64_t i = end - from; i > 0 && keep == 0; --i)
            if (chunk[i - 1] == '\n')
                keep = from + i;
        end = from;
    }
    file.seek(size);
    return keep;
}

int64_t cutBack(BufferedFile& file, int64_t size, int64_t whole, const String& path,
                const std::function<void(const StringDsc&)>& log)
{
    if (whole < size) {
        // A size of 10000 with 6000 whole bytes logs a cut of 4000.
        log(cutOffText(size - whole, path));
        file.seekBackAndTruncate(whole);
    }
    return whole;
}

int64_t cutTornLine(BufferedFile& file, const String& path, const std::function<void(const StringDsc&)>& log)
{
    int64_t size = file.getPosition();
    if (size == 0)
        return 0;
    return cutBack(file, size, wholeLinesSize(file, size), path, log);
}

bool RecordAppender::append(const StringDsc& bytes, int64_t count)
{
    int64_t written = _file.getWrittenPosition();
    try {
        _file.writeWhole(bytes);
    } catch (const IOException&) {
        cutUnwritten();
        throw;
    }
    // Comparing positions shows where the records went. If nothing is left in the buffer, the
    // count is 0. If the written position moved but lags behind, the older records went out and
    // only the new ones wait. If it stood still, the new ones joined the buffer. With 5 buffered
    // and 2 appended, the count becomes 0, 2 or 7.
    int64_t now = _file.getWrittenPosition();
    if (now == _file.getPosition())
        _buffered = 0;
    else if (now != written)
        _buffered = count;  // the buffer went out before it
    else
        _buffered += count;
    return now != written;
}

void RecordAppender::appendWrittenOut(const StringDsc& bytes, int64_t count)
{
    // Marks where these records begin, so a failed flush can take back exactly them.
    int64_t start = _file.getPosition();
    append(bytes, count);
    try {
        _file.flush();
    } catch (const IOException&) {
        // Nothing was appended after them: they are the buffer's last bytes.
        try {
            _file.discardBack(start);
        } catch (const IOException&) {
        }
        // With 3 records buffered before and 2 added, 3 remain. If append had already sent the
        // older ones out, only these 2 were counted and 0 remain.
        _buffered = _buffered > count ? _buffered - count : 0;
        throw;
    }
    _buffered = 0;
}

void RecordAppender::flush(bool sync)
{
    try {
        if (sync)
            _file.sync();
        else
            _file.flush();
    } catch (const IOException&) {
        // A sync can fail after all bytes were written; then nothing is buffered any more and
        // there is nothing to cut.
        if (_file.getWrittenPosition() == _file.getPosition())
            _buffered = 0;
        else
            cutUnwritten();
        throw;
    }
    _buffered = 0;
}

int64_t RecordAppender::discard()
{
    // Taken first, so the loss is reported even when the file is closed or cannot be cut.
    int64_t lost = _buffered;
    _buffered = 0;
    if (_file.isOpen()) {
        try {
            _file.discardBack(_file.getWrittenPosition());
        } catch (const IOException&) {
        }
    }
    return lost;
}

void RecordAppender::closeQuietly()
{
    if (_file.isOpen()) {
        try {
            flush(false);
        } catch (const IOException&) {
            // Empties the buffer, so that the close below has no failed records left to write.
            discard();
        }
    }
    acctfiles::closeQuietly(_file);
}

void RecordAppender::cutUnwritten()
{
    // Only whole records lie before the written position.
    try {
        // The target is the current end, so the buffered records stay; only what the failed write
        // left in the file goes.
        _file.discardBack(_file.getPosition());
    } catch (const IOException&) {
    }
}

void Drops::report(const StringDsc& output, const std::function<void(const StringDsc&)>& log)
{
    if (unwritten > 0)
        log(droppedText(unwritten, output, ", which could not write them"));
    if (closed > 0)
        log(droppedText(closed, output, ", which had no file open"));
    unwritten = 0;
    closed = 0;
}

void flushRecords(RecordAppender& appender, Drops& drops, bool sync,
                  const std::function<void(const IOException&)>& failed)
{
    try {
        appender.flush(sync);
        drops.writeFailing = false;
    } catch (const IOException& e) {
        if (failed)
            failed(e);
    }
}

void Drops::writeFailed(const char* what, const String& path, const Exception& e,
                        const std::function<void(const StringDsc&)>& log)
{
    // The flag stays set until a flush succeeds, so ten failures in a row log one line.
    if (writeFailing)
        return;
    writeFailing = true;
    log(failureText(what, path, e));
}

void closeRecords(BufferedFile& file, RecordAppender& appender, Drops& drops, const String& path,
                  const std::function<void(const StringDsc&)>& log)
{
    try {
        appender.flush(false);
        drops.writeFailing = false;
    } catch (const IOException& e) {
        drops.writeFailed("Error closing ", path, e, log);
        // Dropped before the file is closed, so the close does not try them again; the count waits
        // for the next Drops::report.
        drops.unwritten += appender.discard();
    }
    try {
        file.close();
    } catch (const IOException& e) {
        log(failureText("Error closing ", path, e));
    }
}

}  // namespace acctfiles
