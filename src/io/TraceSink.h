// The counted sink of diagnostic text.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"

class TraceSink : public Object {
public:
    // One diagnostic text, possibly several lines separated by "\n".
    virtual void write(const StringDsc& text) = 0;
    // One entry of a single line: its CR, LF and other control bytes are
    // escaped as the log shows them, so outside text cannot start a line.
    void writeEntry(const StringDsc& text);
};
