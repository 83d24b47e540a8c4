// An in-memory file for spool format tests: writable at any position, readable
// with mark/reset, and with a skip that may be told to skip nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "io/InputStream.h"
#include "io/OutputStream.h"
#include "lang/String.h"

// Keeps the whole file in one string and serves both directions from a single position, so a write
// moves the place where the next read starts, and a seek moves both. Reads stop at the end of the
// string, while writes overwrite or grow it. The mark saves that same position, whatever limit is
// passed.
class SpoolMemoryFile : public SeekableOutputStream, public ResettableInputStream {
public:
    SpoolMemoryFile() = default;
    explicit SpoolMemoryFile(std::string bytes) : data(std::move(bytes)) {}

    void write(const StringDsc& bytes) override
    {
        size_t n = static_cast<size_t>(bytes.length);
        // After a seek past the end, resize fills the gap with zero bytes; replace would throw for
        // a position beyond the size.
        if (data.size() < _pos + n)
            data.resize(_pos + n);
        data.replace(_pos, n, bytes.pointer, n);
        _pos += n;
    }
    void flush() override {}
    void seek(int64_t position) override { _pos = static_cast<size_t>(position); }
    int64_t getPosition() const override { return static_cast<int64_t>(_pos); }

    int read(char* buffer, int size) override
    {
        if (_pos >= data.size())
            return -1;
        size_t n = std::min(static_cast<size_t>(size), data.size() - _pos);
        data.copy(buffer, n, _pos);
        _pos += n;
        return static_cast<int>(n);
    }
    int64_t skip(int64_t count) override
    {
        if (skipNothing)
            return 0;
        // The inner min keeps the subtraction from wrapping when a seek has left the position past
        // the end; n is then 0.
        size_t n = std::min(static_cast<size_t>(count), data.size() - std::min(_pos, data.size()));
        _pos += n;
        return static_cast<int64_t>(n);
    }
    void mark(int) override { _mark = _pos; }
    void reset() override { _pos = _mark; }

    std::string data;
    bool skipNothing = false;

private:
    size_t _pos = 0;
    size_t _mark = 0;
};

inline std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}
