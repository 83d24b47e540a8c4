// The CSV pipe output: runs the configured command (split into words, no
// shell, no search of PATH) and writes the header line and then every
// record to its standard input. A command that fails is ended, records are
// dropped meanwhile, and it is started again once the retry interval has
// passed.
#pragma once

#include <memory>

#include "acct/AccountingWriter.h"
#include "io/OutputPipe.h"

class PipeCsvAccountingWriter : public CsvAccountingWriter {
public:
    // Default bound of one write to the command and of the wait for its exit.
    static constexpr int kDefaultTimeoutMillis = 30000;

    PipeCsvAccountingWriter();
    ~PipeCsvAccountingWriter() override;

    void setLogging(Ptr<TraceSink> sink) override;
    // Ends a running command and starts the configured one with a header
    // line; IOException when it cannot be started.
    void open(Ptr<AccountingFileConfig const> config) override;
    // Starts a failed command again once the retry interval has passed.
    void timeCheck() override;
    // ConfigurationException: a pipe has no files.
    void startNewFile() override;
    // Nothing: each record is flushed as it is written.
    void flush() override;
    void close() override;
    void write(const CsvRecordFormatter& records) override;

    // How long a write may wait for the command to read, and how long
    // ending it waits for its exit before it is killed.
    void setTimeouts(int writeMillis, int exitMillis);
    bool isRunning() const;

private:
    // Ends the running command and, unless quiet, logs how it ended when
    // not with 0. A stuck command (a write timed out) is killed at once.
    void cleanupL(bool stuck = false, bool quiet = false);
    String quotedCommand() const;
    void log(const StringDsc& text) const;

    Ptr<AccountingFileConfig const> _config;
    Ptr<TraceSink> _logging;
    std::unique_ptr<OutputPipe> _pipe;
    Ptr<StringMap const> _layout;
    BinaryTime _failedAt;
    int _writeTimeout;
    int _exitTimeout;
};
