// The sink handed to a setter for one configuration event: every line it is
// given reaches the target as "WARNING (<context>): <text>". The
// configuration object exposes it as OvConfig::WarningTraceSink.
#pragma once

#include "io/TraceSink.h"
#include "lang/String.h"

class WarningTraceSink : public TraceSink {
public:
    WarningTraceSink(Ptr<TraceSink> target, const StringDsc& context);

    void writeLines(const StringDsc& text) override;

private:
    Ptr<TraceSink> _target;
    String _context;
};
