// A read buffer over storage its owner provides: hands out lines and blocks
// as pointers into the storage and keeps the 64-bit stream offset.
#pragma once

#include <cstdint>

class InputBuffer {
public:
    InputBuffer() : _begin(nullptr), _end(nullptr), _read(nullptr), _write(nullptr), _position(0) {}
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;
    virtual ~InputBuffer() = default;

    // At least 1, or -1 at the end of the input; blocks as needed.
    virtual int bufferRead(char* buffer, int size) = 0;
    // A count, 0 when nothing is there now, or -1 at the end. The default
    // throws UnsupportedOperationException.
    virtual int bufferTryRead(char* buffer, int size);

    // Points the buffer at storage (empty); the position stays.
    void setup(char* storage, unsigned int size);
    // Empties the buffer and sets the position.
    void reset(int64_t position);

    // The next line with its "\n" (at most max bytes), as a pointer into the
    // storage valid until the next call; -1 at the end of the input.
    int getLine(char*& line, int max);
    // The same without blocking: 0 when no complete line is there yet.
    int tryGetLine(char*& line, int max);
    // Up to max buffered bytes (one bufferRead when empty); -1 at the end.
    int getBlock(char*& block, int max);
    int read(char* destination, int max);
    // Moves within the stored bytes; false (nothing changes) otherwise.
    bool trySeek(int64_t position);
    int64_t getPosition() const { return _position; }

    // The number of unread bytes.
    int available() const { return static_cast<int>(_write - _read); }

    char* _begin;
    char* _end;
    char* _read;
    char* _write;
    int64_t _position;

private:
    int getLine(char*& line, int max, bool blocking);
    // Checks the pointers' order and starts an empty buffer again at _begin;
    // true when it was empty.
    bool rewindIfEmpty();
};
