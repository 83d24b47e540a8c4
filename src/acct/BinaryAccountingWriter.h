// The binary accounting file: "OVacc001", the MTA-information record, then
// the records handed to write(); a run-status record each time a file is
// closed. The file is rotated when the local date changes, or moved into a
// directory under a time-stamped name after the move interval or at the
// maximum size.
#pragma once

#include "acct/AccountingFiles.h"
#include "acct/AccountingProcessor.h"
#include "acct/AccountingWriter.h"
#include "config/MtaInfo.h"
#include "io/BufferedFile.h"
#include "io/File.h"
#include "runtime/OvRunStatus.h"
#include "util/NumericTime.h"

class BinaryAccountingWriter : public AccountingWriter, private DelayedFlush {
public:
    static constexpr char kMagic[] = "OVacc001";
    static constexpr int kMagicLength = 8;
    static constexpr int kBufferSize = 65536;

    // What the writer records about the running system.
    class StatusSource : public Object {
    public:
        virtual OvRunStatus getRunStatus() const = 0;
        virtual MtaInfo getMtaInfo() const = 0;
    };

    // No file, no settings, no log.
    explicit BinaryAccountingWriter(Ptr<StatusSource const> statusSource);
    // Closes an open file without a run-status record.
    ~BinaryAccountingWriter() override;

    void setLogging(Ptr<TraceSink> sink) override;
    // Opens the configured file ahead, the writer going on with its own: a
    // new file gets the magic and the MTA-information record (of the
    // settings in force, or info); an existing one must begin with the magic
    // (InvalidObjectException "Unable to append to <path>: invalid file
    // format"). Opening a file this writer does not have open cuts off a
    // partial record at its end, and moves a file too short for the magic or
    // with a damaged record aside and starts a new one. IOException.
    Ptr<Prepared> prepare(Ptr<AccountingFileConfig const> config) override;
    Ptr<Prepared> prepare(Ptr<AccountingFileConfig const> config, const MtaInfo& info);
    // Closes the current file (with its run-status record) and goes on with
    // the prepared one.
    void commit(Ptr<Prepared> prepared) override;
    // Rotation at a new local day (a later date than the last one handled:
    // a clock set back starts none)    // Rotation at a new local day and due moves; after a failed change of
    // file, opens the file again. Logs its failures, and the records
    // dropped since the last check.
    void timeCheck() override;
    // A move when files are moved, else a rotation; ConfigurationException
    // when neither is configured.
    void startNewFile() override;
    void flush() override;
    // Writes the run-status record and closes the file (records it cannot
    // take are dropped whole, the file cut after its last whole record);
    // logs the records dropped.
    void close() override;

    // The record, then a move once the file has reached its maximum size.
    // Failures are logged; a record that fails is cut off again.
    virtual void write(const OldAccountingInfo& record);
    // Lets the record write itself and appends it whole: a record that
    // fails (logged) leaves nothing in the file; one the file cannot take
    // is left out whole and counted (the failure logged once per run of
    // failures).
    void writeInfo(const OldAccountingInfo& record);
    // Whether the open file is the one the path of file names now.
    bool writingTo(Ptr<File> file) const;
    bool isOpen() const;

    // The writer's only clock.
    virtual BinaryTime getCurrentTime() const;

    // "msgDlv:<n>, repDlv:<n>, other:<n>; <size> MB" of the open file, or
    // "error summarizing records: " and the failure.
    String summarizeRecords();

protected:
    // Renames the file's generations and opens a new file; lock held.
    virtual void rotateL();
    // Closes the file, moves it into the move-to directory and opens a new
    // one. IOException when the rename fails: the writer goes on with its
    // file and retries at the next time check.
    virtual void moveNow(BinaryTime when);
    // The first free name for a file moved at that time;
    // RuntimeException "Unable to generate new unique file name".
    virtual Ptr<File> mkMovedName(BinaryTime when) const;

private:
    void flushDue() override;
    // timeCheck without the report of dropped records.
    void checkTimeL();
    // A failed write-out: logged unless this run of failures was.
    void writeFailedL(const char* what, const Exception& e);
    // Logs the records dropped since the last report.
    void reportDroppedL();
    class PreparedFile;
    void prepareFile(PreparedFile& prepared);
    void commitL(PreparedFile& prepared);
    // A change of file: prepare and commit; a failure leaves the writer
    // closed, to open again at the next check.
    void openL(Ptr<AccountingFileConfig const> config);
    // The magic and the MTA-information record into a new file.
    static void startFile(BufferedFile& file, const MtaInfo& info);
    // Checks an existing file that prepared opened.
    void checkFile(PreparedFile& prepared);
    void beforeClosingFile();
    // Closes the file; the settings are dropped.
    void closeL();
    // The run-status record, then closeL().
    void closeFileL();
    // Renames the prepared file aside (a damaged file) and opens a new one.
    void replaceDamaged(PreparedFile& prepared, const StringDsc& reason);
    // InvalidObjectException "Unable to append to <path>: invalid file
    // format".
    [[noreturn]] static void throwInvalidFormat(const String& path);
    // A move attempted by write or timeCheck: failures are logged.
    void tryMove(BinaryTime when);
    // A failed open again: logged unless this run of failures was.
    void openFailed(const IOException& e);
    void log(const StringDsc& text) const;
    String path() const;

    Ptr<StatusSource const> _statusSource;
    Ptr<AccountingFileConfig const> _config;
    Ptr<TraceSink> _log;
    BufferedFile _file;
    acctfiles::RecordAppender _appender;
    acctfiles::Drops _drops;
    // The configured file's path, naming the output in those reports.
    String _output;
    BinaryTime _fileStarted;
    // The latest local date handled.
    NumericTime _day;
    bool _movePending = false;
    // The settings of the last open, kept for opening again after a failed
    // change of file; dropped by close().
    Ptr<AccountingFileConfig const> _retryConfig;
    bool _failureLogged = false;
};
