// The counted sink of diagnostic text.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"

class TraceSink : public Object {
public:
    // One entry on one line: its CR, LF and other control bytes are escaped
    // as the log shows them, so outside text cannot start a line.
    void write(const StringDsc& text);
    // A text meant to span lines, separated by "\n" (a trace); the caller
    // escapes each piece of outside text in it.
    virtual void writeLines(const StringDsc& text) = 0;
};
