// Hands every piece of a line to each of its targets in the order they were
// added (the reception filter first, then the content verifiers).
#pragma once

#include "io/LineWriter.h"

class ForkLineWriter : public LineWriter {
public:
    ForkLineWriter() : _capacity(0), _count(0), _targets(nullptr) {}
    // Frees the array; the targets are not owned.
    ~ForkLineWriter() override;

    ForkLineWriter(const ForkLineWriter&) = delete;
    ForkLineWriter& operator=(const ForkLineWriter&) = delete;

    void append(LineWriter& target);
    // Keeps the first count targets.
    void truncate(int count);
    int getCount() const { return _count; }

    void write(const StringDsc& text) override;
    void writeln(const StringDsc& text) override;

private:
    int _capacity;
    int _count;
    LineWriter** _targets;
};
