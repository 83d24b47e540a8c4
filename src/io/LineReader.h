// A counted source of text lines.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"

class LineReader : public Object {
public:
    // Stores the next line without its line end; false when none is left.
    virtual bool readLine(String& line) = 0;
    // Releases what the reader holds; never throws.
    virtual void close() = 0;
};
