// Byte sinks: OutputStream and its seekable form.
#pragma once

#include <cstdint>

#include "lang/String.h"

// Takes all the bytes it is given or throws (IOException); no partial writes.
class OutputStream {
public:
    OutputStream() = default;
    OutputStream(const OutputStream&) = default;
    OutputStream& operator=(const OutputStream&) = default;
    virtual ~OutputStream() = default;

    virtual void write(const StringDsc& data) = 0;
    // Pushes buffered bytes towards the destination; a no-op when none are.
    virtual void flush() = 0;
};

class SeekableOutputStream : public OutputStream {
public:
    void write(const StringDsc& data) override = 0;
    void flush() override = 0;
    virtual void seek(int64_t position) = 0;
    // The offset at which the next written byte will land.
    virtual int64_t getPosition() const = 0;
};
