// Reads lines out of a copy of a text.
#pragma once

#include "io/LineReader.h"

class StringLineReader : public LineReader {
public:
    explicit StringLineReader(const StringDsc& text) : _text(text), _pos(0) {}

    bool readLine(String& line) override;
    void close() override {}

private:
    String _text;
    int _pos;
};
