/*
 * Reads a message's content from its spool file and maintains the recipient records in the same
 * file. A reader serves one message from open to close, and the calls between share a single file
 * position, so a content read continues wherever the last seek or read ended. New records are
 * appended at fileEnd under the spool file's updateLock, while old ones are marked free in place.
 * I/O failures are rethrown as SpoolFileIOException with the file name, except in deletes,
 * rollbacks and close, which only report them to the trace sink.
 */
#include "SpoolFileReader.h"

#include "SpoolFormat.h"
#include "io/BinaryWriter.h"
#include "lib/status.h"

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
    // Closes the handle directly, without the sync and the failure reports of close(), so call
    // close() first where those matter.
    _file.handle().close();
    _message = nullptr;
}

void SpoolFileReader::report(const String& text, const Exception& e)
{
    // The sink is optional; without one the failure leaves no mark, as report has no result for
    // its caller.
    if (!_trace)
        return;
    String line(text);
    line.append(": ").append(e.toString());
    _trace->write(line);
}

void SpoolFileReader::syncIfAsked()
{
    // Either way the buffered bytes go out here, so a failed write surfaces inside the caller's
    // try block, where it can still be rolled back.
    if (_syncOnClose)
        _file.sync();
    else
        _file.flush();
}

void SpoolFileReader::open(const Ptr<Message>& m)
{
    // One message at a time: close must come before the next open. Both content bounds must
    // already be set, since seek and read measure against them.
    OV_ASSERT(!_message);
    OV_ASSERT(m->spoolFile.contentBegin != 0);
    OV_ASSERT(m->spoolFile.contentEnd != 0);
    _message = m;
    _spoolFile = &m->spoolFile;
    try {
        try {
            // Opened into a local handle and swapped in only on success, so a failed open never
            // reaches _file.
            FileHandle handle;
            SpoolFile::openFile(_spoolFile->fileName, true, false, 0, handle);
            _file.swapHandle(handle);
        } catch (const IOException& e) {
            String text("Error opening file ");
            text.append(_spoolFile->fileName);
            throw SpoolFileIOException(text, e.getStatus());
        }
        // Leaves the position at the content start, so read can follow at once.
        seek(0);
    } catch (...) {
        // Undoes the binding; with _message null again the reader can be opened anew.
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
    try {
        // This offset counts from the start of the file, not from the content as in seek(). The
        // position ends up behind the prepended data, so seek again before reading content.
        _file.seek(_message->prependDataBegin);
    } catch (const IOException& e) {
        String text("Error moving to offset 0x");
        text.append(hex(_message->prependDataBegin)).append(" of file ").append(_spoolFile->fileName);
        throw SpoolFileIOException(text, e.getStatus());
    }
    while (length > 0) {
        char* block = nullptr;
        unsigned n = 0;
        bool got;
        try {
            // A block may be shorter than asked for, hence the loop: if 4096 bytes come at a time,
            // 10000 bytes take blocks of 4096, 4096 and 1808.
            got = _file.getBlock(block, n, static_cast<unsigned>(length));
        } catch (const IOException& e) {
            String text("Error reading message ");
            text.append(_spoolFile->fileName);
            throw SpoolFileIOException(text, e.getStatus());
        }
        // An empty block would leave length unchanged and the loop without an end, so it counts as
        // a file shorter than the message says.
        if (!got || n == 0) {
            String text("Error reading message ");
            text.append(_spoolFile->fileName);
            throw SpoolFileIOException(text, StatusEndOfFile);
        }
        out.write(StringDsc(block, static_cast<int32_t>(n)));
        length -= static_cast<int>(n);
    }
}

void SpoolFileReader::seek(int64_t offset)
{
    OV_ASSERT_MSG(offset < (int64_t(1) << 32), "64-bit seek not yet supported");
    // An offset equal to the content length is accepted; the next read then returns -1.
    OV_ASSERT_MSG(offset == 0 || offset <= _spoolFile->getContentLength(),
                  "file=%z, contentBegin=%d, contentEnd=%d, offset=%d", &_spoolFile->fileName,
                  _spoolFile->contentBegin, _spoolFile->contentEnd, static_cast<int>(offset));
    // With contentBegin 500, offset 20 becomes file position 520.
    int64_t position = _spoolFile->contentBegin + offset;
    try {
        _file.seek(position);
    } catch (const IOException& e) {
        String text("Error moving to offset 0x");
        text.append(hex(position)).append(" of file ").append(_spoolFile->fileName);
        throw SpoolFileIOException(text, e.getStatus());
    }
}

int SpoolFileReader::read(OutputStream& out, int max)
{
    // Fails when the position was left outside the content, as reading prepended data or a
    // recipient record can do.
    int64_t position = _file.getPosition();
    OV_ASSERT_MSG(position >= _spoolFile->contentBegin, "file=%z, contentBegin=%d, position=%d",
                  &_spoolFile->fileName, _spoolFile->contentBegin, static_cast<int>(position));
    OV_ASSERT_MSG(position <= _spoolFile->contentEnd, "file=%z, contentEnd=%d, position=%d", &_spoolFile->fileName,
                  _spoolFile->contentEnd, static_cast<int>(position));
    // The end of the content, not of the file, ends the reading: other data may follow it.
    if (position == _spoolFile->contentEnd)
        return -1;
    int64_t left = _spoolFile->contentEnd - position;
    // Capped at the content end: with 300 bytes left and a max of 4096, only 300 are asked for.
    // The result may be smaller still, so callers read on until -1.
    unsigned want = static_cast<unsigned>(max < left ? max : left);
    char* block = nullptr;
    unsigned n = 0;
    bool got;
    String text("Error reading message ");
    try {
        got = _file.getBlock(block, n, want);
    } catch (const IOException& e) {
        text.append(_spoolFile->fileName).append(" at offset 0x").append(hex(position));
        throw SpoolFileIOException(text, e.getStatus());
    }
    if (!got || n == 0) {
        // The file ends before its content does (shortened from outside).
        text.append(_spoolFile->fileName).append(" at offset 0x").append(hex(position));
        throw SpoolFileIOException(text, StatusEndOfFile);
    }
    out.write(StringDsc(block, static_cast<int32_t>(n)));
    return static_cast<int>(n);
}

void SpoolFileReader::reloadVariables(Recipient* r)
{
    try {
        // Moves the shared position to the recipient's record, so seek before the next content
        // read.
        _file.seek(r->offset);
        SpoolRecordReader in(_file);
        r->reloadVariables(in);
    } catch (const IOException& e) {
        String text("Error reloading variables at offset (0x");
        text.append(hex(r->offset)).append(") of ").append(_spoolFile->fileName);
        throw SpoolFileIOException(text, e.getStatus());
    }
}

// Appends the new record before it marks the old one free. A stop between the two steps leaves
// both records in the file, while the opposite order could leave none.
void SpoolFileReader::updRecipient(Recipient* r)
{
    // Saved before writeObject, which points the recipient at its new record: a failure puts these
    // back, and success needs them to find the record to free.
    int32_t oldOffset = r->offset;
    int32_t oldLength = r->length;
    {
        // Held from reading fileEnd until it is advanced; otherwise two writers could append at
        // the same place.
        Monitor::Synchronizer lock(_spoolFile->updateLock);
        int end = _spoolFile->fileEnd;
        try {
            _file.seek(end);
        } catch (const IOException& e) {
            String text("Error moving to EOF (0x");
            text.append(hex(end)).append(") of ").append(_spoolFile->fileName);
            throw SpoolFileIOException(text, e.getStatus());
        }
        try {
            r->writeObject(_file);
            syncIfAsked();
        } catch (const IOException& e) {
            // Cut the partial record off again, so that the file keeps its
            // old, valid end; the recipient keeps its old record.
            try {
                _file.seekBackAndTruncate(end);
                // Parts of the failed record may already be on disk, so the cut is synced as well.
                if (_syncOnClose)
                    _file.sync();
            } catch (const IOException& rollback) {
                String text("Error rolling back failed updRecipient on file ");
                text.append(_spoolFile->fileName);
                // Only reported, so that the caller gets the failure of the write itself and not
                // that of the rollback.
                report(text, rollback);
            }
            r->offset = oldOffset;
            r->length = oldLength;
            String text("Error updating recipient <");
            text.append(r->address).append("> at offset 0x").append(hex(end)).append(" of ").append(_spoolFile->fileName);
            throw SpoolFileIOException(text, e.getStatus());
        }
        // Advanced only after the record went out: an end of 2000 and a record of 120 bytes give
        // 2120.
        _spoolFile->fileEnd = static_cast<int>(_file.getPosition());
    }
    try {
        _file.seek(oldOffset);
    } catch (const IOException& e) {
        String text("Error moving to offset 0x");
        text.append(hex(oldOffset)).append(" of ").append(_spoolFile->fileName);
        throw SpoolFileIOException(text, e.getStatus());
    }
    try {
        BinaryWriter w(_file);
        // Overwrites just the header and keeps the old length in it, so the freed record still
        // covers the same bytes.
        w.writeHeader(MsgRecFree, static_cast<unsigned>(oldLength));
        syncIfAsked();
    } catch (const IOException& e) {
        String text("Error deleting record at offset 0x");
        text.append(hex(oldOffset)).append(" of ").append(_spoolFile->fileName);
        throw SpoolFileIOException(text, e.getStatus());
    }
}

void SpoolFileReader::addRecipients(const List<Recipient>& list)
{
    Monitor::Synchronizer lock(_spoolFile->updateLock);
    int end = _spoolFile->fileEnd;
    // delRecipients sets fileEnd to 0 when it empties the file; no recipients can be added after
    // that.
    OV_ASSERT_MSG(end > 0, "file=%z", &_spoolFile->fileName);
    try {
        _file.seek(end);
    } catch (const IOException& e) {
        String text("Error moving to offset 0x");
        text.append(hex(end)).append(" of ").append(_spoolFile->fileName);
        throw SpoolFileIOException(text, e.getStatus());
    }
    try {
        // The list is written as a unit: a failure at any record cuts the file back to the old
        // end, which removes the records before it too.
        for (Recipient* r = list.First(); r; r = list.Next(r))
            r->writeObject(_file);
        syncIfAsked();
    } catch (const IOException& e) {
        try {
            _file.seekBackAndTruncate(end);
            if (_syncOnClose)
                _file.sync();
        } catch (const IOException& rollback) {
            String text("Error rolling back failed addRecipients on file ");
            text.append(_spoolFile->fileName);
            report(text, rollback);
        }
        String text("Error adding recipients to file ");
        text.append(_spoolFile->fileName);
        throw SpoolFileIOException(text, e.getStatus());
    }
    // End and count change only once the whole list is out, so after a failure they still describe
    // the old file.
    _spoolFile->fileEnd = static_cast<int>(_file.getPosition());
    _spoolFile->fileRecipients += static_cast<int>(list.Count());
}

void SpoolFileReader::delRecipients(const List<Recipient>& list)
{
    int count = static_cast<int>(list.Count());
    {
        Monitor::Synchronizer lock(_spoolFile->updateLock);
        OV_ASSERT_MSG(_spoolFile->fileRecipients >= count, "file=%z, fileRecipients=%d, count=%d",
                      &_spoolFile->fileName, _spoolFile->fileRecipients, count);
        // When the list covers all that are left, the file is emptied instead of marking records
        // one by one. Only the numbers are compared, so the list must hold live recipients of this
        // file, each once.
        if (count == _spoolFile->fileRecipients) {
            _spoolFile->fileRecipients = 0;
            try {
                _file.seekBackAndTruncate(0);
                if (_syncOnClose)
                    _file.sync();
            } catch (const IOException& e) {
                String text("Error truncating file ");
                text.append(_spoolFile->fileName);
                report(text, e);
            }
            _spoolFile->fileEnd = 0;
            return;
        }
    }
    for (Recipient* r = list.First(); r; r = list.Next(r)) {
        try {
            _file.seek(r->offset);
            BinaryWriter w(_file);
            w.writeHeader(MsgRecFree, static_cast<unsigned>(r->length));
            // Flushed for each record, so that a failure is reported with the offset it belongs to
            // and the loop goes on with the next.
            _file.flush();
        } catch (const IOException& e) {
            String text("Error deleting record at offset 0x");
            text.append(hex(r->offset)).append(" of ").append(_spoolFile->fileName);
            report(text, e);
        }
    }
    // One sync covers the whole list.
    if (_syncOnClose) {
        try {
            _file.sync();
        } catch (const IOException& e) {
            String text("Error syncing file ");
            text.append(_spoolFile->fileName);
            report(text, e);
        }
    }
    Monitor::Synchronizer lock(_spoolFile->updateLock);
    // Falls by the whole list, including records whose marking failed and was only reported.
    _spoolFile->fileRecipients -= count;
}

void SpoolFileReader::close()
{
    // Makes a repeated close, or one without an open, do nothing.
    if (!_message)
        return;
    if (_syncOnClose) {
        try {
            _file.sync();
        } catch (const IOException& e) {
            String text("Error syncing file ");
            text.append(_spoolFile->fileName);
            report(text, e);
        }
    }
    try {
        _file.close();
    } catch (const IOException& e) {
        String text("Error closing file ");
        text.append(_spoolFile->fileName);
        report(text, e);
    }
    // Cleared even when sync or close failed, so the reader can be opened for another message.
    _spoolFile = nullptr;
    _message = nullptr;
}
