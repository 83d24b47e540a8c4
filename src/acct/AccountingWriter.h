// One accounting output (a CSV file, a CSV pipe or a binary file) as the
// registries and the housekeeping see it. The writers themselves live with
// the accounting code.
#pragma once

#include "config/AccountingFileConfig.h"
#include "io/TraceSink.h"
#include "lang/Object.h"

class AccountingWriter : public Object {
public:
    // Where the writer reports its own failures.
    virtual void setLogging(Ptr<TraceSink> sink) = 0;
    // Applies an output's settings to a new or already open writer;
    // IOException when the output cannot be opened.
    virtual void open(Ptr<AccountingFileConfig const> config) = 0;
    // Ends the output.
    virtual void close() = 0;
    // Writes buffered records; handles its own I/O errors.
    virtual void flush() = 0;
    // Starts a new file when the writer's period has ended; handles its own
    // I/O errors.
    virtual void timeCheck() = 0;
};
