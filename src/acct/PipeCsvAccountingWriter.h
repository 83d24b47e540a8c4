// The CSV pipe output: runs the configured command (split into words, no
// shell, no search of PATH) and writes the header line and then every
// record to its standard input. Records wait in a bounded buffer for the
// command to take them, so a slow command never holds up their producers;
// what does not fit is dropped and counted. A report larger than the whole
// buffer goes in pieces of whole records as the command takes them. A command that fails, or takes
// nothing for the write time-out, is ended, records are dropped meanwhile,
// and it is started again once the retry interval has passed.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "acct/AccountingWriter.h"
#include "io/OutputPipe.h"

class PipeCsvAccountingWriter : public CsvAccountingWriter, private DelayedFlush {
public:
    // Default bound of the wait for the command to take buffered records
    // and of the wait for its exit.
    static constexpr int kDefaultTimeoutMillis = 30000;
    // Default bound of the records buffered for the command.
    static constexpr int64_t kDefaultBufferBytes = 1 << 20;
    // How soon records the command did not take are offered again.
    static constexpr int32_t kRetryMillis = 100;
    // How often a text larger than the buffer looks for room.
    static constexpr int kPieceWaitMillis = 10;

    PipeCsvAccountingWriter();
    ~PipeCsvAccountingWriter() override;

    void setLogging(Ptr<TraceSink> sink) override;
    // Starts the configured command with a header line, the running one
    // going on meanwhile; IOException when it cannot be started. The
    // running command of the very same settings is kept.
    Ptr<Prepared> prepare(Ptr<AccountingFileConfig const> config) override;
    // Ends a running command (handing it the buffered records) and goes on
    // with the prepared one.
    void commit(Ptr<Prepared> prepared) override;
    // Offers the buffer to the command again, ends a command that took
    // nothing for the write time-out, logs the records dropped since the
    // last check and starts a failed command again once the retry interval
    // has passed.
    void timeCheck() override;
    // ConfigurationException: a pipe has no files.
    void startNewFile() override;
    // Nothing: the buffer is offered to the command at every record and
    // every kRetryMillis while it holds records.
    void flush() override;
    // Hands the buffered records to the command (within the write
    // time-out), then ends it; logs the records dropped.
    void close() override;
    // Buffers the record and offers the buffer to the command; never waits
    // for the command. Records that do not fit, or come while a failed
    // command waits for its restart, are counted; timeCheck and close log
    // the count. A report larger than the whole buffer is made and
    // buffered in pieces of whole records, the writer waiting without its
    // lock for room for each, as long as the command takes bytes within
    // the write time-out; once its write ends the command, the rest of it
    // counts as not read in time.
    void write(const CsvRecordFormatter& records) override;

    // How long buffered records may wait for the command to take any of
    // them, and how long ending it waits for its exit before it is killed.
    void setTimeouts(int writeMillis, int exitMillis);
    // The most bytes of records kept for the command.
    void setBufferLimit(int64_t bytes);
    bool isRunning() const;

private:
    using Clock = std::chrono::steady_clock;

    // Starts a failed command again once the retry interval has passed.
    void restartIfDueL();
    // What is left of a text larger than the buffer: its bytes from taken
    // on, holding records records, for the command of start number run.
    struct Oversized {
        String text;
        int32_t taken = 0;
        int64_t records = 0;
        int64_t run = 0;
    };
    // Buffers the whole records of rest that fit now (one at least when the
    // buffer is empty).
    void handOverL(Oversized& rest);
    // Writes what the command takes now; IOException "Write timed out"
    // once it has taken nothing for the write time-out.
    void drainL();
    // Logs a failed write and ends the command.
    void failL(const Exception& e);
    // Ends the running command, dropping what it did not take, and, unless
    // quiet, logs how it ended when not with 0. A stuck command (a write
    // timed out) is killed at once.
    void cleanupL(bool stuck = false, bool quiet = false);
    class PreparedPipe;
    // Hands the buffered records to the running command (within the write
    // time-out), then ends it.
    void endRunningL();
    // Logs the records dropped since the last report.
    void reportDroppedL();
    // A record that finds no command running, from the tree's line from on.
    void dropL(const CsvRecordFormatter& records, int from);
    // Waits, without the lock, for room for the rest of a piece larger
    // than the room, as long as the command that took its start runs;
    // failed is set when a write of it ends the command, the lines later
    // than the piece then counted as not read in time too.
    void handOverRest(Oversized& rest, bool& failed, const std::function<int64_t()>& later);
    // A write of the report failed: its records not yet taken (rest's and
    // the later pieces') are dropped and the command ends.
    void abandonL(Oversized& rest, bool& failed, int64_t later, const Exception& e);
    void flushDue() override;
    String quotedCommand() const;
    void log(const StringDsc& text) const;

    Ptr<AccountingFileConfig const> _config;
    Ptr<TraceSink> _logging;
    std::unique_ptr<OutputPipe> _pipe;
    Ptr<StringMap const> _layout;
    BinaryTime _failedAt;
    int _writeTimeout;
    int _exitTimeout;
    // The text of one record handed over and its number of lines.
    struct Pending {
        String text;
        int64_t records;
    };
    // Records not yet taken whole by the command; of the first, _taken
    // bytes are.
    std::deque<Pending> _buffer;
    int32_t _taken;
    int64_t _bufferBytes;
    int64_t _bufferLimit;
    // When the command last took bytes, or the buffer began to fill.
    Clock::time_point _progressAt;
    // Commands started so far.
    int64_t _runs;
    // Dropped since the last report: those the command did not take in
    // time, and those that came while it was not running.
    int64_t _dropped;
    int64_t _droppedDown;
};
