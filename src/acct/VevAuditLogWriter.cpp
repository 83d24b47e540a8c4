/*
 * Appends the audit lines of accounting records to one file per UTC hour in the configured
 * directory. write renders a record before taking the monitor and passes the text to writeData,
 * which changes files when the hour has changed and appends; flushDue and sync later push out what
 * is still buffered. The monitor guards the file, its appender, the directory and the drop
 * counters, and the methods ending in L, like log, count on the caller holding it.
 */
#include "acct/AccountingFiles.h"
#include "acct/AccountingWriter.h"
#include "acct/VevAuditLogRecordFormatter.h"
#include "acct/XmlTreeAccountingProcessor.h"
#include "lang/Format.h"

namespace {

int64_t countLines(const StringDsc& text)
{
    int64_t lines = 0;
    for (int32_t i = 0; i < text.length; ++i)
        if (text.pointer[i] == '\n')
            ++lines;
    // Text without a line end still counts as one, so a loss never enters the drop counters as
    // zero.
    return lines > 0 ? lines : 1;
}

}  // namespace

VevAuditLogWriter::VevAuditLogWriter() : _appender(_file) {}

VevAuditLogWriter::~VevAuditLogWriter()
{
    _appender.closeQuietly();
}

void VevAuditLogWriter::log(const StringDsc& text) const
{
    if (_logging)
        _logging->write(text);
}

void VevAuditLogWriter::setLogging(Ptr<TraceSink> sink)
{
    Monitor::Synchronizer sync(*this);
    _logging = sink;
}

void VevAuditLogWriter::closeL()
{
    if (_file.isOpen())
        acctfiles::closeRecords(_file, _appender, _drops, _path, [this](const StringDsc& text) { log(text); });
    _appender.restart();
}

void VevAuditLogWriter::reportDroppedL()
{
    String output(SSTR("audit log "));
    output.append(_directory);
    _drops.report(output, [this](const StringDsc& text) { log(text); });
}

void VevAuditLogWriter::setDirectory(const CString& directory)
{
    Monitor::Synchronizer sync(*this);
    // The old file is closed and its losses reported before _directory changes, because the report
    // names the directory the lines were meant for.
    closeL();
    reportDroppedL();
    _directory = directory;
    // Lets the first failed open in the new directory be logged, even if the old one was already
    // failing.
    _openFailing = false;
}

bool VevAuditLogWriter::isActive() const
{
    Monitor::Synchronizer sync(*this);
    return !_directory.isEmpty();
}

void VevAuditLogWriter::write(const AccountingInfo& record)
{
    // Spares building the tree when no directory is set. The lock is released again on return, so
    // writeData repeats the test under its own lock.
    if (!isActive())
        return;
    Ptr<XmlTreeAccountingProcessor> builder(new XmlTreeAccountingProcessor());
    builder->beginStruct(SSTR("acct"));
    record.writeNewAcct(*builder);
    String lines = VevAuditLogRecordFormatter(builder->getTree()).getRecords();
    writeData(lines);
}

bool VevAuditLogWriter::openL(const NumericTime& now)
{
    String path = fileName(_directory, now);
    try {
        // Never through a link planted in the directory.
        _file.open(path, FileOpenWrite | FileOpenAlways | FileOpenAppend | FileOpenNoFollow, nullptr);
        // Left by a writer that ended abruptly, it may end inside a line:
        // a line appended after it would be joined to it.
        acctfiles::cutTornLine(_file, path, [this](const StringDsc& text) { log(text); });
    } catch (const IOException& e) {
        // The open may have succeeded and cutTornLine failed; left open, the file would be taken
        // as usable by the next writeData.
        acctfiles::closeQuietly(_file);
        // Only the first failure of a run is logged, since each later write tries to open again. A
        // successful open ends the run.
        if (!_openFailing)
            log(acctfiles::failureText("Error opening file ", path, e));
        _openFailing = true;
        return false;
    }
    _openFailing = false;
    _path = path;
    _fileHour = now;
    return true;
}

void VevAuditLogWriter::writeData(const StringDsc& text)
{
    Monitor::Synchronizer sync(*this);
    if (_directory.isEmpty() || text.isEmpty())
        return;
    int64_t count = countLines(text);
    NumericTime now = getCurrentUtcTime();
    // The hour is checked only when a line arrives, so an idle file stays open past its hour until
    // the next write.
    if (!_file.isOpen() || !sameHour(now, _fileHour)) {
        closeL();
        if (!openL(now)) {
            // The lines are not kept for a later attempt; they are only counted, for
            // reportDroppedL to report.
            _drops.closed += count;
            return;
        }
    }
    try {
        if (_appender.append(text, count))
            _drops.writeFailing = false;
    } catch (const IOException& e) {
        _drops.writeFailed("Error writing to ", _path, e, [this](const StringDsc& line) { log(line); });
        _drops.unwritten += count;
    }
    // The two positions differ while appended bytes are still in the buffer, so a flush is
    // requested only when there is something to flush.
    if (_file.getPosition() != _file.getWrittenPosition())
        flushSoonL(*this);
}

void VevAuditLogWriter::flushDue()
{
    Monitor::Synchronizer sync(*this);
    flushStartedL();
    if (!_file.isOpen())
        return;
    // A failure keeps the lines buffered; the ticker's sync reports it.
    acctfiles::flushRecords(_appender, _drops, false, nullptr);
}

void VevAuditLogWriter::sync()
{
    Monitor::Synchronizer sync(*this);
    if (_file.isOpen())
        acctfiles::flushRecords(_appender, _drops, true, [this](const IOException& e) {
            _drops.writeFailed("Error syncing ", _path, e, [this](const StringDsc& text) { log(text); });
        });
    // Runs without an open file too, because lines dropped on failed opens are counted just then.
    reportDroppedL();
}

NumericTime VevAuditLogWriter::getCurrentUtcTime() const
{
    return NumericTime::utcTime();
}

bool VevAuditLogWriter::sameHour(const NumericTime& a, const NumericTime& b)
{
    // The date is compared as well, or a line written at the same hour a day later would go into
    // the old file.
    return a.year == b.year && a.month == b.month && a.dayOfMonth == b.dayOfMonth && a.hours == b.hours;
}

String VevAuditLogWriter::fileName(const StringDsc& directory, const NumericTime& utc)
{
    String path(directory);
    if (!directory.endsWith(SSTR("/")))
        path.append('/');
    // The month counts from 0: month 0, day 1 of 1970 at hour 5 gives "mta19700101-05.log".
    Format(path, "mta%04d%02d%02d-%02d.log", utc.year, utc.month + 1, utc.dayOfMonth, utc.hours);
    return path;
}
