/*
 * Reads the content of one open message and changes its recipient records, all through a single
 * buffered file. Its position is shared: read continues from wherever the last operation left it,
 * so a caller must seek again after reading prepend data or changing records. New records are
 * appended at fileEnd under updateLock, and fileEnd moves on only once they are flushed or synced;
 * a failure before that cuts the file back to the old end. Old records are then freed by rewriting
 * their headers. Errors while rolling back, freeing in bulk or closing are reported to the trace,
 * not thrown.
 */
#include "spool/SpoolFileReader.h"

#include <cerrno>

#include "io/BinaryWriter.h"
#include "spool/RecipientRecord.h"
#include "spool/SpoolFormat.h"

namespace {

String hex(int64_t value)
{
    String s;
    s.appendHex(static_cast<unsigned long long>(value));
    return s;
}

}  // namespace

SpoolFileReader::SpoolFileReader(Ptr<TraceSink> trace) : _spoolFile(nullptr), _syncOnClose(false), _trace(trace) {}

SpoolFileReader::~SpoolFileReader()
{
    // Closes the bare handle, with no sync and no report; a caller that wants the sync asked for
    // must call close first.
    _file.handle().close();
    _message = nullptr;
}

void SpoolFileReader::report(const String& text, const Exception& e)
{
    if (!_trace)
        return;
    String line(text);
    line.append(": ").append(e.toString());
    _trace->write(line);
}

// Either way the buffered bytes are written out here, so that a write error shows while the caller
// can still roll back.
void SpoolFileReader::syncIfAsked()
{
    if (_syncOnClose)
        _file.sync();
    else
        _file.flush();
}

void SpoolFileReader::fail(String text, uint32_t status)
{
    text.append(_spoolFile->fileName);
    throw SpoolFileIOException(text, status);
}

// Does not let an IOException out, because it runs inside catch blocks that have yet to throw the
// original error.
bool SpoolFileReader::truncateTo(int64_t end, const char* what)
{
    try {
        _file.seekBackAndTruncate(end);
        if (_syncOnClose)
            _file.sync();
        return true;
    } catch (const IOException& e) {
        String text(what);
        text.append(_spoolFile->fileName);
        report(text, e);
        return false;
    }
}

void SpoolFileReader::syncAndReport()
{
    if (!_syncOnClose)
        return;
    try {
        _file.sync();
    } catch (const IOException& e) {
        String text("Error syncing file ");
        text.append(_spoolFile->fileName);
        report(text, e);
    }
}

void SpoolFileReader::open(const Ptr<Message>& m)
{
    OV_ASSERT(!_message);
    OV_ASSERT(m->spoolFile.contentBegin != 0);
    OV_ASSERT(m->spoolFile.contentEnd != 0);
    _message = m;
    // Points into the message that _message holds, so open and close set and clear the two
    // together.
    _spoolFile = &m->spoolFile;
    try {
        try {
            FileHandle handle;
            SpoolFile::openFile(_spoolFile->fileName, true, false, 0, handle);
            _file.swapHandle(handle);
        } catch (const IOException& e) {
            // Needs _spoolFile for the name, which is why the fields are set before the file is
            // opened and cleared again by the outer catch.
            fail(String("Error opening file "), e.getStatus());
        }
        // Leaves the position at contentBegin, so that read can follow open directly.
        seek(0);
    } catch (...) {
        // Puts the reader back to closed: isOpen gives false and open may be tried again.
        _file.handle().close();
        _message = nullptr;
        _spoolFile = nullptr;
        throw;
    }
}

void SpoolFileReader::readPrependData(OutputStream& out)
{
    int length = _message->prependDataLength;
    if (length < 1)
        return;
    _spoolFile->seekIn(_file, _message->prependDataBegin);
    // copyBlock may deliver less than asked, but it gives at least one byte or throws, so the loop
    // ends.
    while (length > 0)
        length -= static_cast<int>(_spoolFile->copyBlock(_file, out, static_cast<unsigned>(length), -1));
}

void SpoolFileReader::seek(int64_t offset)
{
    OV_ASSERT_MSG(offset < (int64_t(1) << 32), "64-bit seek not yet supported");
    // An offset equal to the content length is allowed; the next read then returns -1.
    OV_ASSERT_MSG(offset == 0 || offset <= _spoolFile->getContentLength(),
                  "file=%z, contentBegin=%d, contentEnd=%d, offset=%d", &_spoolFile->fileName,
                  _spoolFile->contentBegin, _spoolFile->contentEnd, static_cast<int>(offset));
    _spoolFile->seekIn(_file, _spoolFile->contentBegin + offset);
}

int SpoolFileReader::read(OutputStream& out, int max)
{
    return _spoolFile->readContent(_file, out, max);
}

// Called after the records are written, when the position is their end, and before that position
// is narrowed to the int fileEnd.
void SpoolFileReader::checkRange()
{
    if (_file.getPosition() > SpoolFormat::maxFileOffset) {
        String text("record past offset ");
        text.append(SpoolFormat::maxFileOffset).append(" of the spool file");
        throw IOException(text, static_cast<uint32_t>(EFBIG));
    }
}

void SpoolFileReader::writeStep(Recipient* const* added, size_t count, const std::vector<uint32_t>& replaced)
{
    if (!replaced.empty()) {
        // Total size of the new records. It stands in front of them, so it is worked out before
        // any is written, in 64 bits so that the sum does not wrap ahead of the range check.
        uint64_t group = 0;
        for (size_t i = 0; i < count; ++i)
            group += BinaryWriter::fieldLength(MsgRecRcpt, RecipientRecord::payloadLength(*added[i]));
        if (group > static_cast<uint64_t>(SpoolFormat::maxFileOffset))
            throw IOException(SSTR("replacement records past the range of the spool file"), static_cast<uint32_t>(EFBIG));
        BinaryWriter w(_file);
        // The body is the group size and one offset for each old record: replacing three records
        // takes 4 + 4 * 3 = 16 bytes.
        w.writeHeader(MsgRecReplace, static_cast<unsigned>(4 + 4 * replaced.size()));
        w.writeUint32(static_cast<unsigned>(group));
        for (uint32_t offset : replaced)
            w.writeUint32(offset);
    }
    for (size_t i = 0; i < count; ++i)
        added[i]->writeObject(_file);
}

void SpoolFileReader::reloadVariables(Recipient* r)
{
    // With no record to read from, the recipient's variables in memory stay as they are.
    if (r->offset == 0)
        return;
    try {
        _file.seek(r->offset);
        SpoolRecordReader in(_file);
        r->reloadVariables(in);
    } catch (const IOException& e) {
        String text("Error reloading variables at offset (0x");
        text.append(hex(r->offset)).append(") of ");
        fail(text, e.getStatus());
    }
}

// For a record at 2000 with fileEnd 5000, the replacement record naming 2000 and then the new
// record are written from 5000, fileEnd moves past them, and last the header at 2000 becomes a
// free one. A crash before that last step does no harm, as the replacement record already counts
// the old one as free.
void SpoolFileReader::updRecipient(Recipient* r)
{
    // Kept aside because writing the new record changes both fields in r; the rollback and the
    // freeing below need the old values.
    int32_t oldOffset = r->offset;
    int32_t oldLength = r->length;
    {
        std::lock_guard<std::recursive_mutex> lock(_spoolFile->updateLock);
        int end = _spoolFile->fileEnd;
        // Outside the try: when this seek fails nothing has been written, so there is nothing to
        // cut off.
        _spoolFile->seekIn(_file, end, "Error moving to EOF (0x", ") of ");
        try {
            std::vector<uint32_t> replaced;
            if (oldOffset != 0)
                replaced.push_back(static_cast<uint32_t>(oldOffset));
            writeStep(&r, 1, replaced);
            checkRange();
            syncIfAsked();
        } catch (const IOException& e) {
            // Cut the partial record off again, so that the file keeps its
            // old, valid end; the recipient keeps its old record.
            truncateTo(end, "Error rolling back failed updRecipient on file ");
            r->offset = oldOffset;
            r->length = oldLength;
            String text("Error updating recipient <");
            text.append(r->address).append("> at offset 0x").append(hex(end)).append(" of ");
            fail(text, e.getStatus());
        }
        _spoolFile->fileEnd = static_cast<int>(_file.getPosition());
        // A replacement leaves fileRecipients alone, since one live record comes as another goes.
        if (oldOffset == 0) {
            // The recipient had no record: the new one adds it.
            ++_spoolFile->fileRecipients;
            if (_spoolFile->unrecordedRecipients > 0)
                --_spoolFile->unrecordedRecipients;
            return;
        }
    }
    _spoolFile->seekIn(_file, oldOffset, "Error moving to offset 0x", " of ");
    try {
        BinaryWriter w(_file);
        // The free header carries the old length, so a walk over the records still lands on the
        // next one. An error here does not undo the update: r and fileEnd already stand for the
        // new record.
        w.writeHeader(MsgRecFree, static_cast<unsigned>(oldLength));
        syncIfAsked();
    } catch (const IOException& e) {
        String text("Error deleting record at offset 0x");
        text.append(hex(oldOffset)).append(" of ");
        fail(text, e.getStatus());
    }
}

void SpoolFileReader::recordsOf(const List<Recipient>& list, std::vector<uint32_t>& offsets)
{
    for (Recipient* r = list.First(); r; r = list.Next(r))
        if (r->offset != 0)
            offsets.push_back(static_cast<uint32_t>(r->offset));
}

void SpoolFileReader::addRecipients(const List<Recipient>& list, const std::vector<uint32_t>& replaced)
{
    std::vector<Recipient*> added;
    added.reserve(list.Count());
    for (Recipient* r = list.First(); r; r = list.Next(r))
        added.push_back(r);
    std::lock_guard<std::recursive_mutex> lock(_spoolFile->updateLock);
    int end = _spoolFile->fileEnd;
    // A fileEnd of 0 means that the file was emptied, its content included, so there is nothing
    // left to append to.
    OV_ASSERT_MSG(end > 0, "file=%z", &_spoolFile->fileName);
    // No recipient of a failed add may point into the file: a copy carries
    // its original's offset until its own record is written.
    auto unrecord = [&list]() {
        for (Recipient* r = list.First(); r; r = list.Next(r))
            r->offset = r->length = 0;
    };
    try {
        _spoolFile->seekIn(_file, end, "Error moving to offset 0x", " of ");
    } catch (const IOException&) {
        unrecord();
        throw;
    }
    try {
        writeStep(added.data(), added.size(), replaced);
        checkRange();
        syncIfAsked();
    } catch (const IOException& e) {
        truncateTo(end, "Error rolling back failed addRecipients on file ");
        unrecord();
        fail(String("Error adding recipients to file "), e.getStatus());
    }
    _spoolFile->fileEnd = static_cast<int>(_file.getPosition());
    // Records named in replaced stay counted until delRecipients takes them off: with 3 live,
    // replacing one by two gives 5, and 4 after the removal.
    _spoolFile->fileRecipients += static_cast<int>(list.Count());
}

void SpoolFileReader::holdUnrecorded(const List<Recipient>& list)
{
    int count = 0;
    for (Recipient* r = list.First(); r; r = list.Next(r)) {
        // A recipient with a record is counted in fileRecipients; holding it here too would count
        // it twice and keep the file from being emptied.
        OV_ASSERT_MSG(r->offset == 0, "file=%z, offset=%d", &_spoolFile->fileName, r->offset);
        ++count;
    }
    std::lock_guard<std::recursive_mutex> lock(_spoolFile->updateLock);
    _spoolFile->unrecordedRecipients += count;
}

void SpoolFileReader::delRecipients(const List<Recipient>& list)
{
    if (list.IsEmpty())
        return;
    int count = 0;
    int unrecorded = 0;
    // Recorded recipients go to count and the others to unrecorded. With fileRecipients 3, one
    // held, and a list of two recorded and one unrecorded, held drops to 0 but 2 is not 3, so the
    // two are freed in place and 1 remains.
    for (Recipient* r = list.First(); r; r = list.Next(r))
        ++(r->offset != 0 ? count : unrecorded);
    {
        std::lock_guard<std::recursive_mutex> lock(_spoolFile->updateLock);
        int& held = _spoolFile->unrecordedRecipients;
        held = held > unrecorded ? held - unrecorded : 0;
        OV_ASSERT_MSG(_spoolFile->fileRecipients >= count, "file=%z, fileRecipients=%d, count=%d",
                      &_spoolFile->fileName, _spoolFile->fileRecipients, count);
        if (count == _spoolFile->fileRecipients && held == 0) {
            // Nothing live is left: the records go all at once. The
            // records may be gone already, freed while one was held.
            if (_spoolFile->fileEnd == 0)
                return;
            // Cleared before the cut, as these recipients are gone whether or not it works;
            // setting count to 0 after a failed cut keeps them from being subtracted again at the
            // end.
            _spoolFile->fileRecipients = 0;
            if (truncateTo(0, "Error truncating file ")) {
                _spoolFile->fileEnd = 0;
                return;
            }
            // The file keeps its records: they are freed where they stand
            // below, and fileEnd stays, so that the last release of the
            // message empties the file or deletes it.
            count = 0;
        } else if (count == 0) {
            // The list held unrecorded recipients alone, so the file has nothing to free.
            return;
        }
    }
    freeRecords(list);
    if (count == 0)
        return;
    std::lock_guard<std::recursive_mutex> lock(_spoolFile->updateLock);
    _spoolFile->fileRecipients -= count;
}

void SpoolFileReader::freeRecords(const List<Recipient>& list)
{
    for (Recipient* r = list.First(); r; r = list.Next(r)) {
        if (r->offset == 0)
            continue;
        try {
            _file.seek(r->offset);
            BinaryWriter w(_file);
            w.writeHeader(MsgRecFree, static_cast<unsigned>(r->length));
            // Flushed record by record, so that an error is reported with the offset it belongs to
            // and the loop goes on with the rest.
            _file.flush();
        } catch (const IOException& e) {
            String text("Error deleting record at offset 0x");
            text.append(hex(r->offset)).append(" of ").append(_spoolFile->fileName);
            report(text, e);
        }
    }
    syncAndReport();
}

void SpoolFileReader::close()
{
    // Makes a second close, or one without an open, do nothing.
    if (!_message)
        return;
    // Runs while the descriptor is still open; a failed sync is reported and the file is closed
    // all the same.
    syncAndReport();
    try {
        _file.close();
    } catch (const IOException& e) {
        String text("Error closing file ");
        text.append(_spoolFile->fileName);
        report(text, e);
    }
    _spoolFile = nullptr;
    _message = nullptr;
}
