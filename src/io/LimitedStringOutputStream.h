// Collects bytes into a String, keeping at most a limit of them.
#pragma once

#include "io/OutputStream.h"

class LimitedStringOutputStream : public OutputStream {
public:
    LimitedStringOutputStream() : _limit(-1) {}

    // Cuts what is kept to limit bytes; a negative limit throws
    // IllegalArgumentException.
    void setLimit(int limit);
    // Bytes beyond the limit are dropped silently.
    void write(const StringDsc& data) override;
    void flush() override {}
    // Empties the text; the limit stays.
    void reset() { _text.SetLength(0); }
    StringDsc asString() const { return _text; }

private:
    String _text;
    int _limit;
};
