// An OutputStream that passes every write and flush straight to another
// stream (not owned); the base of the typed binary writer.
#pragma once

#include "io/OutputStream.h"

class DataOutputStream : public OutputStream {
public:
    explicit DataOutputStream(OutputStream& out) : _out(out) {}

    void write(const StringDsc& data) override { _out.write(data); }
    void flush() override { _out.flush(); }

protected:
    OutputStream& _out;
};
