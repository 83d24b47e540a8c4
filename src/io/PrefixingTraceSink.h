// Passes trace text to another sink with a prefix before every line.
#pragma once

#include "io/TraceSink.h"

class PrefixingTraceSink : public TraceSink {
public:
    PrefixingTraceSink(const StringDsc& prefix, Ptr<TraceSink> target) : _prefix(prefix), _target(target) {}

    void writeLines(const StringDsc& text) override;

private:
    String _prefix;
    Ptr<TraceSink> _target;
};
