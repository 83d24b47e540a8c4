// Writes lines to an OutputStream, ending each with a fixed line end.
#pragma once

#include "io/LineWriter.h"
#include "io/OutputStream.h"

class LineWriterToOutputStream : public BolLineWriter {
public:
    LineWriterToOutputStream(OutputStream& out, const StringDsc& eol) : _out(out), _eol(eol), _atBol(true) {}

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;
    bool isAtBol() const override { return _atBol; }

private:
    OutputStream& _out;
    String _eol;
    bool _atBol;
};
