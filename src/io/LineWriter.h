// Sinks of text lines. The texts carry no line end; ending lines is the
// writer's business.
#pragma once

#include "lang/String.h"

class LineWriter {
public:
    LineWriter() = default;
    LineWriter(const LineWriter&) = default;
    LineWriter& operator=(const LineWriter&) = default;
    virtual ~LineWriter() = default;

    // Adds text to the current line.
    virtual void write(const StringDsc& text) = 0;
    // Adds text and ends the line.
    virtual void writeln(const StringDsc& text) = 0;
};

// Drops every line.
class NullLineWriter : public LineWriter {
public:
    void write(const StringDsc&) override {}
    void writeln(const StringDsc&) override {}
};

// A line writer that knows whether it stands at the beginning of a line.
class BolLineWriter : public LineWriter {
public:
    void write(const StringDsc& text) override = 0;
    void writeln(const StringDsc& text) override = 0;
    virtual bool isAtBol() const = 0;
};
