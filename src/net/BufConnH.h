// The buffered handle of a connection, independent of the transport: an
// input buffer that hands out lines and blocks without copying and an
// output buffer that collects small writes into few sends. The transports
// (BufTcpH, BufPipeH) supply bufferRead, bufferTryRead and bufferWrite.
#pragma once

#include <cstdint>

#include "io/InputBuffer.h"
#include "io/OutputBuffer.h"
#include "io/OutputStream.h"
#include "lang/String.h"

class BufConnH : public OutputStream, private InputBuffer, private OutputBuffer {
public:
    // Allocates the two buffers from MemoryHeap.
    BufConnH(int inputSize, int outputSize);
    // Frees the buffers; buffered output is not sent.
    ~BufConnH() override;

    BufConnH(const BufConnH&) = delete;
    BufConnH& operator=(const BufConnH&) = delete;

    // Appends to the output buffer; a full buffer is sent at once.
    void write(const StringDsc& data) override;
    // Sends what the output buffer holds.
    void flush() override;
    // Empties both buffers (output is not sent) and sets both byte counts
    // to 0.
    virtual void NewConnection();

    // The next line with its "\n", at most maxLength bytes, as a pointer into
    // the input buffer valid until the next read; -1 at the end.
    int getLine(char*& line, int maxLength) { return InputBuffer::getLine(line, maxLength); }
    // The same, but 0 when no line is complete and nothing can be read now.
    int tryGetLine(char*& line, int maxLength) { return InputBuffer::tryGetLine(line, maxLength); }
    // Up to maxLength buffered bytes (one waiting read when empty); -1 at
    // the end, 0 for maxLength 0; IllegalArgumentException
    // "negative maxLength" for a negative one.
    int getBlock(char*& data, int maxLength) { return InputBuffer::getBlock(data, maxLength); }

    // Input bytes consumed since the last NewConnection().
    int64_t bytesIn() const noexcept { return InputBuffer::_position; }
    // Bytes handed to write since the last NewConnection(), sent or not.
    int64_t bytesOut() const noexcept { return OutputBuffer::_position; }

    int inputBufferSize() const noexcept { return static_cast<int>(InputBuffer::_end - InputBuffer::_begin); }
    int outputBufferSize() const noexcept { return static_cast<int>(OutputBuffer::_end - OutputBuffer::_begin); }
    // Input bytes received but not yet consumed.
    int inputBuffered() const noexcept { return InputBuffer::available(); }
    // Bytes waiting in the output buffer.
    int outputBuffered() const noexcept { return OutputBuffer::buffered(); }

protected:
    // Fill by a waiting read: at least 1, or -1 at the end.
    int bufferRead(char* buffer, int size) override = 0;
    // A count, 0 when nothing is there now, -1 at the end. The default
    // throws UnsupportedOperationException "bufferTryRead not implemented".
    int bufferTryRead(char* buffer, int size) override { return InputBuffer::bufferTryRead(buffer, size); }
    // Sends all bytes or throws.
    void bufferWrite(const char* data, int length) override = 0;

    // Copies up to max buffered bytes (one waiting read when empty); -1 at
    // the end.
    int readBuffered(char* destination, int max) { return InputBuffer::read(destination, max); }

private:
    char* _inputBlock;
    char* _outputBlock;
};
