// An output stream that collects everything written to it in a string.
#pragma once

#include <string>

#include "io/OutputStream.h"

class TextOutput : public OutputStream {
public:
    void write(const StringDsc& data) override { text.append(data.pointer, static_cast<size_t>(data.length)); }
    void flush() override {}
    std::string text;
};
