// Copies everything written to up to three other streams, in the order they
// were added.
#pragma once

#include "io/OutputStream.h"

class ForkOutputStream : public OutputStream {
public:
    ForkOutputStream() : _count(0), _streams{} {}

    // IllegalStateException "Too many OutputStream forks" for a fourth.
    void add(OutputStream& out);
    void write(const StringDsc& data) override;
    void flush() override;

private:
    int _count;
    OutputStream* _streams[3];
};
