// What the file outputs (CSV and binary) share about their files.
#pragma once

#include <functional>

#include "config/AccountingFileConfig.h"
#include "io/BufferedFile.h"
#include "io/File.h"
#include "io/SecurityAttr.h"
#include "lang/Exception.h"
#include "lang/Monitor.h"
#include "lang/String.h"

namespace acctfiles {

// The configured permissions, else 0644 or 0640 as the file is world
// readable or not.
Ptr<SecurityAttr const> permissionsOf(const AccountingFileConfig& config);
// Whether the open file is the one the path of file names now (same device
// and inode); false when either cannot be read.
bool isSameFile(const BufferedFile& open, Ptr<File> file);
// Whether file, opened ahead, is the one a writer has open as open; the
// writer's lock is taken only for the comparison. IOException when file
// cannot be read.
bool isSameFile(const Monitor& writer, const BufferedFile& open, const BufferedFile& file);
// Moves the handle of file, opened ahead, into the closed to, positioned at
// its end (another handle may have written meanwhile); never fails.
void takeHandle(BufferedFile& to, BufferedFile& file);
// Removes the file that file has open under path, made ahead for settings
// that were not put in force: through its folder, and only while the name
// still names that file. Failures are ignored.
void removeUnused(BufferedFile& file, const File& path);
// Closes an open file; a failure is ignored.
void closeQuietly(BufferedFile& file);
// what, the path, ": " and the failure.
String failureText(const char* what, const String& path, const Exception& e);
// The size in megabytes: "%.1f MB".
String megabytes(int64_t size);
// "Error moving <from> to <to>: <reason>".
String moveFailedText(const File& from, const File& to, const StringDsc& reason);
// "Moved <from> to <to>", then " (<summary>)" unless it is empty.
String movedText(const File& from, const File& to, const String& summary);
// "Cut off partial record of <n> bytes at the end of <path>".
String cutOffText(int64_t bytes, const String& path);
// The size of the first size bytes of file up to and with their last line
// end (0 without one); leaves the file positioned at size. For files whose
// every record ends with a line end: what follows the last one is a record
// left partly written.
int64_t wholeLinesSize(BufferedFile& file, int64_t size);
// Cuts an open file of size bytes back to whole bytes, logging the cut
// (cutOffText) when there is one; whole.
int64_t cutBack(BufferedFile& file, int64_t size, int64_t whole, const String& path,
                const std::function<void(const StringDsc&)>& log);
// Cuts an open file positioned at its end back to wholeLinesSize, logging
// the cut; the file's size afterwards.
int64_t cutTornLine(BufferedFile& file, const String& path, const std::function<void(const StringDsc&)>& log);

// What a file output dropped since its last report, and whether its
// write-outs are failing (logged once per run of failures).
struct Drops {
    // Those the file could not take, and those that came while no file
    // could be opened.
    int64_t unwritten = 0;
    int64_t closed = 0;
    // Cleared when the file takes bytes again.
    bool writeFailing = false;
    // A "Dropped ..." line through log for each count that is not 0; the
    // counts start again.
    void report(const StringDsc& output, const std::function<void(const StringDsc&)>& log);
    // A failed write-out: what, the path and the failure through log,
    // unless this run of failures was logged.
    void writeFailed(const char* what, const String& path, const Exception& e,
                     const std::function<void(const StringDsc&)>& log);
};

// Appends records whole to a file output's buffered file: each record goes
// to the file in one write, so the file never ends inside a record that
// left the buffer, and a record the file cannot take is left out whole.
// Counts the records still buffered, so that those a failure loses can be
// counted too.
class RecordAppender {
public:
    explicit RecordAppender(BufferedFile& file) : _file(file) {}
    RecordAppender(const RecordAppender&) = delete;
    RecordAppender& operator=(const RecordAppender&) = delete;

    // Appends the bytes of count records; true when the file took bytes
    // (these or buffered ones). IOException: none of them is held, and what
    // a write that failed part-way left in the file is cut off again.
    bool append(const StringDsc& bytes, int64_t count);
    // Appends the bytes of count records and writes out what is buffered,
    // these with it. IOException: these records are left out, those before
    // them stay buffered, and what a write that failed part-way left in the
    // file is cut off.
    void appendWrittenOut(const StringDsc& bytes, int64_t count);
    // Writes out what is buffered (and syncs the file's data). IOException:
    // the records stay buffered, and the file ends after the last record it
    // took.
    void flush(bool sync);
    // Drops the buffered records without writing them, the file cut after
    // the last record it took; their count.
    int64_t discard();
    // Writes out what is buffered, or else drops it whole, and closes the
    // file; failures are ignored.
    void closeQuietly();
    // A new file, or one cut back to a record's end: nothing is buffered.
    void restart() { _buffered = 0; }

private:
    // After a failed write: cuts off what the file took of it.
    void cutUnwritten();

    BufferedFile& _file;
    int64_t _buffered = 0;
};

// Writes out what appender buffers, syncing with sync, and clears
// drops.writeFailing; a failure keeps the records buffered and goes to
// failed, when there is one.
void flushRecords(RecordAppender& appender, Drops& drops, bool sync,
                  const std::function<void(const IOException&)>& failed);

// Writes out what appender buffers and closes file: the records the file
// cannot take are left out whole and counted. Failures go to log.
void closeRecords(BufferedFile& file, RecordAppender& appender, Drops& drops, const String& path,
                  const std::function<void(const StringDsc&)>& log);

}  // namespace acctfiles
