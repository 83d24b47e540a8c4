// A trace sink that keeps every text written to it, one entry per write.
#pragma once

#include <string>
#include <vector>

#include "io/TraceSink.h"

class RecordingSink : public TraceSink {
public:
    void writeLines(const StringDsc& text) override { lines.emplace_back(text.pointer, static_cast<size_t>(text.length)); }
    std::vector<std::string> lines;
};
