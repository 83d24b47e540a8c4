// One accounting output (a CSV file, a CSV pipe or a binary file) as the
// registries and the housekeeping see it, and the hourly audit log.
#pragma once

#include "acct/AccountingFiles.h"
#include "acct/AccountingProcessor.h"
#include "acct/CsvRecordFormatter.h"
#include "acct/ReportMarks.h"
#include "config/AccountingFileConfig.h"
#include "io/BufferedFile.h"
#include "io/OutputStream.h"
#include "io/TraceSink.h"
#include "lang/Exception.h"
#include "lang/Object.h"
#include "util/BinaryTime.h"
#include "util/LinkedList.h"
#include "util/NumericTime.h"
#include "util/StringMap.h"
#include "xml/XmlTree.h"


// "Dropped <n> records for <output><why>" (one record: "record"): what an
// output could not take since its last report, logged as one count rather
// than a line per record.
String droppedText(int64_t count, const StringDsc& output, const char* why);

// Has an output's buffered records written out (to the kernel, not synced)
// about a second after the first of them went into the buffer, on the
// process timer gTimer; records of that second go along in the same write.
// Without a timer nothing is scheduled.
class DelayedFlush {
public:
    static constexpr int32_t kDelayMillis = 1000;

    virtual ~DelayedFlush() = default;

protected:
    // Under the writer's lock, after records went into its buffer. owner is
    // the writer itself, held by a counted pointer; the waiting task keeps it.
    void flushSoonL(Object& owner, int32_t delayMillis = kDelayMillis);
    // For flushDue: under the writer's lock, before it writes; a later
    // flushSoonL schedules anew.
    void flushStartedL() { _flushPending = false; }

private:
    class Task;
    // On the timer thread: takes the writer's lock and writes out its buffer.
    virtual void flushDue() = 0;

    bool _flushPending = false;
};

class AccountingWriter : public Object {
public:
    // Where the writer reports its own failures.
    virtual void setLogging(Ptr<TraceSink> sink) = 0;
    // What prepare made ready for an output's settings; dropped without a
    // commit, it closes what it opened.
    class Prepared : public Object {};
    // Does all that taking an output's settings does that can fail (the
    // file opened and checked, the command started) and leaves the writer
    // as it is; IOException when the output cannot be opened. Never holds
    // the writer's lock across the open.
    virtual Ptr<Prepared> prepare(Ptr<AccountingFileConfig const> config) = 0;
    // Puts what this writer's prepare made ready in force; never fails.
    virtual void commit(Ptr<Prepared> prepared) = 0;
    // Applies an output's settings to a new or already open writer: prepare,
    // then commit; IOException when the output cannot be opened.
    void open(Ptr<AccountingFileConfig const> config) { commit(prepare(config)); }
    // Starts a new file when the writer's period has ended; handles its own
    // I/O errors.
    virtual void timeCheck() = 0;
    // Starts a new file at once (the rotate request). Outputs without files
    // throw ConfigurationException.
    virtual void startNewFile();
    // Writes buffered records; handles its own I/O errors.
    virtual void flush() = 0;
    // Ends the output.
    virtual void close() = 0;
};

// A CSV output (a file or a command's standard input), kept in
// gCsvAccWriters.
class CsvAccountingWriter : public AccountingWriter {
public:
    // Writes the formatter's lines for this output's record types and time
    // format: made outside the writer's own lock, written under it; handles
    // its own errors.
    virtual void write(const CsvRecordFormatter& records) = 0;
    // As write, for records that are the only outcome of what they record
    // (a report the processors consume): a file output has them written
    // out, and synced when its sync is on, before it returns, and throws
    // IOException when it could not take them (they are not counted as
    // dropped). A pipe output takes them as write does. With marks, a
    // file output notes each piece in them before it writes it out and
    // begins at the first line they say it has not taken.
    virtual void writeOut(const CsvRecordFormatter& records, reportmarks::Journal*) { write(records); }
    // The writer's clock; every time the writer uses comes from here.
    virtual BinaryTime getCurrentTime() const { return BinaryTime::now(); }

    // The header's columns: the fields of the record types in byte order of
    // the type names, each name once, in configured order.
    static Ptr<LinkedList> combineFields(Ptr<StringMap const> recordFields);
    // Per record type a list as long as columns: the column's name where the
    // type has that field, an empty name where it has not.
    static Ptr<StringMap> makeSquare(Ptr<StringMap const> recordFields, Ptr<LinkedList> columns);
    // "type", then "," and each column name, then CR LF; no flush.
    static void writeFields(OutputStream& out, Ptr<LinkedList> columns);

protected:
    // What lines are made for: the columns of each record type, and the
    // time format.
    struct Layout {
        Ptr<StringMap const> fields;
        bool isoTimes = false;
    };

    // Makes the lines of records outside the writer's lock, in pieces of
    // whole lines of at most pieceBytes (a longer line alone), so that a
    // large report is never held whole. Under the lock: current(layout,
    // from) gives the layout in force, or false when the output takes
    // nothing now (it has dropped the records from the tree's line from
    // on); put(piece, count, next, last) takes a finished piece (whose
    // lines end before the tree's line next), and the rest is made again
    // when the layout changed meanwhile; failed(e, layout) gets an error of
    // the formatter. After each piece, without the lock: between(). The
    // lines begin at the tree's line start.
    template <class Current, class Put, class Failed, class Between>
    void writeOutsideLock(const CsvRecordFormatter& records, int pieceBytes, Current&& current, Put&& put,
                          Failed&& failed, Between&& between, int start = 0)
    {
        Layout now;
        int from = start;
        {
            Monitor::Synchronizer sync(*this);
            if (!current(now, from))
                return;
        }
        for (bool done = false; !done;) {
            Layout made = now;
            done = true;
            try {
                records.getPieces(*made.fields, made.isoTimes, from, pieceBytes,
                                  [&](String& piece, int count, int next, bool last) {
                                      {
                                          Monitor::Synchronizer sync(*this);
                                          if (!current(now, from))
                                              return false;
                                          if (now.fields != made.fields) {
                                              done = false;
                                              return false;
                                          }
                                          put(piece, count, next, last);
                                          from = next;
                                      }
                                      between();
                                      return true;
                                  });
            } catch (const Exception& e) {
                Monitor::Synchronizer sync(*this);
                failed(e, made);
                return;
            }
        }
    }
};

// The hourly audit log of deliveries whose message carries an
// "X-Vev-UniqueId" header: one file per UTC hour, mtaYYYYMMDD-HH.log, in the
// configured directory. Each delivery attempt's lines reach the file whole
// or not at all; a file left ending inside a line is cut back to its last
// line end when it is opened. The writer reports its own I/O failures, once
// per run of failures with the file and the cause, and counts the lines it
// drops; sync logs the count.
class VevAuditLogWriter : public Object, private DelayedFlush {
public:
    VevAuditLogWriter();
    ~VevAuditLogWriter() override;

    // Where the writer reports its failures and drops.
    void setLogging(Ptr<TraceSink> sink);
    // Closes the open file (lines it cannot take are dropped whole and
    // counted) and takes the directory; empty makes the log inactive.
    virtual void setDirectory(const CString& directory);
    virtual bool isActive() const;
    // The lines of one delivery attempt; nothing while inactive. The
    // formatter's RuntimeException for a damaged record.
    virtual void write(const AccountingInfo& record);
    // Appends text, whole lines, to the file of the current hour: in one
    // write, or else dropped whole and counted.
    virtual void writeData(const StringDsc& text);
    // Writes out the buffer and syncs the file's data (a failure keeps the
    // lines buffered), then logs the lines dropped since the last report.
    virtual void sync();
    virtual NumericTime getCurrentUtcTime() const;

    static bool sameHour(const NumericTime& a, const NumericTime& b);
    // directory/mtaYYYYMMDD-HH.log of that UTC time.
    static String fileName(const StringDsc& directory, const NumericTime& utc);

private:
    void flushDue() override;
    // Opens the file of now's hour, cut back to its last whole line; a
    // failure is logged unless this run of failures was.
    bool openL(const NumericTime& now);
    // Closes the open file, dropping and counting what it cannot take.
    void closeL();
    void reportDroppedL();
    void log(const StringDsc& text) const;

    String _directory;
    String _path;
    BufferedFile _file;
    acctfiles::RecordAppender _appender;
    acctfiles::Drops _drops;
    bool _openFailing = false;
    NumericTime _fileHour;
    Ptr<TraceSink> _logging;
};

// Null while the process has no audit log.
extern Ptr<VevAuditLogWriter> gVevAuditLog;
