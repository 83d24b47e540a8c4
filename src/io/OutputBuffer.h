// A write buffer over storage its owner provides; full storage leaves at
// once through bufferWrite, so the storage is never left full. The position
// counts only bytes held or handed to bufferWrite: when bufferWrite throws,
// the bytes of that call still in the storage are taken out again, and
// those buffered before it stay.
#pragma once

#include <cstdint>

#include "lang/String.h"

class OutputBuffer {
public:
    OutputBuffer() : _begin(nullptr), _end(nullptr), _write(nullptr), _position(0) {}
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    virtual ~OutputBuffer() = default;

    // Must take all the bytes or throw.
    virtual void bufferWrite(const char* data, int length) = 0;

    void write(const StringDsc& block);
    // As write, but the block reaches bufferWrite in one piece with what is
    // buffered before it and nothing after it: when it does not fit beside
    // the buffered bytes, those are written out first. On a failure none of
    // the block is held.
    void writeWhole(const StringDsc& block);
    // The line and "\n".
    void putLfLine(const StringDsc& line);
    // The line and "\r\n".
    void putCrlfLine(const StringDsc& line);
    // One bufferWrite of the buffered bytes, then empty.
    void flush();
    // Discards the buffered bytes after position when it lies within them;
    // false (nothing changes) otherwise.
    bool trySeekBackDiscarding(int64_t position);

    int64_t getPosition() const { return _position; }
    int buffered() const { return static_cast<int>(_write - _begin); }

    char* _begin;
    char* _end;
    char* _write;
    int64_t _position;

private:
    void copyIn(const char* data, int length);
    // After a failed bufferWrite: the bytes counted since start that are
    // still in the storage are taken out.
    void takeBack(int64_t start);
    void putLine(const StringDsc& line, const char* eol, int eolLength);
};
