// A trace sink that discards what it is given.
#pragma once

#include "io/TraceSink.h"

class NullTraceSink : public TraceSink {
public:
    void writeLines(const StringDsc&) override {}
};
