// Output filters that replace a recipient's merge-variable references on
// their way to the output: "[name]" (MergeOutputStream) and the older
// "&name;" (OldMergeOutputStream). A reference may span several writes.
#pragma once

#include "MergeVariableSource.h"
#include "io/OutputStream.h"
#include "lang/String.h"

class MergeOutputStream : public OutputStream {
public:
    MergeOutputStream(const MergeVariableSource& variables, OutputStream& out)
        : _variables(variables), _out(out), _inReference(false) {}

    void write(const StringDsc& data) override;
    // A reference still being collected is neither written nor ended.
    void flush() override { _out.flush(); }

private:
    const MergeVariableSource& _variables;
    OutputStream& _out;
    bool _inReference;
    String _name;
};

class OldMergeOutputStream : public OutputStream {
public:
    OldMergeOutputStream(const MergeVariableSource& variables, OutputStream& out)
        : _variables(variables), _out(out), _inReference(false) {}

    void write(const StringDsc& data) override;
    void flush() override { _out.flush(); }

private:
    const MergeVariableSource& _variables;
    OutputStream& _out;
    bool _inReference;
    String _name;
};
