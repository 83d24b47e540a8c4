// Collects the lines of a LineWriter in a string, for folded signature
// values: every line after the first is preceded by the continuation text
// and every ended line is followed by the line end.
#pragma once

#include "io/LineWriter.h"
#include "lang/String.h"

class FoldingStringWriter : public LineWriter {
public:
    FoldingStringWriter(String& target, const char* continuation, const char* lineEnd);
    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;

private:
    String& _target;
    const char* _continuation;
    const char* _lineEnd;
    bool _lineEnded;
};
