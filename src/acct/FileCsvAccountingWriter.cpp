/*
 * Appends accounting records as CSV lines to numbered daily files, and changes file at local
 * midnight, at a size limit, after a move interval or on request. A change of file has two steps:
 * prepareFile picks, opens and checks a file while the old one stays in use, then commitL swaps it
 * in and moves or deletes finished files. Records are formatted outside the monitor and appended
 * under it; methods whose names end in L expect their caller to hold it. When a change of file
 * fails, the writer stays closed and timeCheck retries with _retryConfig, while records passed to
 * write are counted as dropped.
 */
#include "acct/FileCsvAccountingWriter.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acct/AccountingFiles.h"
#include "acct/CsvRecordFormatter.h"
#include "io/DataInputStream.h"
#include "io/LimitedStringOutputStream.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lang/StringObject.h"
#include "lang/StringParser.h"
#include "lib/status.h"
#include "util/NumericTime.h"
#include "util/Pattern.h"

namespace csvfiles {

namespace {

String localDate(BinaryTime time)
{
    return NumericTime::toLocal(time).formatDate();
}

// The greedy group 1 is the output's name, the rest date and number.
const Pattern& ownerPattern()
{
    // With an output named acct-eu, the name acct-eu-DATE-0012 gives acct-eu as group 1. The match
    // is tied to the end of the name, so dashes and digits inside the output's own name do no
    // harm.
    static const Ptr<Pattern> pattern(new Pattern(SSTR("(.*)-\\d{4}-\\d{2}-\\d{2}-\\d{4,}$"), 0));
    return *pattern;
}

const Pattern& datePattern()
{
    static const Ptr<Pattern> pattern(new Pattern(SSTR("(\\d{4}-\\d{2}-\\d{2})-\\d{4,}$"), 0));
    return *pattern;
}

// The wildcard alone is too wide: for an output named acct, "acct-*-*" also matches files of an
// output named acct-eu. The filter call drops those.
Ptr<LinkedList> listMatching(Ptr<File> configured, const StringDsc& middle)
{
    String pattern = configured->getNameWithoutExtension();
    pattern.append(middle).append(configured->getExtension());
    Ptr<File> directory = configured->getParentFile();
    // A configured name without a directory has no parent, so the current directory is listed.
    if (!directory)
        directory = new File(SSTR("."));
    Ptr<LinkedList> files = directory->listFiles(pattern);
    return filter(configured, files);
}

}  // namespace

Ptr<File> mkFileName(Ptr<File> configured, BinaryTime time, int number)
{
    String name = configured->getNameWithoutExtension();
    name.append('-').append(localDate(time)).append('-');
    // Four digits is the minimum width, not a limit: 12 becomes 0012 and 10000 keeps its five
    // digits, which the name patterns accept.
    Format(name, "%04d", number);
    name.append(configured->getExtension());
    return Ptr<File>(new File(configured->getParentFile(), name));
}

// The number after the last dash of the name, so acct-DATE-0012 gives 12. A name without a dash
// gives 0, and a last part that is not a plain number raises ParseException.
int getNumber(Ptr<File> file)
{
    String name = file->getNameWithoutExtension();
    int dash = -1;
    for (int i = name.length - 1; i >= 0; --i)
        if (name[i] == '-') {
            dash = i;
            break;
        }
    if (dash < 0)
        return 0;
    StringDsc digits = name.substring(dash + 1);
    StringParser parser(digits);
    uint32_t number = parser.scanUnsigned();
    parser.expectEnd();
    // Checked before the cast: a larger unsigned value would not fit the int, and latestFile
    // relies on numbers never being below 0.
    if (number > 0x7fffffffu)
        throw ParseException(SSTR("number too large"));
    return static_cast<int>(number);
}

// The day a file is named for, as the local midnight that begins it. Neither the time of the first
// record nor the file system's times play a part, so deleteFilesL measures age from the start of
// that day.
BinaryTime creationDateFromName(Ptr<File> file)
{
    String name = file->getNameWithoutExtension();
    Ptr<Matcher> m = datePattern().matcher(name);
    m->reset();
    if (!m->find()) {
        String text(SSTR("Unable to parse file name \""));
        text.append(file->getPath()).append('"');
        throw ParseException(text);
    }
    NumericTime date = NumericTime::parseDate(m->group(1));
    date.hours = date.minutes = date.seconds = 0;
    return BinaryTime::fromLocal(date);
}

// Removes from the given list itself and returns that same list. Letter case is ignored when the
// output's name is compared.
Ptr<LinkedList> filter(Ptr<File> configured, Ptr<LinkedList> files)
{
    String owner = configured->getNameWithoutExtension();
    for (Ptr<ListIterator> it = files->iterator(); it->hasNext();) {
        Ptr<File> file(it->next());
        String name = file->getNameWithoutExtension();
        Ptr<Matcher> m = ownerPattern().matcher(name);
        m->reset();
        if (!m->find() || !m->group(1).equalsIgnoreCase(owner))
            it->remove();
    }
    return files;
}

Ptr<LinkedList> listAllFiles(Ptr<File> configured)
{
    return listMatching(configured, SSTR("-*-*"));
}

// Only names carrying the local date of time are matched, which is why numbering starts again at 0
// after midnight.
Ptr<LinkedList> listTodaysFiles(Ptr<File> configured, BinaryTime time)
{
    String middle(SSTR("-"));
    middle.append(localDate(time)).append("-*");
    return listMatching(configured, middle);
}

Ptr<File> latestFile(Ptr<LinkedList> files)
{
    // By number, not by path: past 9999 a day the names grow a digit and
    // path order no longer follows the numbers.
    Ptr<File> latest;
    // Below any number a name can give, so a file numbered 0000 is still chosen over none. An
    // empty list, or one without a readable number, returns null.
    int latestNumber = -1;
    for (Ptr<ListIterator> it = files->iterator(); it->hasNext();) {
        Ptr<File> file(it->next());
        int number;
        try {
            number = getNumber(file);
        } catch (const ParseException&) {
            continue;
        }
        // Two names can hold the same number, such as 0012 and 00012; the later path then wins, so
        // the result does not depend on the listing order.
        if (number > latestNumber || (number == latestNumber && latest && file->compareTo(latest) > 0)) {
            latest = file;
            latestNumber = number;
        }
    }
    return latest;
}

}  // namespace csvfiles

using namespace csvfiles;

namespace {

constexpr int kBufferSize = 65536;

// Open flags of an output file: never through a link, shared lock without
// waiting.
constexpr unsigned kOpenFlags = FileOpenWrite | FileOpenNoFollow | FileOpenLockShared;

// Goes through the calendar day instead of adding 24 hours, so the result is still midnight on
// days when the clocks change.
BinaryTime nextLocalMidnight(BinaryTime now)
{
    NumericTime day = NumericTime::toLocal(now).dayAfter();
    day.hours = day.minutes = day.seconds = 0;
    return BinaryTime::fromLocal(day);
}

// The size of a CSV file of size bytes cut after its last line end: every
// record ends with one, so what follows it is a record left partly written.
// A file that does not begin as a header line is not ours to cut: its size.
// Leaves the file positioned at its end.
int64_t wholeRecordsSize(BufferedFile& file, int64_t size)
{
    char chunk[4];
    int64_t keep = size;
    file.seek(0);
    // A file too short to hold the word is not read, since readFully needs all four bytes; its
    // size is returned unchanged.
    if (size >= 4) {
        DataInputStream(file).readFully(chunk, 4);
        if (StringDsc(chunk, 4).equalsIgnoreCase(SSTR("type")))
            keep = acctfiles::wholeLinesSize(file, size);
    }
    file.seek(size);
    return keep;
}

}  // namespace

FileCsvAccountingWriter::FileCsvAccountingWriter() : _failureLogged(false), _appender(_file)
{
    _file.initializeBuffer(kBufferSize);
}

FileCsvAccountingWriter::~FileCsvAccountingWriter()
{
    _appender.closeQuietly();
}

void FileCsvAccountingWriter::log(const StringDsc& text) const
{
    if (_logging)
        _logging->write(text);
}

void FileCsvAccountingWriter::setLogging(Ptr<TraceSink> sink)
{
    Monitor::Synchronizer sync(*this);
    _logging = sink;
}

// A file opened and ready to be written, on its way from prepareFile to commitL. Until commitL
// takes its handle this object owns it, so dropping the object undoes the preparation.
class FileCsvAccountingWriter::PreparedFile : public Prepared {
public:
    ~PreparedFile() override
    {
        // commitL clears created, so only a file that was never taken is removed. This comes
        // before closing because removeUnused is given the open file.
        if (created)
            acctfiles::removeUnused(file, *current);
        acctfiles::closeQuietly(file);
    }

    Ptr<AccountingFileConfig const> config;
    BinaryTime now;
    BufferedFile file;
    Ptr<File> current;
    Ptr<StringMap> layout;
    // The writer had this file open already.
    bool already = false;
    // Begun here: removed again when it is not taken.
    bool created = false;
};

// Runs without holding the monitor throughout, so records still go to the old file while the new
// one is opened and checked. An IOException leaves the writer as it was.
Ptr<AccountingWriter::Prepared> FileCsvAccountingWriter::prepare(Ptr<AccountingFileConfig const> config)
{
    Ptr<PreparedFile> prepared(new PreparedFile());
    prepared->config = config;
    prepared->now = getCurrentTime();
    prepareFile(*prepared);
    return prepared;
}

// Accepts only an object made by prepare of this class, since the cast is not checked.
void FileCsvAccountingWriter::commit(Ptr<Prepared> prepared)
{
    Monitor::Synchronizer sync(*this);
    commitL(static_cast<PreparedFile&>(*prepared));
}
void FileCsvAccountingWriter::writeFailedL(const char* what, const Exception& e)
{
    _drops.writeFailed(what, _current->getPath(), e, [this](const StringDsc& text) { log(text); });
}

void FileCsvAccountingWriter::reportDroppedL()
{
    _drops.report(_output, [this](const StringDsc& text) { log(text); });
}

// Logs the first failure of a series only: timeCheck retries again and again, and each retry would
// repeat the message. commitL clears the flag once a file is in use.
void FileCsvAccountingWriter::openFailed(const IOException& e)
{
    if (_failureLogged)
        return;
    _failureLogged = true;
    log(acctfiles::failureText("Error opening file ", _current ? _current->getPath() : String(), e));
}

void FileCsvAccountingWriter::timeCheck()
{
    Monitor::Synchronizer sync(*this);
    checkTimeL();
    reportDroppedL();
}

void FileCsvAccountingWriter::checkTimeL()
{
    if (!_file.isOpen()) {
        // A change of file failed (a full disk, a directory gone): try
        // again at each check rather than losing records until a reload.
        if (!_retryConfig)
            return;
        try {
            openL(_retryConfig, getCurrentTime());
        } catch (const IOException& e) {
            openFailed(e);
        }
        return;
    }
    // The change is due once the current time has reached _rotateAt; until then the open file
    // stays.
    if (_rotateAt.compareTo(getCurrentTime()) > 0)
        return;
    try {
        openL(_config, getCurrentTime());
    } catch (const IOException& e) {
        openFailed(e);
    }
}

// Changes to a new file at once, whatever the size and age of the current one. Does nothing when
// no file is open.
void FileCsvAccountingWriter::startNewFile()
{
    Monitor::Synchronizer sync(*this);
    if (!_file.isOpen())
        return;
    // Makes the change due now. prepareFile compares the same time with _rotateAt, finds them
    // equal and takes the next number; with the old value it would pick the current file again.
    _rotateAt = getCurrentTime();
    String text(SSTR("Rotating "));
    text.append(_config->getFile()->getPath()).append(" ...");
    log(text);
    try {
        openL(_config, _rotateAt);
    } catch (const IOException& e) {
        openFailed(e);
    }
}

void FileCsvAccountingWriter::flush()
{
    Monitor::Synchronizer sync(*this);
    if (!_file.isOpen())
        return;
    acctfiles::flushRecords(_appender, _drops, _config->getSync(),
                            [this](const IOException& e) { writeFailedL("Error flushing to ", e); });
}

// Unlike flush, asks for no sync and passes no failure handler.
void FileCsvAccountingWriter::flushDue()
{
    Monitor::Synchronizer sync(*this);
    flushStartedL();
    if (!_file.isOpen())
        return;
    // A failure keeps the records buffered; the ticker's flush reports it.
    acctfiles::flushRecords(_appender, _drops, false, nullptr);
}

void FileCsvAccountingWriter::closeFileL()
{
    if (_file.isOpen()) {
        acctfiles::closeRecords(_file, _appender, _drops, _current->getPath(),
                                [this](const StringDsc& text) { log(text); });
        // Serves as the identity of the open file: syncWrittenOut compares it with the value saved
        // at the append to learn whether that file is still the current one. _syncedTo is a
        // position within one file, so it starts again at 0.
        ++_closed;
        _syncedTo = 0;
    }
    _appender.restart();
    // _retryConfig is left alone here. It is what lets checkTimeL open a file again after a failed
    // change.
    _config = nullptr;
}

void FileCsvAccountingWriter::close()
{
    Monitor::Synchronizer sync(*this);
    closeFileL();
    // Ends the retries as well: without it the next timeCheck would open the file again.
    _retryConfig = nullptr;
    reportDroppedL();
}

bool FileCsvAccountingWriter::isOpen() const
{
    Monitor::Synchronizer sync(*this);
    return _file.isOpen();
}

// After a failed change this is the file that could not be opened, and after close it is still the
// last one used. Null before the first attempt.
Ptr<File> FileCsvAccountingWriter::getCurrentFile() const
{
    Monitor::Synchronizer sync(*this);
    return _current;
}

void FileCsvAccountingWriter::dropL(const CsvRecordFormatter& records, int from)
{
    // After a failed change of file the records are counted until a file
    // opens again; a writer that was closed drops them silently.
    if (_retryConfig && _retryConfig->getRecords())
        _drops.closed += records.countRecords(*_retryConfig->getRecords(), from);
}

// Failures are not thrown to the caller; they go to the log and the drop counts. writeOut is the
// variant that reports them.
void FileCsvAccountingWriter::write(const CsvRecordFormatter& records)
{
    writeRecords(records, nullptr, 0);
}

// Writes the records and throws IOException if any piece could not be written or the configured
// sync failed. With marks, a repeated call starts at the line the journal gives for this output,
// so lines already marked as written are skipped.
void FileCsvAccountingWriter::writeOut(const CsvRecordFormatter& records, reportmarks::Journal* marks)
{
    WrittenOut out;
    out.marks = marks;
    int start = 0;
    if (marks) {
        String output;
        {
            // commitL may change _output in another thread, so it is copied under the monitor and
            // the journal is asked outside it.
            Monitor::Synchronizer sync(*this);
            output = _output;
        }
        start = marks->resumeAt(output);
    }
    writeRecords(records, &out, start);
    try {
        if (out.failure.isEmpty() && out.syncFd >= 0)
            syncWrittenOut(out);
    } catch (...) {
        ::close(out.syncFd);
        throw;
    }
    // The duplicate made in writeRecords belongs to this call and is closed on both paths, before
    // a failure is thrown.
    if (out.syncFd >= 0)
        ::close(out.syncFd);
    if (!out.failure.isEmpty())
        throw IOException(out.failure);
}

// Makes the bytes up to out.end durable, sharing one fdatasync among threads that wrote to the
// same file. A failure is left in out.failure.
void FileCsvAccountingWriter::syncWrittenOut(WrittenOut& out)
{
    // One sync at a time for the open file: it covers everything written
    // before it began, so those who waited for it are often done.
    bool shared;
    int64_t covers = out.end;
    {
        Monitor::Synchronizer sync(*this);
        // Say a sync covering 4000 bytes is running. A thread whose data ends at 3500 waits and
        // then returns at the test below; one ending at 9000 waits, finds 4000 too little and
        // starts the next sync. A change of file also ends the wait.
        while (_syncing && _closed == out.file && _syncedTo < out.end)
            wait();
        if (_closed == out.file && _syncedTo >= out.end)
            return;
        // If the file has been changed since the append, this thread syncs its own descriptor and
        // leaves the shared state alone, which now describes another file.
        shared = _closed == out.file;
        if (shared) {
            _syncing = true;
            // Taken before the sync starts, so it may include bytes other threads wrote after
            // out.end. Bytes written later are not counted as covered.
            covers = _file.getWrittenPosition();
        }
    }
    // On a descriptor of its own: the file may be changed meanwhile.
    const int failed = ::fdatasync(out.syncFd) != 0 ? errno : 0;
    if (shared) {
        Monitor::Synchronizer sync(*this);
        _syncing = false;
        // _closed is compared again because the file may have changed during the sync; an old
        // file's position must not be credited to the new one. After a failure _syncedTo stays, so
        // each waiting thread tries for itself.
        if (failed == 0 && _closed == out.file && _syncedTo < covers)
            _syncedTo = covers;
        // Needed after a failure too, or the waiting threads would sleep on with no sync running.
        notifyAll();
    }
    if (failed != 0)
        out.failure = acctfiles::failureText("Error syncing ", out.path, IOException(static_cast<uint32_t>(failed)));
}

// Common path of write (out is null: failures are counted) and writeOut (out set: failures are
// stored there for the caller). The first callback picks the layout, the second appends a finished
// piece, the third handles errors from formatting.
void FileCsvAccountingWriter::writeRecords(const CsvRecordFormatter& records, WrittenOut* out, int start)
{
    // The lines are made outside the lock: another producer, reception
    // among them, waits only while finished text is appended.
    int pieceFrom = 0;
    writeOutsideLock(
        records, kBufferSize,
        [&](Layout& layout, int from) {
            pieceFrom = from;
            // A file due for a change is replaced before the piece is formatted, so its lines
            // follow the new file's columns. When no file is open, retrying is left to timeCheck.
            if (_file.isOpen())
                checkTimeL();
            if (!_file.isOpen()) {
                if (out) {
                    // Only records of the output's types are missed.
                    Ptr<StringMap const> types = _retryConfig ? _retryConfig->getRecords() : nullptr;
                    // If the tree holds no line of the configured types from here on, nothing is
                    // lost and the call succeeds even without a file.
                    if (out->failure.isEmpty() && (!types || records.countRecords(*types, from) > 0))
                        out->failure = String(SSTR("No file open for ")).append(_output);
                } else {
                    dropL(records, from);
                }
                return false;
            }
            layout = Layout{_layout, _config->getIsoTimes()};
            return true;
        },
        [&](const String& text, int count, int next, bool last) {
            // After a failure later pieces are skipped, so no lines are appended beyond a gap.
            if (out && !out->failure.isEmpty())
                return;
            if (!text.isEmpty()) {
                try {
                    if (out) {
                        // Marked before it can reach the file: after a
                        // crash it is looked for where it was to go.
                        if (out->marks)
                            out->marks->piece(_output, _current->getPath(), _device, _inode, _file.getPosition(),
                                              text, pieceFrom, next);
                        _appender.appendWrittenOut(text, count);
                        _drops.writeFailing = false;
                        out->appended = true;
                        // Set only after the append returned without an exception; a failed piece
                        // keeps just its earlier mark.
                        if (out->marks)
                            out->marks->written(_output, next);
                    } else if (_appender.append(text, count)) {
                        _drops.writeFailing = false;
                    }
                } catch (const IOException& e) {
                    writeFailedL("Error writing to ", e);
                    // A caller of writeOut learns of the loss by exception, so only records given
                    // to write are counted as unwritten.
                    if (!out) {
                        _drops.unwritten += count;
                    } else {
                        out->failure = acctfiles::failureText("Error writing to ", _current->getPath(), e);
                        return;
                    }
                }
            }
            // Must come before the size check below, which may close this file. The duplicate
            // descriptor lets writeOut sync after the monitor is released, even if the file is
            // changed meanwhile. Also reached with an empty last piece.
            if (out && last && out->appended && _config->getSync()) {
                out->file = _closed;
                out->end = _file.getWrittenPosition();
                out->path = _current->getPath();
                out->syncFd = ::dup(_file.handle().getFd());
                if (out->syncFd < 0)
                    out->failure = acctfiles::failureText("Error syncing ", _current->getPath(),
                                                          IOException(static_cast<uint32_t>(errno)));
            }
            // The two positions differ while bytes are still in the buffer, so a flush is
            // requested for them.
            if (_file.getPosition() != _file.getWrittenPosition())
                flushSoonL(*this);
            // Tested after the append, so a file can pass the limit by the piece just written.
            // openL first finds this same file again, sees that it is full and moves on to the
            // next number.
            if (_file.getPosition() >= _config->getMaxSize()) {
                try {
                    openL(_config, getCurrentTime());
                } catch (const IOException& e) {
                    openFailed(e);
                }
            }
        },
        [&](const Exception& e, const Layout&) {
            log(acctfiles::failureText("Error writing to ", _current->getPath(), e));
            if (out && out->failure.isEmpty())
                out->failure = acctfiles::failureText("Error writing to ", _current->getPath(), e);
        },
        [] {}, start);
}

bool FileCsvAccountingWriter::writingTo(Ptr<File> file) const
{
    Monitor::Synchronizer sync(*this);
    return acctfiles::isSameFile(_file, file);
}

// The config is taken by value because callers pass _config, which closeFileL clears along the
// way.
void FileCsvAccountingWriter::openL(Ptr<AccountingFileConfig const> config, BinaryTime now)
{
    PreparedFile prepared;
    prepared.config = config;
    prepared.now = now;
    try {
        prepareFile(prepared);
    } catch (const IOException&) {
        // A failed change closes the old file too, which sends later checks into the retry branch
        // of checkTimeL. _current is set to the file that was tried, so openFailed names the right
        // path.
        closeFileL();
        if (prepared.current)
            _current = prepared.current;
        throw;
    }
    commitL(prepared);
}

void FileCsvAccountingWriter::prepareFile(PreparedFile& prepared)
{
    Ptr<AccountingFileConfig const> config = prepared.config;
    BinaryTime now = prepared.now;
    bool rotating;
    {
        // openL arrives here with the monitor already held and prepare without it, so the lock is
        // entered a second time on the first path.
        Monitor::Synchronizer sync(*this);
        rotating = _file.isOpen() && now.compareTo(_rotateAt) >= 0;
    }
    Ptr<File> configured = config->getFile();
    // With 0003 as today's highest number, a change that is due takes 0004, while a start or
    // reload goes on with 0003. With no file for today the number is 0.
    Ptr<File> latest = latestFile(listTodaysFiles(configured, now));
    if (!latest)
        prepared.current = mkFileName(configured, now, 0);
    else if (rotating)
        prepared.current = mkFileName(configured, now, getNumber(latest) + 1);
    else
        prepared.current = latest;

    BufferedFile& file = prepared.file;
    Ptr<SecurityAttr const> permissions = acctfiles::permissionsOf(*config);
    file.open(prepared.current->path(), kOpenFlags | FileOpenAlways | FileOpenAppend, permissions);
    prepared.already = acctfiles::isSameFile(*this, _file, file);
    int64_t size = file.getPosition();
    if (size > 0 && !prepared.already) {
        // Left by a writer that ended abruptly, it may end inside a record:
        // a record appended after it would be split. The writer's own file
        // holds whole records only.
        size = acctfiles::cutBack(file, size, wholeRecordsSize(file, size), prepared.current->getPath(),
                                  [this](const StringDsc& text) { log(text); });
    }
    String reason;
    bool appending = false;
    // A file at or over the limit is not examined for its columns; reason then stays empty and the
    // change below is not logged.
    if (size > 0 && size < config->getMaxSize()) {
        try {
            prepared.layout = layoutToAppend(file, *config);
            appending = true;
        } catch (const InvalidObjectException& e) {
            reason = e.getMessage();
        }
    }
    if (!appending) {
        // The file has content but cannot be continued, so the next number is used. An empty file
        // is kept and gets its header below.
        if (size > 0) {
            file.close();
            prepared.current = mkFileName(configured, now, getNumber(prepared.current) + 1);
            prepared.already = false;
            if (!reason.isEmpty()) {
                String text(SSTR("Changing to file "));
                text.append(prepared.current->getPath()).append(": ").append(reason).append(" in previous file");
                log(text);
            }
            file.open(prepared.current->path(), kOpenFlags | FileOpenCreate, permissions);
            OV_ASSERT(file.getPosition() == 0);
        }
        // Set before the header is written, so that if initFile throws, the destructor removes the
        // file.
        prepared.created = true;
        prepared.layout = initFile(file, *config);
    }
    file.flush();
}

// Puts the prepared file in place of the current one. The old file is closed first, so its
// buffered records are dealt with before the handle is replaced.
void FileCsvAccountingWriter::commitL(PreparedFile& prepared)
{
    Ptr<AccountingFileConfig const> config = prepared.config;
    closeFileL();
    prepared.created = false;
    acctfiles::takeHandle(_file, prepared.file);
    _current = prepared.current;
    _config = config;
    _layout = prepared.layout;
    _retryConfig = config;
    // The configured path, not the numbered one: it stays the same across changes of file, so the
    // journal finds an output's marks again.
    _output = config->getFile()->getPath();
    _failureLogged = false;
    struct stat st;
    const bool known = ::fstat(_file.handle().getFd(), &st) == 0;
    _device = known ? static_cast<uint64_t>(st.st_dev) : 0;
    _inode = known ? static_cast<uint64_t>(st.st_ino) : 0;

    BinaryTime now = prepared.now;
    // Runs after _current is set, because both steps skip that file. Moving comes first, so files
    // moved away are no longer listed for deletion. A negative deleteAfter turns deletion off.
    if (config->getMoveTo())
        moveFilesL(config);
    if (config->getDeleteAfter() >= 0)
        deleteFilesL(config, now);
    // A reload that keeps the same file also keeps its start and due times; otherwise repeated
    // reloads could put off the change of file.
    if (!prepared.already) {
        _fileStart = now;
        _rotateAt = nextLocalMidnight(now);
    }
    // The earlier of midnight and start plus interval wins. A file begun at 22:00 with a one-hour
    // interval changes at 23:00, with a three-hour interval at midnight.
    if (config->getMoveTo()) {
        BinaryTime due = _fileStart;
        due += config->getMoveInterval();
        if (due < _rotateAt)
            _rotateAt = due;
    }
}

// Reads the column names from the header line: "type,a,b" gives a and b, and "type" alone gives an
// empty list. InvalidObjectException for anything else, including an empty file.
Ptr<LinkedList> FileCsvAccountingWriter::readFields(BufferedFile& file)
{
    String line;
    if (!file.getTextLine(line))
        line = String();
    if (!StringDsc(line).startsWithIgnoreCase(SSTR("type")))
        throw InvalidObjectException(SSTR("invalid file format: \"type\" missing"), StatusBinInvalidObject);
    Ptr<LinkedList> names(new LinkedList());
    int pos = 4;
    while (pos < line.length) {
        // Can fail only directly after "type", as in "typeX": each later round starts at a comma
        // found by indexOf.
        if (line[pos] != ',')
            throw InvalidObjectException(SSTR("invalid file format: syntax error in headers"),
                                         StatusBinInvalidObject);
        int end = line.indexOf(',', pos + 1);
        if (end < 0)
            end = line.length;
        names->addLast(Ptr<Object>(new StringObject(line.substring(pos + 1, end))));
        pos = end;
    }
    return names;
}

// Returns the layout for continuing a file whose columns match the configuration in number, order
// and name. Otherwise it throws InvalidObjectException and prepareFile begins another file.
Ptr<StringMap> FileCsvAccountingWriter::layoutToAppend(BufferedFile& file, const AccountingFileConfig& config)
{
    int64_t position = file.getPosition();
    file.seek(0);
    Ptr<LinkedList> found = readFields(file);
    file.seek(position);
    Ptr<StringMap const> recordFields = config.getRecords();
    Ptr<LinkedList> columns = combineFields(recordFields);
    bool same = found->size() == columns->size();
    for (int i = 0; same && i < columns->size(); ++i)
        same = Ptr<StringObject>(found->get(i))->getString().equalsIgnoreCase(
            Ptr<StringObject>(columns->get(i))->getString());
    if (!same)
        throw InvalidObjectException(SSTR("different field configuration"), StatusBinInvalidObject);
    // The configured names, not the file's: a header that differs only in
    // letter case must not leave those columns empty.
    return makeSquare(recordFields, columns);
}

Ptr<StringMap> FileCsvAccountingWriter::initFile(BufferedFile& file, const AccountingFileConfig& config)
{
    Ptr<StringMap const> recordFields = config.getRecords();
    Ptr<LinkedList> columns = combineFields(recordFields);
    try {
        LimitedStringOutputStream header;
        writeFields(header, columns);
        file.writeWhole(header.asString());
    } catch (const IOException&) {
        try {
            // Takes back a partly written header so that no broken first line stays behind. If
            // that fails as well, the first exception is still the one thrown.
            file.seekBackAndTruncate(0);
        } catch (const IOException&) {
        }
        throw;
    }
    return makeSquare(recordFields, columns);
}

void FileCsvAccountingWriter::moveFilesL(Ptr<AccountingFileConfig const> config)
{
    try {
        Ptr<LinkedList> files = listAllFiles(config->getFile());
        files->sort(Ptr<Comparator const>(new File::Comparator()));
        for (Ptr<ListIterator> it = files->iterator(); it->hasNext();) {
            Ptr<File> file(it->next());
            if (file->equals(_current))
                continue;
            // moveFileL logs its own rename failures, so one file that cannot be moved does not
            // stop the rest.
            moveFileL(config, file);
        }
    } catch (const IOException& e) {
        log(acctfiles::failureText("Error listing files to move for ", config->getFile()->getPath(), e));
    }
}

void FileCsvAccountingWriter::moveFileL(Ptr<AccountingFileConfig const> config, Ptr<File> file)
{
    Ptr<File> destination(new File(config->getMoveTo(), file->getName()));
    struct stat st;
    // lstat also finds a dangling symbolic link, which stat would report as missing. The file
    // stays in place and is tried again when a file is next committed.
    if (::lstat(destination->path().c_str(), &st) == 0) {
        log(acctfiles::moveFailedText(*file, *destination, SSTR("file already exists")));
        return;
    }
    // Cut before counting, so the summary describes the file as it is moved.
    cutTornRecord(file);
    String summary;
    if (config->getCountMovedRecords())
        summary = summarizeRecords(file);
    try {
        renameFile(file->path(), destination->path());
    } catch (const IOException& e) {
        log(acctfiles::moveFailedText(*file, *destination, e.toString()));
        return;
    }
    log(acctfiles::movedText(*file, *destination, summary));
}

void FileCsvAccountingWriter::cutTornRecord(Ptr<File> file)
{
    // A finished file left by a writer that ended abruptly: moved whole
    // records only. A failure leaves it as it is.
    BufferedFile f;
    try {
        f.open(file->path(), kOpenFlags | FileOpenAppend, nullptr);
        int64_t size = f.getPosition();
        acctfiles::cutBack(f, size, wholeRecordsSize(f, size), file->getPath(),
                           [this](const StringDsc& text) { log(text); });
        f.close();
    } catch (const IOException&) {
        acctfiles::closeQuietly(f);
    }
}

// Counts the lines after the header by record type for the log. An IOException becomes the
// returned text, so a failed summary does not prevent the move.
String FileCsvAccountingWriter::summarizeRecords(Ptr<File> file)
{
    BufferedFile in;
    try {
        in.open(file->path(), FileOpenNoFollow, nullptr);
        long d = 0, b = 0, t = 0, tq = 0, other = 0;
        String line;
        // Whole lines: a record longer than the storage counts once.
        if (in.getWholeTextLine(line)) {
            if (!StringDsc(line).startsWith(SSTR("type")))
                throw InvalidObjectException(SSTR("not a CSV accounting file"), StatusBinInvalidObject);
            while (in.getWholeTextLine(line)) {
                StringDsc l(line);
                // The comma is part of each prefix, which keeps "tq," lines from being counted as
                // "t,".
                if (l.startsWith(SSTR("b,")))
                    ++b;
                else if (l.startsWith(SSTR("d,")))
                    ++d;
                else if (l.startsWith(SSTR("t,")))
                    ++t;
                else if (l.startsWith(SSTR("tq,")))
                    ++tq;
                else
                    ++other;
            }
        }
        int64_t size = in.getPosition();
        in.close();
        String text;
        Format(text, "d:%ld, b:%ld, t:%ld, tq:%ld, other:%ld; ", d, b, t, tq, other);
        text.append(acctfiles::megabytes(size));
        return text;
    } catch (const IOException& e) {
        if (in.isOpen()) {
            try {
                in.close();
            } catch (const IOException&) {
            }
        }
        String text(SSTR("error summarizing records: "));
        text.append(e.toString());
        return text;
    }
}

void FileCsvAccountingWriter::deleteFilesL(Ptr<AccountingFileConfig const> config, BinaryTime now)
{
    try {
        Ptr<LinkedList> files = listAllFiles(config->getFile());
        for (Ptr<ListIterator> it = files->iterator(); it->hasNext();) {
            Ptr<File> file(it->next());
            if (file->equals(_current))
                continue;
            try {
                BinaryTime created = creationDateFromName(file);
                // Age runs from local midnight of the date in the name. With a limit of one day,
                // yesterday's file goes at the first commit today, even if it was written to
                // shortly before midnight.
                if (now.compareTo(created) >= config->getDeleteAfter())
                    deleteFile(file->path());
            } catch (const ParseException& e) {
                String text(SSTR("Error parsing date from "));
                text.append(file->getPath()).append(": ").append(e.getMessage());
                log(text);
            } catch (const IOException& e) {
                log(acctfiles::failureText("Error deleting ", file->getPath(), e));
            }
        }
    } catch (const IOException& e) {
        log(acctfiles::failureText("Error listing files to delete for ", config->getFile()->getPath(), e));
    }
}
