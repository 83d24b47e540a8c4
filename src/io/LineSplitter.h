// Cuts a byte stream into lines for a LineWriter. LF, CR LF and a lone CR
// each end one line, also when a CR LF pair is split between two writes.
#pragma once

#include "io/LineWriter.h"
#include "io/OutputStream.h"

class LineSplitter : public OutputStream {
public:
    explicit LineSplitter(LineWriter& writer) : _writer(writer), _pendingCr(false) {}

    void write(const StringDsc& data) override;
    // An unfinished line is finished by a later write.
    void flush() override {}

private:
    LineWriter& _writer;
    bool _pendingCr;
};
