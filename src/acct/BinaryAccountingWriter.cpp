/*
 * Appends accounting records to a binary file that begins with a magic and a record about the MTA,
 * and changes that file by day, age or size. New settings pass through prepare, which opens and
 * checks the file, and commit, which closes the old file and takes over the new handle under the
 * writer's lock. Each record is built in memory first and then appended in one piece. Rotating and
 * moving set the old file aside and open the configured path again; if that open fails,
 * _retryConfig keeps the settings and the time check tries again.
 */
#include "acct/BinaryAccountingWriter.h"

#include <sys/stat.h>

#include <cstring>

#include "acct/AccountingFiles.h"
#include "acct/BinaryRecords.h"
#include "acct/StatusAcctInfo.h"
#include "io/BinaryReader.h"
#include "io/BinaryWriter.h"
#include "io/DataInputStream.h"
#include "io/FileHandle.h"
#include "lang/Exception.h"
#include "lang/Format.h"
#include "lib/status.h"
#include "util/NumericTime.h"

namespace {

// Never through a link; a shared lock, without waiting for it.
constexpr unsigned kOpenFlags = FileOpenWrite | FileOpenAlways | FileOpenAppend | FileOpenLockShared | FileOpenNoFollow;

bool pathExists(const String& path)
{
    // lstat looks at the name itself, so a symbolic link whose target is gone still counts as
    // taken.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// directory/<base>-YYYYMMDDHHMMSS<extension>, with "-1" to "-9999" before
// the extension while the name is taken.
Ptr<File> uniqueName(Ptr<File const> directory, const String& base, const String& extension, BinaryTime when)
{
    NumericTime t = NumericTime::toLocal(when);
    String stem(base);
    // The month counts from 0, so a month of 2 is printed as 03.
    Format(stem, "-%04d%02d%02d%02d%02d%02d", t.year, t.month + 1, t.dayOfMonth, t.hours, t.minutes, t.seconds);
    for (int counter = 0; counter <= 9999; ++counter) {
        String name(stem);
        if (counter > 0)
            name.append('-').append(counter);
        name.append(extension);
        Ptr<File> file(new File(directory, name));
        if (!pathExists(file->getPath()))
            return file;
    }
    throw RuntimeException(SSTR("Unable to generate new unique file name"));
}

// Collects what a record writes, so that it reaches the file in one piece.
class RecordBytes : public OutputStream {
public:
    void write(const StringDsc& data) override { text.append(data); }
    void flush() override {}
    String text;
};

// The size of a field's header and value starting at p of the n bytes at b,
// or 0 when it does not fit. Immediate types (64 and up) have no length:
// their values take four bytes, that of 97 (the delivery kind) one.
size_t fieldSize(const unsigned char* b, size_t p, size_t n)
{
    unsigned char first = b[p];
    size_t header, length;
    // The top two bits of the first byte choose the form: 0 is an immediate value, 1 has a length
    // of one byte, 2 a length of three bytes, and 3 is no valid field.
    switch (first >> 6) {
    case 0:
        header = 1;
        // A first byte of 0x21 is type 33 + 64 = 97 and the field takes 2 bytes in all; 0x20 is
        // type 96 and takes 5.
        length = (first & 0x3F) + 64 == 97 ? 1 : 4;
        break;
    case 1:
        // Tested before the length byte is read, which may itself lie past the end.
        if (p + 2 > n)
            return 0;
        header = 2;
        length = b[p + 1];
        break;
    case 2:
        if (p + 4 > n)
            return 0;
        header = 4;
        // High byte first: 0x81 0x00 0x01 0x2C gives a length of 256 + 44 = 300 and a field of 304
        // bytes.
        length = (size_t(b[p + 1]) << 16) | (size_t(b[p + 2]) << 8) | b[p + 3];
        break;
    default:
        return 0;
    }
    // A field that fits has at least 2 bytes, which leaves 0 free to mean that it does not and
    // lets the loops over fields always advance.
    return p + header + length > n ? 0 : header + length;
}

// Whether the value of a record is a run of fields that fills it exactly.
bool fieldsFill(const String& body)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(body.pointer);
    size_t n = static_cast<size_t>(body.length);
    // An empty value passes, as it holds no field that could fail to fit.
    for (size_t p = 0; p < n;) {
        size_t size = fieldSize(b, p, n);
        if (size == 0)
            return false;
        p += size;
    }
    return true;
}

// The number of records in bytes a record object wrote.
int64_t recordCount(const String& bytes)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.pointer);
    size_t n = static_cast<size_t>(bytes.length);
    int64_t count = 0;
    for (size_t p = 0; p < n; ++count) {
        size_t size = fieldSize(b, p, n);
        // A rest that cannot be split counts as one record: two whole records and such a rest give
        // 3.
        if (size == 0)
            return count + 1;
        p += size;
    }
    return count;
}

}  // namespace

BinaryAccountingWriter::BinaryAccountingWriter(Ptr<StatusSource const> statusSource)
    : _statusSource(statusSource), _appender(_file)
{
    _file.initializeBuffer(kBufferSize);
}

BinaryAccountingWriter::~BinaryAccountingWriter()
{
    // Unlike close, this adds no status record and does not report the dropped records.
    _appender.closeQuietly();
}

void BinaryAccountingWriter::log(const StringDsc& text) const
{
    if (_log)
        _log->write(text);
}

String BinaryAccountingWriter::path() const
{
    // Empty once closeL has cleared _config, so messages about a closed output take the name from
    // _output or _retryConfig instead.
    return _config ? _config->getFile()->getPath() : String();
}

BinaryTime BinaryAccountingWriter::getCurrentTime() const
{
    return BinaryTime::now();
}

void BinaryAccountingWriter::setLogging(Ptr<TraceSink> sink)
{
    Monitor::Synchronizer sync(*this);
    _log = sink;
}

bool BinaryAccountingWriter::isOpen() const
{
    Monitor::Synchronizer sync(*this);
    return _file.isOpen();
}

bool BinaryAccountingWriter::writingTo(Ptr<File> file) const
{
    Monitor::Synchronizer sync(*this);
    return acctfiles::isSameFile(_file, file);
}

// Carries the opened file from prepare to commit. If it is dropped on the way, the destructor
// removes a file that was begun here; commitL clears created to prevent that for a file it takes.
class BinaryAccountingWriter::PreparedFile : public Prepared {
public:
    ~PreparedFile() override
    {
        // The removal works with the open handle, so it has to come before the close.
        if (created)
            acctfiles::removeUnused(file, *config->getFile());
        acctfiles::closeQuietly(file);
    }

    Ptr<AccountingFileConfig const> config;
    MtaInfo info;
    BufferedFile file;
    // The writer had this file open already.
    bool same = false;
    // Begun here: removed again when it is not taken.
    bool created = false;
};

Ptr<AccountingWriter::Prepared> BinaryAccountingWriter::prepare(Ptr<AccountingFileConfig const> config)
{
    return prepare(config, _statusSource ? _statusSource->getMtaInfo() : MtaInfo());
}

Ptr<AccountingWriter::Prepared> BinaryAccountingWriter::prepare(Ptr<AccountingFileConfig const> config,
                                                                const MtaInfo& info)
{
    Ptr<PreparedFile> prepared(new PreparedFile());
    prepared->config = config;
    prepared->info = info;
    prepareFile(*prepared);
    return prepared;
}

void BinaryAccountingWriter::commit(Ptr<Prepared> prepared)
{
    Monitor::Synchronizer sync(*this);
    // The cast is unchecked: prepared must come from this class's own prepare.
    commitL(static_cast<PreparedFile&>(*prepared));
}

void BinaryAccountingWriter::openL(Ptr<AccountingFileConfig const> config)
{
    PreparedFile prepared;
    prepared.config = config;
    prepared.info = _statusSource ? _statusSource->getMtaInfo() : MtaInfo();
    try {
        prepareFile(prepared);
    } catch (const IOException&) {
        // After a rotation the old handle still belongs to the file that was set aside. Closing it
        // stops further records from going there, and the closed state is what makes checkTimeL
        // try the open again.
        closeFileL();
        throw;
    }
    commitL(prepared);
}

void BinaryAccountingWriter::prepareFile(PreparedFile& prepared)
{
    Ptr<AccountingFileConfig const> config = prepared.config;
    prepared.file.open(config->getFile()->path(), kOpenFlags, acctfiles::permissionsOf(*config));
    prepared.same = acctfiles::isSameFile(*this, _file, prepared.file);
    // The file was opened for appending and stands at its end, so position 0 means it is new or
    // empty.
    if (prepared.file.getPosition() == 0) {
        // Set before the start is written, so that a file whose start fails is removed as well.
        prepared.created = true;
        startFile(prepared.file, prepared.info);
    } else
        checkFile(prepared);
    // Brings out write errors here, where the settings can still be refused, and not after commit.
    prepared.file.flush();
}

void BinaryAccountingWriter::commitL(PreparedFile& prepared)
{
    Ptr<AccountingFileConfig const> config = prepared.config;
    // Comes before the new settings are taken: the closing record and any messages belong to the
    // old file and need the old _config.
    closeFileL();
    prepared.created = false;
    acctfiles::takeHandle(_file, prepared.file);
    _appender.restart();
    _config = config;
    BinaryTime now = getCurrentTime();
    // Settings applied again to the file already in use leave its age alone; otherwise repeated
    // reloads would keep putting off the move by interval.
    if (!prepared.same)
        _fileStarted = now;
    NumericTime today = NumericTime::toLocal(now);
    // Moving _day forward is also what ends a rotation: the next time check no longer finds today
    // later than _day.
    if (today.isLaterDayThan(_day))
        _day = today;
    _movePending = false;
    _retryConfig = config;
    _output = config->getFile()->getPath();
    _failureLogged = false;
}

void BinaryAccountingWriter::startFile(BufferedFile& file, const MtaInfo& info)
{
    // The magic and the MTA record are joined so that they go to the file in one write.
    RecordBytes start;
    start.text.append(StringDsc(kMagic, kMagicLength));
    MtaAcctInfo record(info);
    BinaryWriter w(start);
    record.writeAcct(w);
    try {
        file.writeWhole(start.text);
    } catch (const IOException&) {
        try {
            // Goes back to position 0, so that a later open finds an empty file to start and not a
            // torn one. An error here is dropped in favour of the first one, which is thrown on.
            file.discardBack(0);
        } catch (const IOException&) {
        }
        throw;
    }
}

void BinaryAccountingWriter::checkFile(PreparedFile& prepared)
{
    BufferedFile& file = prepared.file;
    String where = prepared.config->getFile()->getPath();
    int64_t size = file.getPosition();
    if (size < kMagicLength) {
        // Cut short while it was created: nothing in it can be read.
        replaceDamaged(prepared, SSTR("too short to hold the file's magic"));
        return;
    }
    file.seek(0);
    char magic[kMagicLength];
    DataInputStream(file).readFully(magic, kMagicLength);
    // A file with a different magic stays where it is and the open fails. Only a file too short
    // for the magic, or one with the right magic and a damaged record, is moved aside.
    if (memcmp(magic, kMagic, kMagicLength) != 0)
        throwInvalidFormat(where);
    if (prepared.same) {
        // This writer wrote it up to its last record.
        file.seek(size);
        return;
    }
    // A file left by a process that ended abruptly may end in a partial
    // record; records written after it would be lost to every reader. Every
    // record is checked: one of the four types, its fields filling it.
    BinaryReader reader(file);
    // Marks the start of the first record not yet found whole, which is where the file is cut if
    // the rest turns out to be partial.
    int64_t position = kMagicLength;
    while (position < size) {
        unsigned char type;
        unsigned int length;
        bool damaged = false;
        try {
            reader.readHeader(type, length);
        } catch (const EOFException&) {
            // The header itself is cut short; position still points at its start, so the cut below
            // takes it off.
            break;
        } catch (const IOException& e) {
            // Other I/O errors say nothing about the content, and must not get a sound file moved
            // aside.
            if (e.getStatus() != StatusBinFormatInvalid)
                throw;
            damaged = true;
        }
        if (!damaged && (type < binrec::RecMsgDlv || type > binrec::RecRunStatus))
            damaged = true;
        // After a damaged header type and length mean nothing, so no end is worked out from them.
        int64_t next = damaged ? 0 : file.getPosition() + length;
        // With a size of 1000, a record at 950 with a 2-byte header and a length of 100 would end
        // at 1052, so the last 50 bytes are cut off. Testing this before readBytes also avoids
        // reading past the end.
        if (!damaged && next > size)
            break;
        if (!damaged && !fieldsFill(reader.readBytes(length)))
            damaged = true;
        // Reading cannot go on behind a damaged record, because the start of the next one is known
        // only through this one's length. The whole file is therefore kept under another name, not
        // cut.
        if (damaged) {
            String reason;
            Format(reason, "damaged record at offset %lld", static_cast<long long>(position));
            replaceDamaged(prepared, reason);
            return;
        }
        position = next;
    }
    if (position < size) {
        String text;
        Format(text, "Cut off partial record of %lld bytes at the end of %z", static_cast<long long>(size - position),
               &where);
        log(text);
        file.seekBackAndTruncate(position);
    }
    // Appending goes on right behind the last whole record.
    file.seek(position);
}

void BinaryAccountingWriter::throwInvalidFormat(const String& path)
{
    String text(SSTR("Unable to append to "));
    text.append(path).append(": invalid file format");
    throw InvalidObjectException(text, StatusBinInvalidObject);
}

void BinaryAccountingWriter::replaceDamaged(PreparedFile& prepared, const StringDsc& reason)
{
    Ptr<AccountingFileConfig const> config = prepared.config;
    Ptr<File> file = config->getFile();
    String base = file->getNameWithoutExtension();
    // A file named acct is set aside as acct-damaged- followed by the local time and its
    // extension.
    base.append("-damaged");
    Ptr<File> aside;
    try {
        aside = uniqueName(file->getParentFile(), base, file->getExtension(), getCurrentTime());
    } catch (const RuntimeException& e) {
        String text(SSTR("Unable to move "));
        text.append(file->getPath()).append(" aside (").append(reason).append("): ").append(e.getMessage());
        throw InvalidObjectException(text, StatusBinInvalidObject);
    }
    // Frees the handle, which is used again below for the new file at the same path.
    prepared.file.close();
    renameFile(file->path(), aside->path());
    String text(SSTR("Moved "));
    text.append(file->getPath()).append(" to ").append(aside->getPath()).append(": ").append(reason);
    log(text);
    prepared.file.open(file->path(), kOpenFlags, acctfiles::permissionsOf(*config));
    if (prepared.file.getPosition() != 0) {
        // Made again meanwhile by somebody else: left alone.
        throwInvalidFormat(file->getPath());
    }
    // Set only now: until the position was tested the file could be somebody else's, which the
    // destructor must not remove.
    prepared.created = true;
    startFile(prepared.file, prepared.info);
}

void BinaryAccountingWriter::beforeClosingFile()
{
    if (!_statusSource)
        return;
    try {
        RunStatusAcctInfo status(_statusSource->getRunStatus());
        // Has to be writeInfo and not write: write could find the size limit reached and start a
        // move, which closes the file and would lead back here.
        writeInfo(status);
    } catch (const Exception& e) {
        // A failing status record is only logged, so that the close still goes on.
        log(acctfiles::failureText("Error writing to ", path(), e));
    }
}

void BinaryAccountingWriter::closeL()
{
    if (_file.isOpen())
        acctfiles::closeRecords(_file, _appender, _drops, path(), [this](const StringDsc& text) { log(text); });
    _appender.restart();
    // Cleared last, since the messages of closeRecords need path().
    _config = nullptr;
}

void BinaryAccountingWriter::closeFileL()
{
    // _retryConfig is left as it is, so that a change of file whose open fails can be tried again;
    // only close gives it up.
    if (_file.isOpen())
        beforeClosingFile();
    closeL();
}

void BinaryAccountingWriter::close()
{
    Monitor::Synchronizer sync(*this);
    closeFileL();
    // Without settings to retry, checkTimeL leaves the writer closed.
    _retryConfig = nullptr;
    // Reported after the close, which may itself have added to the dropped records.
    reportDroppedL();
}

void BinaryAccountingWriter::writeFailedL(const char* what, const Exception& e)
{
    _drops.writeFailed(what, path(), e, [this](const StringDsc& text) { log(text); });
}

void BinaryAccountingWriter::reportDroppedL()
{
    // _output still names the file after closeL has cleared _config.
    _drops.report(_output, [this](const StringDsc& text) { log(text); });
}

void BinaryAccountingWriter::writeInfo(const OldAccountingInfo& record)
{
    // write and beforeClosingFile come here with the lock already held, so this relies on the same
    // thread being able to take it again.
    Monitor::Synchronizer sync(*this);
    if (!_file.isOpen())
        return;
    // Written out in memory first: a record that fails (or an internal
    // error, which ends the process) leaves nothing in the file.
    RecordBytes bytes;
    try {
        BinaryWriter w(bytes);
        record.writeAcct(w);
    } catch (const Exception& e) {
        log(acctfiles::failureText("Error writing to ", path(), e));
        return;
    }
    if (bytes.text.isEmpty())
        return;
    // One object may write several records, so drops are counted from the bytes and not from the
    // calls.
    int64_t count = recordCount(bytes.text);
    try {
        if (_appender.append(bytes.text, count))
            _drops.writeFailing = false;
    } catch (const IOException& e) {
        writeFailedL("Error writing to ", e);
        _drops.unwritten += count;
    }
}

void BinaryAccountingWriter::write(const OldAccountingInfo& record)
{
    Monitor::Synchronizer sync(*this);
    if (!_file.isOpen()) {
        // After a failed change of file the records are counted until a file
        // opens again; a writer that was closed drops them silently.
        if (_retryConfig) {
            RecordBytes bytes;
            try {
                BinaryWriter w(bytes);
                record.writeAcct(w);
                // The record is formatted only to be counted here; its bytes are then discarded.
                _drops.closed += recordCount(bytes.text);
            } catch (const Exception&) {
            }
        }
        return;
    }
    writeInfo(record);
    // The two positions differ while bytes wait in the buffer, and only then is a delayed flush
    // needed.
    if (_file.isOpen() && _file.getPosition() != _file.getWrittenPosition())
        flushSoonL(*this);
    // While a move is pending the size is not looked at; otherwise each record after a failed move
    // would close, rename and open the file once more. The time check makes the next attempt.
    if (_file.isOpen() && _config->getMoveTo() && !_movePending && _file.getPosition() >= _config->getMaxSize())
        tryMove(getCurrentTime());
}

void BinaryAccountingWriter::tryMove(BinaryTime when)
{
    try {
        moveNow(when);
    } catch (const IOException& e) {
        // A failed rename is logged by moveNow; a new file that cannot be
        // made is opened again at the next time check.
        if (!_file.isOpen() && _retryConfig)
            openFailed(e);
    } catch (const RuntimeException& e) {
        log(acctfiles::failureText("Error moving ", path(), e));
        // uniqueName throws before moveNow closes the file, so records still go to the old file
        // until the time check tries again.
        _movePending = true;
    }
}

void BinaryAccountingWriter::openFailed(const IOException& e)
{
    // One message for each run of failures; commitL clears the flag once a file is open again.
    // Callers make sure that _retryConfig is set.
    if (_failureLogged)
        return;
    _failureLogged = true;
    log(acctfiles::failureText("Error opening file ", _retryConfig->getFile()->getPath(), e));
}

void BinaryAccountingWriter::flush()
{
    Monitor::Synchronizer sync(*this);
    if (!_file.isOpen())
        return;
    acctfiles::flushRecords(_appender, _drops, _config->getSync(),
                            [this](const IOException& e) { writeFailedL("Error flushing to ", e); });
}

void BinaryAccountingWriter::flushDue()
{
    Monitor::Synchronizer sync(*this);
    // Cleared under the same lock as the write, so a record that arrives afterwards finds no task
    // marked and schedules its own.
    flushStartedL();
    if (!_file.isOpen())
        return;
    // A failure keeps the records buffered; the ticker's flush reports it.
    acctfiles::flushRecords(_appender, _drops, false, nullptr);
}

void BinaryAccountingWriter::timeCheck()
{
    Monitor::Synchronizer sync(*this);
    checkTimeL();
    // Comes after the check, so that records lost in a change of file are in this count too.
    reportDroppedL();
}

void BinaryAccountingWriter::checkTimeL()
{
    if (!_file.isOpen()) {
        // A change of file failed (a full disk, a directory gone): try again
        // at each check rather than losing records until a reload.
        if (!_retryConfig)
            return;
        try {
            openL(_retryConfig);
        } catch (const IOException& e) {
            openFailed(e);
        }
        // A file opened just now needs no further check, as commitL has set its day and start time
        // from the present clock.
        return;
    }
    BinaryTime now = getCurrentTime();
    // Only a date later than the last one handled is a new day: a clock set
    // back starts none.
    if (_config->getAutoRotation() && NumericTime::toLocal(now).isLaterDayThan(_day)) {
        // If rotateFiles throws, the file is still open and _day unchanged, so the next check
        // rotates again. If openL throws, the file is closed and the retry above takes over,
        // logging a further failure through openFailed.
        try {
            rotateL();
        } catch (const IOException&) {
        }
    }
    // Tested again because a failed rotation leaves no open file and a null _config.
    if (!_file.isOpen() || !_config->getMoveTo())
        return;
    // A pending move does not wait for the interval, since moveNow has already reset _fileStarted
    // for the attempt that failed.
    if (_movePending || now.getValue() - _fileStarted.getValue() >= _config->getMoveInterval())
        tryMove(now);
}

void BinaryAccountingWriter::startNewFile()
{
    Monitor::Synchronizer sync(*this);
    // A closed writer ignores the request. Errors of the steps below go to the caller, unlike
    // those in timeCheck.
    if (!_config)
        return;
    if (_config->getMoveTo()) {
        moveNow(getCurrentTime());
        return;
    }
    if (_config->getRotateCount() == 0) {
        String text(SSTR("Cannot start new file for "));
        text.append(path()).append(": neither rotation nor moving enabled");
        throw ConfigurationException(text);
    }
    rotateL();
}

void BinaryAccountingWriter::rotateL()
{
    String where = path();
    String text(SSTR("Rotating "));
    text.append(where).append(" ...");
    log(text);
    Ptr<AccountingFileConfig const> config = _config;
    // The file stays open during this. openL closes it only when the new one is ready, so buffered
    // records and the closing status record still go to the old file.
    rotateFiles(config->getFile()->path(), config->getRotateCount());
    openL(config);
}

void BinaryAccountingWriter::moveNow(BinaryTime when)
{
    Monitor::Synchronizer sync(*this);
    if (!_file.isOpen() || _config->getRotateCount() != 0)
        return;
    _fileStarted = when;
    // Keeps the settings for the steps after closeFileL, which clears _config.
    Ptr<AccountingFileConfig const> config = _config;
    Ptr<File> file = config->getFile();
    Ptr<File> target = mkMovedName(when);
    String summary;
    // Made while the file is open, so the status record added by closing it is not in the counts.
    if (config->getCountMovedRecords())
        summary = summarizeRecords();
    // Closed before the rename, so that a file appearing under the target name already has its
    // last records.
    closeFileL();
    try {
        renameFile(file->path(), target->path());
    } catch (const IOException& e) {
        log(acctfiles::moveFailedText(*file, *target, e.toString()));
        openL(config);
        // Has to follow openL, because commitL clears the mark. The file is back in use under its
        // old path, and the time check tries the move again.
        _movePending = true;
        throw;
    }
    log(acctfiles::movedText(*file, *target, summary));
    openL(config);
    _movePending = false;
}

Ptr<File> BinaryAccountingWriter::mkMovedName(BinaryTime when) const
{
    Ptr<File> file = _config->getFile();
    return uniqueName(_config->getMoveTo(), file->getNameWithoutExtension(), file->getExtension(), when);
}

String BinaryAccountingWriter::summarizeRecords()
{
    Monitor::Synchronizer sync(*this);
    OV_ASSERT(_file.isOpen());
    int64_t size = _file.getPosition();
    try {
        long msgDlv = 0, repDlv = 0, other = 0;
        // Reads through the handle the writer appends with, so the position must be back at size
        // before the next record, after an error as well.
        _file.seek(kMagicLength);
        BinaryReader reader(_file);
        for (int64_t position = kMagicLength; position < size; position = _file.getPosition()) {
            unsigned char type;
            unsigned int length;
            try {
                reader.readHeader(type, length);
            } catch (const EOFException&) {
                break;
            }
            if (type == binrec::RecMsgDlv)
                ++msgDlv;
            else if (type == binrec::RecRepDlv)
                ++repDlv;
            else if (type == binrec::RecMtaInfo || type == binrec::RecRunStatus)
                ++other;
            // Skips the value unread: a record at 100 with a 4-byte header and a length of 300
            // leaves the position at 104, and the next one starts at 404.
            _file.seek(_file.getPosition() + length);
        }
        _file.seek(size);
        String text;
        Format(text, "msgDlv:%ld, repDlv:%ld, other:%ld; ", msgDlv, repDlv, other);
        text.append(acctfiles::megabytes(size));
        return text;
    } catch (const IOException& e) {
        // The error becomes the summary's text and is not thrown, so a file that cannot be counted
        // is still moved.
        try {
            _file.seek(size);
        } catch (const IOException&) {
        }
        String text(SSTR("error summarizing records: "));
        text.append(e.toString());
        return text;
    }
}
