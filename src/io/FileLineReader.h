// Reads the lines of a regular file (read only, no lock), each line whole
// however long it is.
#pragma once

#include "io/BufferedFile.h"
#include "io/LineReader.h"

class FileLineReader : public LineReader {
public:
    // FileNotFoundException for a missing file, IOException otherwise (also
    // for a FIFO, a device or a directory, which is not waited for, and
    // without followLinks for a symbolic link).
    explicit FileLineReader(const CString& path, bool followLinks = true);
    ~FileLineReader() override;

    bool readLine(String& line) override;
    // Closes the file; an IOException is swallowed.
    void close() override;

private:
    BufferedFile _file;
};
