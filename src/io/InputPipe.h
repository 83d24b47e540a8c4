// Runs a child and reads what it writes to its standard output and standard
// error, line by line.
#pragma once

#include "io/BufferedFile.h"
#include "io/FileHandle.h"
#include "io/Process.h"

class InputPipe {
public:
    static constexpr unsigned createPipe = 1;

    // Flag createPipe makes the pipe at once; otherwise open does.
    explicit InputPipe(unsigned flags = 0);
    InputPipe(const InputPipe&) = delete;
    InputPipe& operator=(const InputPipe&) = delete;
    // Closes the reader, then waits for the child.
    ~InputPipe();

    // Starts the child with in (null: the daemon's own) as its standard
    // input and the pipe as its standard output and error.
    void open(const CString& commandLine, FileHandle* in);
    // The next line of output without its line end; false at the end.
    bool getTextLine(String& line);
    void close();
    int awaitExit() { return _process.awaitExit(); }

    // The command's whole output, lines joined by line feeds; the exit
    // status is not examined.
    static String runCommand(const CString& commandLine);

private:
    Process _process;
    FileHandle _readEnd;
    FileHandle _writeEnd;
    BufferedFile _reader;
};
