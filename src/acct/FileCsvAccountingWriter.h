// The CSV file output: dated, numbered files next to the configured file
// (acct.csv gives acct-YYYY-MM-DD-NNNN.csv), a new one at local midnight,
// at the size limit, after the move interval and on request; finished
// files are moved and old ones deleted whenever a file is opened.
#pragma once

#include "acct/AccountingFiles.h"
#include "acct/AccountingWriter.h"
#include "io/BufferedFile.h"
#include "io/File.h"

// The names of a file output's files.
namespace csvfiles {

// The output file of that local date and number in the configured file's
// directory.
Ptr<File> mkFileName(Ptr<File> configured, BinaryTime time, int number);
// The number after the last "-" of the name without extension (0 without
// one); ParseException "trailing characters after value".
int getNumber(Ptr<File> file);
// Local midnight of the date in the name; ParseException.
BinaryTime creationDateFromName(Ptr<File> file);
// Removes in place the listed files that belong to another output.
Ptr<LinkedList> filter(Ptr<File> configured, Ptr<LinkedList> files);
// Every output file of the configured file; IOException.
Ptr<LinkedList> listAllFiles(Ptr<File> configured);
// The output files of the local date of time; IOException.
Ptr<LinkedList> listTodaysFiles(Ptr<File> configured, BinaryTime time);
// The file with the highest number (null for an empty list).
Ptr<File> latestFile(Ptr<LinkedList> files);

}  // namespace csvfiles

class FileCsvAccountingWriter : public CsvAccountingWriter, private DelayedFlush {
public:
    FileCsvAccountingWriter();
    ~FileCsvAccountingWriter() override;

    void setLogging(Ptr<TraceSink> sink) override;
    // Chooses and opens the file the settings name (the day's latest, or a
    // new one with the header line), cuts a torn record off a file this
    // writer did not have open, and checks the header against the record
    // types; the writer goes on with its file meanwhile.
    Ptr<Prepared> prepare(Ptr<AccountingFileConfig const> config) override;
    // Closes the writer's file and goes on with the prepared one; moves and
    // deletes finished files as configured.
    void commit(Ptr<Prepared> prepared) override;
    // Starts the next file when its time has come; after a failed change of
    // file, tries to open again (logging once per run of failures). Logs
    // the records dropped since the last check.
    void timeCheck() override;
    void startNewFile() override;
    void flush() override;
    // Closes the file (records it cannot take are dropped whole, the file
    // cut after its last whole record) and logs the records dropped.
    void close() override;
    // The record's lines reach the file whole or not at all: a failed write
    // leaves none of them behind (logged once per run of failures). Records
    // the writer cannot take are counted; timeCheck and close log the
    // count. The lines are made outside the writer's lock, which covers
    // only the append of the finished text.
    void write(const CsvRecordFormatter& records) override;
    // As write, and the records are written out before it returns, the file
    // synced when its sync is on (without the writer's lock; a sync that
    // began after they were written out serves them too). IOException when
    // they did not reach the file, or no file was open: none of them is
    // left in the buffer, and none is counted as dropped.
    void writeOut(const CsvRecordFormatter& records, reportmarks::Journal* marks) override;

    // Whether the open file is the one the path names (same device and
    // inode).
    bool writingTo(Ptr<File> file) const;
    bool isOpen() const;
    Ptr<File> getCurrentFile() const;

    // The record summary of a CSV file, or "error summarizing records: "
    // and the failure.
    static String summarizeRecords(Ptr<File> file);
    // The column names of a file's header line (without "type");
    // InvalidObjectException for a line that is no header.
    static Ptr<LinkedList> readFields(BufferedFile& file);

private:
    // What writeOut is told by the records' writing.
    struct WrittenOut {
        String failure;
        bool appended = false;
        // A descriptor of the file to sync, or -1.
        int syncFd = -1;
        int64_t file = 0;
        int64_t end = 0;
        String path;
        reportmarks::Journal* marks = nullptr;
    };
    // write, and with out writeOut's part under the lock, from the tree's
    // line start on.
    void writeRecords(const CsvRecordFormatter& records, WrittenOut* out, int start);
    // Syncs what out names, unless a sync since has; waits for a sync that
    // is running, which may cover it.
    void syncWrittenOut(WrittenOut& out);
    void flushDue() override;
    // timeCheck without the report of dropped records.
    void checkTimeL();
    class PreparedFile;
    void prepareFile(PreparedFile& prepared);
    void commitL(PreparedFile& prepared);
    // A change of file: prepare and commit; a failure leaves the writer
    // closed, to open again at the next check.
    void openL(Ptr<AccountingFileConfig const> config, BinaryTime now);
    // Closes the file (logging a failure) and forgets the configuration.
    void closeFileL();
    // The layout of a file whose header names the configured columns;
    // InvalidObjectException when it names others.
    static Ptr<StringMap> layoutToAppend(BufferedFile& file, const AccountingFileConfig& config);
    // Writes the header line into a new file; its layout.
    static Ptr<StringMap> initFile(BufferedFile& file, const AccountingFileConfig& config);
    void moveFilesL(Ptr<AccountingFileConfig const> config);
    void moveFileL(Ptr<AccountingFileConfig const> config, Ptr<File> file);
    // Cuts a finished file that ends inside a record after its last line
    // end (logged).
    void cutTornRecord(Ptr<File> file);
    void deleteFilesL(Ptr<AccountingFileConfig const> config, BinaryTime now);
    // A failed change of file: logged unless this run of failures was.
    void openFailed(const IOException& e);
    // A failed write-out: logged unless this run of failures was.
    void writeFailedL(const char* what, const Exception& e);
    // Logs the records dropped since the last report.
    void reportDroppedL();
    // A record that finds no file open, from the tree's line from on.
    void dropL(const CsvRecordFormatter& records, int from);
    void log(const StringDsc& text) const;

    Ptr<AccountingFileConfig const> _config;
    // The configuration to open again after a failed change of file.
    Ptr<AccountingFileConfig const> _retryConfig;
    bool _failureLogged;
    Ptr<TraceSink> _logging;
    BufferedFile _file;
    acctfiles::RecordAppender _appender;
    acctfiles::Drops _drops;
    // The configured file's path, naming the output in those reports.
    String _output;
    Ptr<File> _current;
    Ptr<StringMap> _layout;
    // The open file's device and inode, for the report marks.
    uint64_t _device = 0;
    uint64_t _inode = 0;
    BinaryTime _fileStart;
    BinaryTime _rotateAt;
    // Files closed so far, naming the open one; the end of its records
    // that a sync for writeOut has put on disk.
    int64_t _closed = 0;
    int64_t _syncedTo = 0;
    // A sync for writeOut is running; the others wait for it.
    bool _syncing = false;
};
