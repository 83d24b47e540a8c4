// A file read and written through one shared storage (8192 bytes by
// default) that switches between reading and writing as the calls demand.
#pragma once

#include <cstdint>

#include "io/FileHandle.h"
#include "io/FileInfo.h"
#include "io/InputBuffer.h"
#include "io/InputStream.h"
#include "io/OutputBuffer.h"
#include "io/OutputStream.h"

// Selector of BufferedFile::openStd.
enum FileStdFile { FileStdInput = 0, FileStdOutput = 1, FileStdError = 2 };

class BufferedFile : public ResettableInputStream,
                     public SeekableOutputStream,
                     private InputBuffer,
                     private OutputBuffer {
public:
    static constexpr int defaultBufferSize = 8192;

    BufferedFile();
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    // Frees the storage and closes without flushing: unflushed output is lost.
    ~BufferedFile() override;

    int read(char* destination, int max) override;
    using ResettableInputStream::skip;
    // A negative readLimit throws IllegalArgumentException.
    void mark(int readLimit) override;
    // IllegalStateException "no position marked" without a mark.
    void reset() override;
    // The offset of the next byte to be read or written.
    int64_t getPosition() const override;

    virtual void initializeBuffer(int size);
    virtual void open(const CString& path, unsigned int mode, Ptr<SecurityAttr const> attr);
    virtual void openStd(FileStdFile which);
    virtual void swapHandle(FileHandle& other);
    // Cuts the file at the current position.
    virtual void truncate();
    virtual void seekBackAndTruncate(int64_t position);
    // Flushes, then closes; the handle is closed also when the flush fails.
    virtual void close();
    virtual bool isOpen() const;
    // The next line without "\n" and one "\r" before it; false at the end.
    virtual bool getTextLine(String& line);
    // As getTextLine, but a line longer than the storage comes whole, not in
    // storage-sized pieces.
    bool getWholeTextLine(String& line);
    // As getWholeTextLine, but the gathering stops once the line holds more
    // than maxLength bytes: a longer line comes cut, the rest of it unread.
    bool getWholeTextLine(String& line, int64_t maxLength);
    virtual bool getBlock(char*& block, unsigned int& length, unsigned int max);
    void write(const StringDsc& data) override;
    // The data reaches the file in one write, after what is buffered and
    // before anything later (OutputBuffer::writeWhole).
    virtual void writeWhole(const StringDsc& data);
    // The offset up to which output has been handed to the file: the
    // position less what is buffered.
    int64_t getWrittenPosition() const;
    // Takes out everything after position without writing anything, so it
    // works on a full disk too: buffered bytes after it are discarded, and
    // the file is cut where its written part ends (at position when that
    // lies before the buffered bytes), which removes what a write that
    // failed part-way left there. For files written at their end.
    virtual void discardBack(int64_t position);
    void flush() override;
    // flush, then fdatasync.
    virtual void sync();
    void seek(int64_t position) override;
    virtual void writeln(const StringDsc& text);
    virtual FileInfo getFileInfo() const;
    // Test hook: buffers "unsaved data" and closes without flushing.
    virtual void debugCloseFlushFails();
    int bufferRead(char* buffer, int size) override;
    void bufferWrite(const char* data, int length) override;

    FileHandle& handle() { return _handle; }

private:
    void checkOpen() const;
    void allocateDefault();
    void toReading();
    void toWriting();
    void restartOutput(int64_t position);

    FileHandle _handle;
    int _bufferSize;
    char* _buffer;
    bool _reading;
    int64_t _mark;
};
