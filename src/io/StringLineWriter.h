// Collects lines into a String; the owner reads _text when done.
#pragma once

#include "io/LineWriter.h"

class StringLineWriter : public LineWriter {
public:
    explicit StringLineWriter(char eol = '\n') : _eol(eol) {}

    // text must not contain "\n" (AssertionError).
    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;

    String _text;
    char _eol;
};
