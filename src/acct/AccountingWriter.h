// One accounting output (a CSV file, a CSV pipe or a binary file) as the
// registries and the housekeeping see it. The writers themselves live with
// the accounting code.
#pragma once

#include "acct/AccountingProcessor.h"
#include "config/AccountingFileConfig.h"
#include "io/TraceSink.h"
#include "lang/Object.h"
#include "util/StringMap.h"
#include "xml/XmlTree.h"

class CsvRecordFormatter;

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

// A CSV output (a file or a command's standard input), kept in
// gCsvAccWriters.
class CsvAccountingWriter : public AccountingWriter {
public:
    // Under the writer's own lock, writes the formatter's lines for this
    // output's record types and time format; handles its own errors.
    virtual void write(const CsvRecordFormatter& records) = 0;
};

// A binary accounting file, kept in gBinAccWriters.
class BinaryAccountingWriter : public AccountingWriter {
public:
    // A record in the object's binary form (a delivery's msgDlv record).
    virtual void write(const OldAccountingInfo& record) = 0;
    // The repDlv record of a delivery's accounting tree, with the captured
    // headers of these names.
    virtual void writeRepDlv(Ptr<XmlTree> tree, Ptr<StringSet const> headers) = 0;
};

// The hourly audit log.
class VevAuditLogWriter : public Object {
public:
    // Nothing while the audit log is not active; IOException on failure.
    virtual void write(const AccountingInfo& record) = 0;
};

// Null while the process has no audit log.
extern Ptr<VevAuditLogWriter> gVevAuditLog;
