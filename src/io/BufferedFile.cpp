/*
 * Lets one storage serve either as read-ahead or as pending output. _reading tells which of the
 * two base buffers is valid: toReading flushes the output first, and toWriting drops the
 * read-ahead and moves the descriptor back to the caller's position. Reads, writes and cuts
 * therefore call one of them before touching a buffer. The base buffers reach the descriptor
 * through bufferRead and bufferWrite. Opening allocates the default storage unless
 * initializeBuffer has already set a size, which cannot change while the file is open.
 */
#include "io/BufferedFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include "lang/Exception.h"
#include "lang/MemoryHeap.h"

BufferedFile::BufferedFile() : _bufferSize(0), _buffer(nullptr), _reading(false), _mark(-1) {}

BufferedFile::~BufferedFile()
{
    MemoryHeap::free(_buffer);
    _buffer = nullptr;
}

void BufferedFile::checkOpen() const
{
    if (!_handle.isOpen())
        throw IllegalStateException(SSTR("File not opened"));
}

void BufferedFile::initializeBuffer(int size)
{
    // This comes before the open check, so asking for the current size is allowed on an open file.
    if (size == _bufferSize)
        return;
    if (_handle.isOpen())
        throw IllegalStateException(SSTR("initializeBuffer called for open file"));
    // Allocated before the old storage is freed, so an exception here would leave the old buffer
    // in place.
    char* storage = static_cast<char*>(MemoryHeap::allocate(static_cast<size_t>(size)));
    MemoryHeap::free(_buffer);
    _buffer = storage;
    _bufferSize = size;
    // Both base buffers get the same storage, which is why only one of them may hold data at a
    // time.
    InputBuffer::setup(storage, static_cast<unsigned int>(size));
    OutputBuffer::_begin = storage;
    OutputBuffer::_write = storage;
    OutputBuffer::_end = storage + size;
}

void BufferedFile::allocateDefault()
{
    if (_bufferSize == 0)
        initializeBuffer(defaultBufferSize);
}

// Marks the buffer empty and in writing mode, with its next byte at position. It neither flushes
// nor moves the descriptor; the caller must see to both.
void BufferedFile::restartOutput(int64_t position)
{
    OutputBuffer::_write = OutputBuffer::_begin;
    OutputBuffer::_position = position;
    _reading = false;
}

void BufferedFile::toReading()
{
    if (_reading)
        return;
    // The output lies in the storage that reading will fill, so it has to go out first. If the
    // flush throws, _reading stays false and the file remains in writing mode.
    OutputBuffer::flush();
    InputBuffer::reset(OutputBuffer::_position);
    _reading = true;
}

void BufferedFile::toWriting()
{
    if (!_reading)
        return;
    // The descriptor is ahead by what was read but not consumed: with 8192 bytes read and 100
    // used, it must go back from 8192 to 100 for the next write to land correctly.
    int64_t position = InputBuffer::_position;
    // The read-ahead beyond the caller's position is given up.
    _handle.seek(position);
    restartOutput(position);
}

void BufferedFile::open(const CString& path, unsigned int mode, Ptr<SecurityAttr const> attr)
{
    allocateDefault();
    _handle.open(path, static_cast<int>(mode), attr);
    int64_t position = 0;
    if (mode & FileOpenAppend) {
        try {
            // If the starting offset cannot be had, the file is closed again, so a failed open
            // does not leave it open.
            position = _handle.getPosition();
        } catch (const IOException&) {
            _handle.close();
            throw;
        }
    }
    restartOutput(position);
}

void BufferedFile::openStd(FileStdFile which)
{
    static const char* const names[] = {"stdin unavailable", "stdout unavailable", "stderr unavailable"};
    // The selector serves both as descriptor number and as index into names, so other values must
    // be refused first.
    if (which != FileStdInput && which != FileStdOutput && which != FileStdError)
        throw IllegalArgumentException(SSTR("invalid FileStdFile for BufferedFile::openStd"));
    allocateDefault();
    int fd = static_cast<int>(which);
    // F_GETFD fails for a descriptor that is not open, so a closed standard stream is reported
    // here and not at the first read or write.
    if (::fcntl(fd, F_GETFD) == -1)
        throw IOException(StringDsc(names[fd]), static_cast<uint32_t>(errno));
    _handle.capture(fd, fd == 0 ? FileCaptureNotOwned : (FileCaptureNotOwned | FileCaptureWrite));
    restartOutput(0);
}

void BufferedFile::swapHandle(FileHandle& other)
{
    // Pending output belongs to the old handle and must be written before the swap.
    if (_handle.isOpen())
        flush();
    allocateDefault();
    _handle.swapHandle(other);
    int64_t position = 0;
    if (_handle.isOpen()) {
        try {
            position = _handle.getPosition();
        } catch (const IOException&) {
            // A handle whose position cannot be read is still accepted, and its offsets count from
            // 0.
            position = 0;
        }
    }
    restartOutput(position);
}

bool BufferedFile::isOpen() const
{
    return _handle.isOpen();
}

FileInfo BufferedFile::getFileInfo() const
{
    return _handle.getFileInfo();
}

namespace {

// The length of a line without its "\n" and one "\r" before it.
int withoutLineEnd(const char* text, int length)
{
    // "ab\r\n" gives 2, and "ab\r\r\n" gives 3 because only one "\r" is taken off.
    if (length > 0 && text[length - 1] == '\n')
        length--;
    if (length > 0 && text[length - 1] == '\r')
        length--;
    return length;
}

}  // namespace

bool BufferedFile::getTextLine(String& line)
{
    checkOpen();
    toReading();
    char* text;
    int length = InputBuffer::getLine(text, 0xFFFFFFF);
    if (length < 0)
        return false;
    line = StringDsc(text, withoutLineEnd(text, length));
    return true;
}

bool BufferedFile::getWholeTextLine(String& line)
{
    return getWholeTextLine(line, INT64_MAX);
}

bool BufferedFile::getWholeTextLine(String& line, int64_t maxLength)
{
    checkOpen();
    toReading();
    char* text;
    int length = InputBuffer::getLine(text, 0xFFFFFFF);
    if (length < 0)
        return false;
    // Copied before the next getLine, which may refill the storage that text points into.
    line = StringDsc(text, length);
    // A piece without "\n" means that the storage was too small or the input ended. The next
    // getLine tells which: a negative result ends a last line that has no "\n".
    while (text[length - 1] != '\n' && line.length <= maxLength) {
        length = InputBuffer::getLine(text, 0xFFFFFFF);
        if (length < 0)
            break;
        line.append(StringDsc(text, length));
    }
    // Stripped only after joining, so that a "\r" and "\n" that fell into different pieces both
    // go.
    line.SetLength(withoutLineEnd(line.pointer, line.length));
    return true;
}

bool BufferedFile::getBlock(char*& block, unsigned int& length, unsigned int max)
{
    checkOpen();
    toReading();
    int count = InputBuffer::getBlock(block, max > INT_MAX ? INT_MAX : static_cast<int>(max));
    if (count < 0)
        return false;
    length = static_cast<unsigned int>(count);
    return true;
}

int BufferedFile::read(char* destination, int max)
{
    checkOpen();
    toReading();
    return InputBuffer::read(destination, max);
}

void BufferedFile::write(const StringDsc& data)
{
    checkOpen();
    toWriting();
    OutputBuffer::write(data);
}

void BufferedFile::writeWhole(const StringDsc& data)
{
    checkOpen();
    toWriting();
    OutputBuffer::writeWhole(data);
}

int64_t BufferedFile::getWrittenPosition() const
{
    if (_reading)
        return InputBuffer::getPosition();
    return OutputBuffer::getPosition() - OutputBuffer::buffered();
}

void BufferedFile::discardBack(int64_t position)
{
    checkOpen();
    toWriting();
    // Taken before the buffer changes. With 1000 bytes written and 200 buffered, position 1100
    // keeps 100 bytes buffered and cuts the file at 1000; position 900 drops the whole buffer and
    // cuts at 900.
    int64_t written = getWrittenPosition();
    if (!OutputBuffer::trySeekBackDiscarding(position)) {
        written = position;
        restartOutput(position);
    }
    // The handle cuts at its current offset, so the seek must come first; it also leaves the
    // descriptor where the next flush has to write.
    _handle.seek(written);
    _handle.truncate();
}

void BufferedFile::writeln(const StringDsc& text)
{
    write(text);
    write(SSTR("\n"));
}

void BufferedFile::flush()
{
    // toReading has already flushed, so nothing is pending while reading.
    if (!_reading)
        OutputBuffer::flush();
}

void BufferedFile::sync()
{
    flush();
    _handle.sync();
}

int64_t BufferedFile::getPosition() const
{
    return _reading ? InputBuffer::getPosition() : OutputBuffer::getPosition();
}

void BufferedFile::seek(int64_t position)
{
    checkOpen();
    if (_reading) {
        // A position inside the read-ahead needs no system call; for others the descriptor moves
        // and the read-ahead is dropped.
        if (InputBuffer::trySeek(position))
            return;
        _handle.seek(position);
        InputBuffer::reset(position);
        return;
    }
    OutputBuffer::flush();
    _handle.seek(position);
    restartOutput(position);
}

void BufferedFile::mark(int readLimit)
{
    if (readLimit < 0)
        throw IllegalArgumentException(SSTR("Negative readLimit passed"));
    // Only the offset is kept, and reset seeks to it, so the mark holds however much is read and
    // whatever readLimit was.
    _mark = getPosition();
}

void BufferedFile::reset()
{
    if (_mark < 0)
        throw IllegalStateException(SSTR("no position marked"));
    seek(_mark);
}

void BufferedFile::truncate()
{
    checkOpen();
    toWriting();
    OutputBuffer::flush();
    _handle.truncate();
}

void BufferedFile::seekBackAndTruncate(int64_t position)
{
    checkOpen();
    toWriting();
    if (!OutputBuffer::trySeekBackDiscarding(position)) {
        // Everything still buffered lies beyond position: it goes as well.
        _handle.seek(position);
        restartOutput(position);
    }
    // When position lay inside the buffer, this first writes the part that was kept and then cuts
    // behind it, so unlike discardBack it may need disk space.
    truncate();
}

void BufferedFile::close()
{
    try {
        flush();
    } catch (const IOException&) {
        _handle.close();
        throw;
    }
    _handle.close();
}

void BufferedFile::debugCloseFlushFails()
{
    checkOpen();
    toWriting();
    OutputBuffer::write(SSTR("unsaved data"));
    _handle.close();
}

int BufferedFile::bufferRead(char* buffer, int size)
{
    return _handle.read(buffer, size);
}

void BufferedFile::bufferWrite(const char* data, int length)
{
    // A write that fails part-way leaves the descriptor where the bytes
    // began: they are still counted as unwritten (buffered or the caller's),
    // so a retry or a truncation back to a position acts at the right place.
    int fd = _handle.getFd();
    int written = 0;
    while (written < length) {
        // The system may take fewer bytes than asked, so the loop goes on with the rest.
        ssize_t n = ::write(fd, data + written, static_cast<size_t>(length - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN && _handle.getWriteTimeout() >= 0) {
                _handle.awaitWritable();  // a descriptor with a write time-out (a pipe)
                continue;
            }
            // Saved because the lseek below can overwrite errno.
            int error = errno;
            // If 300 of 1000 bytes went out before the failure, the descriptor goes back 300, and
            // a retry of all 1000 overwrites them without duplicating any.
            if (written > 0)
                ::lseek(fd, -static_cast<off_t>(written), SEEK_CUR);
            throw IOException(static_cast<uint32_t>(error));
        }
        written += static_cast<int>(n);
    }
}
