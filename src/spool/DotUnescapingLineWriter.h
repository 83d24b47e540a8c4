// Undoes the dot-stuffing of SMTP message text: drops one leading dot of
// every line, and takes a line of a single dot as the end of the data,
// which is not passed on. The target receives each line as write calls and
// one empty writeln.
#pragma once

#include "io/LineWriter.h"

class DotUnescapingLineWriter : public LineWriter {
public:
    explicit DotUnescapingLineWriter(LineWriter& target) : _target(target), _state(AtLineStart) {}

    // Nothing may be written after the end of the data (AssertionError).
    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    bool atEndOfData() const { return _state == AtEndOfData; }

private:
    enum State { AtLineStart, AfterDot, InLine, AtEndOfData };

    LineWriter& _target;
    State _state;
};
