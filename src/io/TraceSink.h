// The counted sink of diagnostic text.
#pragma once

#include "lang/Object.h"
#include "lang/String.h"

class TraceSink : public Object {
public:
    // One diagnostic text, possibly several lines separated by "\n".
    virtual void write(const StringDsc& text) = 0;
};
